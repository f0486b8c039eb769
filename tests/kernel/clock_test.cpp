// The platform clock: scaled time-outs, sleeps, tick count, speed changes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "fixture.h"
#include "kernel/kernel_handles.h"
#include "kthread.h"

namespace {

using ktest::kBound;
using Real = std::chrono::steady_clock;

class ClockTest : public lyntest::PlatformTest {};

enum class Op { kWaitSingle, kWaitMultiple, kSleep };

struct TimeoutCase {
  const char* name;
  Op op;
  double speed;
  DWORD ms;
};

class TimeoutTest : public ClockTest, public ::testing::WithParamInterface<TimeoutCase> {};

// A time-out never ends early on the platform clock, ends within a generous margin, and takes
// about ms / speed of real time. The tick count wraps halfway through, and a driver's
// GetTickCount arithmetic measures the same time.
TEST_P(TimeoutTest, LastsItsPlatformTime) {
  const TimeoutCase& c = GetParam();
  host::SetClockSpeed(c.speed);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE two[] = {ev, ev};
  // A thread held up for half the time-out between setting the tick count and reading it back
  // finds it wrapped already; it is set again then, so that the wrap falls inside the time-out.
  const DWORD before_wrap = 0u - c.ms / 2;
  Real::time_point real0;
  ULONGLONG t0 = 0;
  DWORD ticks0 = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    host::SetTickCount(before_wrap);
    real0 = Real::now();
    t0 = host::Now();
    ticks0 = GetTickCount();
    if (ticks0 >= before_wrap) break;
  }
  switch (c.op) {
    case Op::kWaitSingle: EXPECT_EQ(WaitForSingleObject(ev, c.ms), WAIT_TIMEOUT); break;
    case Op::kWaitMultiple: EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, c.ms), WAIT_TIMEOUT); break;
    case Op::kSleep: Sleep(c.ms); break;
  }
  const DWORD ticks1 = GetTickCount();
  const ULONGLONG elapsed = host::Now() - t0;
  const double real_ms = std::chrono::duration<double, std::milli>(Real::now() - real0).count();
  EXPECT_GE(elapsed, c.ms);
  // Loaded sanitizer builds can be late by a scheduling slice or two; never early.
  const double margin_real_ms = 250;
  EXPECT_LE(elapsed, c.ms + margin_real_ms * c.speed);
  if (c.ms > 1) {
    EXPECT_LT(ticks1, ticks0) << "the tick count did not wrap during the time-out";
  }
  const DWORD tick_elapsed = ticks1 - ticks0;
  EXPECT_GE(tick_elapsed, c.ms);
  EXPECT_LE(tick_elapsed, elapsed);
  EXPECT_GE(real_ms, c.ms / c.speed * 0.95);
  EXPECT_LE(real_ms, c.ms / c.speed + margin_real_ms);
  CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeoutTest,
                         ::testing::Values(TimeoutCase{"wait_x10", Op::kWaitSingle, 10.0, 300},
                                           TimeoutCase{"wait_x1", Op::kWaitSingle, 1.0, 60},
                                           TimeoutCase{"wait_multiple_x10", Op::kWaitMultiple, 10.0, 300},
                                           TimeoutCase{"sleep_x10", Op::kSleep, 10.0, 300},
                                           TimeoutCase{"sleep_x1", Op::kSleep, 1.0, 60},
                                           TimeoutCase{"sleep_x100", Op::kSleep, 100.0, 3000},
                                           TimeoutCase{"sleep_slow", Op::kSleep, 0.5, 20},
                                           TimeoutCase{"wait_zero", Op::kWaitSingle, 10.0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tick count counts on from the value set, at the platform clock's pace, and wraps to 0;
// Now() goes on unmoved.
TEST_F(ClockTest, TickCountCountsOnFromTheValueSetAndWraps) {
  for (DWORD start : {0xFFFFFFFFu - 40, 0u, 0x7FFFFFFFu}) {
    // The tick count read back may have moved on only as far as Now() did around it. That says
    // something only when the two readings are close together: a thread held up between them is
    // asked again.
    ULONGLONG n0 = 0, n1 = 0;
    DWORD t = 0;
    for (int attempt = 0; attempt < 20 && (attempt == 0 || n1 - n0 > 50); ++attempt) {
      n0 = host::Now();
      host::SetTickCount(start);
      t = GetTickCount();
      n1 = host::Now();
    }
    EXPECT_LE(static_cast<ULONGLONG>(static_cast<DWORD>(t - start)), n1 - n0) << start;
    EXPECT_LE(n1 - n0, 50u) << start;
  }
  host::SetTickCount(0xFFFFFFFFu - 40);
  const ULONGLONG n0 = host::Now();
  const DWORD before = GetTickCount();
  Sleep(100);
  const DWORD after = GetTickCount();
  const ULONGLONG n1 = host::Now();
  EXPECT_LT(after, before);  // wrapped
  EXPECT_GE(static_cast<DWORD>(after - before), 100u);
  EXPECT_LE(static_cast<ULONGLONG>(static_cast<DWORD>(after - before)), n1 - n0);
  Sleep(0);  // yields, returns at once
}

// Changing the speed keeps platform time continuous: no jump back, no leap forward.
TEST_F(ClockTest, SpeedChangeIsContinuous) {
  // Between the two readings the clock may advance only as far as the faster of the two speeds
  // carries it in the real time that passed (a loaded machine can stop this thread for a while
  // there); a clock that restarted its count at the new speed would jump.
  for (double speed : {1000.0, 1.0, 0.25, 10.0}) {
    const double old_speed = host::ClockSpeed();
    const auto real_before = std::chrono::steady_clock::now();
    const ULONGLONG before = host::Now();
    host::SetClockSpeed(speed);
    const ULONGLONG after = host::Now();
    const double real_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - real_before).count();
    EXPECT_EQ(host::ClockSpeed(), speed);
    EXPECT_GE(after, before);
    EXPECT_LE(after, before + 2 + static_cast<ULONGLONG>(std::max(old_speed, speed) * real_ms));
  }
}

TEST_F(ClockTest, UnusableSpeedsAreIgnored) {
  host::SetClockSpeed(4.0);
  for (double bad :
       {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    host::SetClockSpeed(bad);
    EXPECT_EQ(host::ClockSpeed(), 4.0);
  }
}

// A long sleep or timed wait follows a speed-up at once instead of finishing its old real-time
// schedule.
TEST_F(ClockTest, LongTimeOutsFollowSpeedChange) {
  for (Op op : {Op::kSleep, Op::kWaitSingle}) {
    SCOPED_TRACE(static_cast<int>(op));
    host::SetClockSpeed(lyntest::kTestClockSpeed);
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{0};
    ktest::KThread sleeper([&] {
      SetEvent(started);
      if (op == Op::kSleep) {
        Sleep(60000);  // 6 s of real time at the test speed
      } else {
        result = WaitForSingleObject(never, 60000);
      }
      return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(started, kBound), WAIT_OBJECT_0);
    if (op == Op::kWaitSingle) {
      ASSERT_TRUE(kern::WaitForWaiters(never, 1, kBound));
    }
    const auto real0 = Real::now();
    host::SetClockSpeed(100000.0);
    ASSERT_EQ(WaitForSingleObject(sleeper.handle(), 0xFFFFFFF0u), WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::duration<double>(Real::now() - real0).count(), 3.0);
    if (op == Op::kWaitSingle) {
      EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    }
    ASSERT_TRUE(sleeper.Join());
    CloseHandle(started);
    CloseHandle(never);
  }
}

// The wait that test doubles and tools use on their own condition variables lasts its platform
// time at any clock speed (never less), and returns as soon as its condition holds.
TEST_F(ClockTest, HostWaitForLastsItsPlatformTime) {
  for (double speed : {0.5, 10.0, 100.0}) {
    SCOPED_TRACE(speed);
    host::SetClockSpeed(speed);
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    const ULONGLONG start = host::Now();
    EXPECT_FALSE(host::WaitFor(cv, lock, 40, [] { return false; }));
    const ULONGLONG took = host::Now() - start;
    EXPECT_GE(took, 40u);
    EXPECT_LT(took, 40u + kBound);
  }
  EXPECT_EQ(host::RealDuration(INFINITE), std::chrono::nanoseconds::max());
  EXPECT_EQ(host::RealDuration(0), std::chrono::nanoseconds(0));
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ktest::KThread setter([&] {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
    return DWORD{0};
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(host::WaitFor(cv, lock, INFINITE, [&] { return done; }));
}

}  // namespace
