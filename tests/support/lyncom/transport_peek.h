// What the serial driver's tests look at inside the transport driver, kept apart from the serial
// driver's header: both drivers' private headers name their own constants alike.
#pragma once

#include "platform.h"
#include "transport.h"

namespace lyncomtest {

// The transport's comm-event of port 0 (a waiter there is a comm-event wait under way).
HANDLE TransportCommEvent(UsbFps* transport);
// The event the transport's bulk-in reader waits on while host receive is paused.
HANDLE ResumeEventOf(UsbFps* transport);
// Whether the serial driver has paused host receive.
bool HostReceivePaused(UsbFps* transport);

}  // namespace lyncomtest
