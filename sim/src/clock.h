// Waiting on the platform clock from the simulation's own threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/host.h"

namespace sim {

// The real time that `platform_ms` platform milliseconds take now.
inline std::chrono::nanoseconds RealFor(double platform_ms) {
  double speed = host::ClockSpeed();
  if (speed <= 0) speed = 1;
  return std::chrono::nanoseconds(static_cast<long long>(platform_ms * 1e6 / speed));
}

// Waits until pred holds or the platform clock reaches `deadline_ms`; returns pred's last value.
// Waits in bounded steps so that a change of clock speed is followed.
template <class Pred>
bool WaitUntilPlatform(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, ULONGLONG deadline_ms,
                       Pred pred) {
  while (!pred()) {
    const ULONGLONG now = host::Now();
    if (now >= deadline_ms) return false;
    const double step = static_cast<double>(std::min<ULONGLONG>(deadline_ms - now, 200));
    cv.wait_for(lock, RealFor(step));
  }
  return true;
}

// Waits until pred holds or the platform clock reaches `deadline_ns` (platform ns, finer than
// the millisecond deadlines above: a USB frame is 1 ms); returns pred's last value.
template <class Pred>
bool WaitUntilPlatformNs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::int64_t deadline_ns, Pred pred) {
  while (!pred()) {
    const std::int64_t left = deadline_ns - host::NowNs();
    if (left <= 0) return false;
    cv.wait_for(lock, RealFor(static_cast<double>(std::min<std::int64_t>(left, 200000000)) / 1e6));
  }
  return true;
}

// A full-speed bus runs in 1 ms frames of the platform clock.
constexpr std::int64_t kFrameNs = 1000000;
// The first frame boundary after `ns`.
inline std::int64_t NextFrameNs(std::int64_t ns) {
  return (ns / kFrameNs + 1) * kFrameNs;
}

inline ULONGLONG DeadlineAfter(DWORD timeout_ms) {
  return timeout_ms == INFINITE ? ~0ull : host::Now() + timeout_ms;
}

// Platform ms left until `deadline_ms`, as a time-out for another bounded wait.
inline DWORD MsLeft(ULONGLONG deadline_ms) {
  const ULONGLONG now = host::Now();
  return now < deadline_ms ? static_cast<DWORD>(std::min<ULONGLONG>(deadline_ms - now, 0xFFFFFFF0u)) : 0;
}

}  // namespace sim
