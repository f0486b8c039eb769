// What the whole-stack targets share: a platform booted from platform.reg with liblynusb.so
// installed and liblyncom.so loaded, a quiet adapter to plug, and looks into the transport's
// record that the targets need to keep their inputs from blocking.
#pragma once

#include <string>

#include "host/host.h"
#include "host/usb.h"
#include "platform.h"

struct UsbFps;

namespace lynfuzz {

// The platform clock runs this many times faster than real time in the whole-stack targets:
// the drivers' settle and release pauses (a second, a tenth of one) shrink to a few real
// milliseconds, while their transfer time-outs (4 s and more) stay tens of real milliseconds,
// so that a loaded machine does not turn a served request into a time-out.
constexpr double kClockSpeed = 100.0;
// Platform ms any wait of a target may take before it gives up and aborts with a message:
// 30 real seconds.
constexpr DWORD kBound = static_cast<DWORD>(30000 * kClockSpeed);

[[noreturn]] void Fail(const std::string& what);

// Fast clock, registry from platform.reg, both drivers loaded for the whole process and the
// transport driver installed.
void BootStack();

// Plugs a Lynex 760 in operating mode that takes every device command and every bulk-out byte
// and never sends anything: no reception, no status message. Returns once the attach has ended.
host::usb::DeviceId PlugQuietAdapter();
void Unplug(host::usb::DeviceId id);

// Whether a comm-event wait on the port would block now (open, a mask set, nothing pending),
// and the event such a wait blocks on.
bool CommWaitWouldBlock(UsbFps* device, BYTE port);
HANDLE CommEventOf(UsbFps* device, BYTE port);
// Whether the transport still holds the port open (a close whose command the adapter did not
// take leaves it so, until the next open and close).
bool TransportPortOpen(UsbFps* device, BYTE port);

// Waits until the transport's reader and status thread both have their read waiting on the
// adapter: from then on the platform's counters stay put while nothing is asked of the port.
void WaitReadsPending(host::usb::DeviceId id);

}  // namespace lynfuzz
