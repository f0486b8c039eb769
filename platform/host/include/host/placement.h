// Where threads run: the host's stand-in for the single CPU of a device. On the device every
// thread of the stack shares one processor, so a hand-off from one thread to the next stays on
// it; on a many-core host the same hand-off wakes an idle CPU, which costs several times more
// and is not what the device would pay. While placement is on:
//  - the bus places each device it plugs on one CPU, the next in turn of the CPUs the process
//    could use when placement was turned on: its lifecycle, service and completion threads start
//    there, and so does every thread they create (a thread starts on its creator's CPUs, and
//    CreateThread keeps the creator's placement), the client driver's threads among them;
//  - a device model moves its own threads alongside its device (JoinDevice);
//  - an application thread joins the CPU of the port it opens (JoinPort), and the threads it
//    creates from then on start there too.
// A placed thread is scheduled as the device's one processor would run it among threads of equal
// priority: a thread it wakes waits until it blocks, instead of taking the CPU at once (Linux's
// batch policy, which the threads it creates inherit too).
// A device that re-arrives (a restart after a firmware download) is a new device and takes the
// next CPU in turn. Turning placement off places nothing more; threads already placed stay where
// they are. Off by default and after host::Reset(), so that tests run unplaced unless they ask.
#pragma once

#include <string_view>
#include <thread>
#include <vector>

#include "host/usb_device.h"

namespace host::placement {

// On: the CPUs the calling thread may use now (sched_getaffinity) are the ones taken in turn,
// starting again from the first. False when that set cannot be read (placement stays off).
bool Enable(bool on);
bool Enabled();
// The CPUs taken in turn, in order; empty while off.
std::vector<int> Cpus();

// The CPU the bus placed device `id` on; -1 when it was plugged while placement was off, or is
// gone.
int DeviceCpu(host::usb::DeviceId id);
// Places `thread` (one of a device model's own) on the CPU of device `id`; false, and nothing
// changed, when that device is not placed.
bool JoinDevice(host::usb::DeviceId id, std::thread& thread);
// Places the calling thread on the CPU of the device behind the port `name` ("COM3:",
// "$device\COM3"): the CPU its activation ran on. False, and nothing changed, when there is no
// such port or it was activated on a thread that was not placed.
bool JoinPort(std::u16string_view name);
// The CPU the calling thread was placed on (by the bus, by JoinPort, or inherited through
// CreateThread); -1 when it was not.
int ThisThreadCpu();

}  // namespace host::placement
