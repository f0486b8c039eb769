// What tests and tools include for the simulated USB bus: its device side and its controls.
#pragma once

#include "host/usb_controls.h"
#include "host/usb_device.h"
