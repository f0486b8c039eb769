// Waiting on the platform clock from the simulation's own threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

inline ULONGLONG DeadlineAfter(DWORD timeout_ms) {
  return timeout_ms == INFINITE ? ~0ull : host::Now() + timeout_ms;
}

// Platform ms left until `deadline_ms`, as a time-out for another bounded wait.
inline DWORD MsLeft(ULONGLONG deadline_ms) {
  const ULONGLONG now = host::Now();
  return now < deadline_ms ? static_cast<DWORD>(std::min<ULONGLONG>(deadline_ms - now, 0xFFFFFFF0u)) : 0;
}

}  // namespace sim
