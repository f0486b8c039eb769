// The platform's one clock: platform time runs `speed` times faster than the host's steady
// clock and stays continuous when the speed changes.
#include <cmath>
#include <condition_variable>
#include <thread>

#include "host/host.h"
#include "internal/plat.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_handles.h"

namespace kern {
namespace {

using Steady = std::chrono::steady_clock;

struct Clock {
  std::mutex mutex;  // guards the fields below; a leaf lock (taken inside SyncMutex by timed waits)
  Steady::time_point origin_real = Steady::now();
  double origin_platform_ns = 0;  // platform time at origin_real
  double speed = 1.0;
  // GetTickCount is the low 32 bits of platform ms plus this (host::SetTickCount).
  DWORD tick_offset = 0;
  // Sleepers wait on this, so a speed change re-times their remaining sleep at once (timed
  // waits on objects are woken through WakeTimedWaiters()).
  std::condition_variable changed;
};

Clock& TheClock() {
  static Clock* c = new Clock;
  return *c;
}

double NowNsLocked(const Clock& c) {
  const double real_ns = std::chrono::duration<double, std::nano>(Steady::now() - c.origin_real).count();
  return c.origin_platform_ns + real_ns * c.speed;
}

void SetSpeed(double factor) {
  Clock& c = TheClock();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    const Steady::time_point now = Steady::now();
    c.origin_platform_ns += std::chrono::duration<double, std::nano>(now - c.origin_real).count() * c.speed;
    c.origin_real = now;
    c.speed = factor;
  }
  c.changed.notify_all();
  WakeTimedWaiters();
}

}  // namespace

std::int64_t NowNs() {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  return static_cast<std::int64_t>(NowNsLocked(c));
}

std::chrono::nanoseconds RealFromPlatformNs(std::int64_t platform_ns) {
  if (platform_ns <= 0) return std::chrono::nanoseconds(0);
  double speed;
  {
    Clock& c = TheClock();
    std::lock_guard<std::mutex> lock(c.mutex);
    speed = c.speed;
  }
  // Rounded up: a wait must never end before its platform time has passed.
  const double real = std::ceil(static_cast<double>(platform_ns) / speed);
  constexpr double kMax = 1e18;  // ~31 years; keeps wait_for away from overflow
  return std::chrono::nanoseconds(static_cast<std::int64_t>(real < kMax ? real : kMax));
}

void ResetClock() {
  SetSpeed(1.0);
  Clock& c = TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.tick_offset = 0;
}

}  // namespace kern

namespace host {

std::chrono::nanoseconds RealDuration(DWORD platform_ms) {
  if (platform_ms == INFINITE) return std::chrono::nanoseconds::max();
  return kern::RealFromPlatformNs(static_cast<std::int64_t>(platform_ms) * 1000000);
}

void SetClockSpeed(double factor) {
  // Zero, negative or non-finite speeds would stop or reverse time (and divide by zero).
  if (!(factor > 0) || !std::isfinite(factor)) return;
  kern::SetSpeed(factor);
}

double ClockSpeed() {
  kern::Clock& c = kern::TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.speed;
}

ULONGLONG Now() {
  return static_cast<ULONGLONG>(kern::NowNs() / 1000000);
}

std::int64_t NowNs() {
  return kern::NowNs();
}

void SetTickCount(DWORD ticks) {
  kern::Clock& c = kern::TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  const auto now_ms = static_cast<ULONGLONG>(kern::NowNsLocked(c) / 1e6);
  c.tick_offset = ticks - static_cast<DWORD>(now_ms);  // modulo 2^32, as the counter itself
}

}  // namespace host

DWORD GetTickCount() {
  kern::Clock& c = kern::TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  const auto now_ms = static_cast<ULONGLONG>(kern::NowNsLocked(c) / 1e6);
  return static_cast<DWORD>(now_ms) + c.tick_offset;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  kern::Clock& c = kern::TheClock();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (dwMilliseconds == INFINITE) {
    for (;;) c.changed.wait(lock);
  }
  const double deadline = kern::NowNsLocked(c) + static_cast<double>(dwMilliseconds) * 1e6;
  for (;;) {
    const double left = deadline - kern::NowNsLocked(c);
    if (left <= 0) return;
    c.changed.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(left / c.speed))));
  }
}
