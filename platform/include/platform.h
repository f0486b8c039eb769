// The platform API: everything a deliverable may use of the device's platform.
// Deliverables include this header (or the pl/ headers it is made of) and nothing else of
// the host; the host-side controls for tests and tools live in host/.
#pragma once

#include "pl/devmgr.h"
#include "pl/kernel.h"
#include "pl/registry.h"
#include "pl/resource.h"
#include "pl/serial.h"
#include "pl/strings.h"
#include "pl/types.h"
#include "pl/ui.h"
#include "pl/usbdi.h"
