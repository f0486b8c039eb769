// Placement (host/placement.h) as the rest of the host layer uses it: the bus assigns each device
// a CPU and starts its threads there, CreateThread hands its creator's placement on, the device
// manager notes the CPU a port was activated on.
#pragma once

#include <cstdint>

namespace kern::placement {

// The bus, at a device's arrival (under its lock: placement's own lock is a leaf): the next CPU
// in turn, remembered for the device; -1 while placement is off.
int AssignDevice(std::uint32_t device_id);
// Each of the device's threads first thing: places the calling thread on the device's CPU (its
// threads created from then on start there); nothing when the device has none.
void PlaceDeviceThread(std::uint32_t device_id);
// The device's removal has finished: its CPU is forgotten.
void ForgetDevice(std::uint32_t device_id);

// The CPU the calling thread was placed on, -1 when none; and the same given to a new thread
// by the one that created it (the kernel gives it the creator's affinity already).
int ThisThreadCpu();
void InheritPlacement(int cpu);

}  // namespace kern::placement
