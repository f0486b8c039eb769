// The platform clock in nanoseconds, for the kernel's own deadlines (finer than the ms API).
#pragma once

#include <chrono>
#include <cstdint>

namespace kern {

// Platform nanoseconds since the layer started.
std::int64_t NowNs();
// The real time that `platform_ns` platform nanoseconds take at the current speed.
std::chrono::nanoseconds RealFromPlatformNs(std::int64_t platform_ns);
void ResetClock();

}  // namespace kern
