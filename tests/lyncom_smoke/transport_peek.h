// What the smoke test looks at inside the transport driver, kept apart from the serial driver's
// header: both drivers' private headers name their own constants alike.
#pragma once

#include "platform.h"
#include "transport.h"

namespace smoketest {

// The event the transport's bulk-in reader waits on while host receive is paused.
HANDLE ResumeEventOf(UsbFps* transport);
// Whether the serial driver has paused host receive.
bool HostReceivePaused(UsbFps* transport);

}  // namespace smoketest
