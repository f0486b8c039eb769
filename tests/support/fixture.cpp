#include "fixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lyntest {

std::string PlatformRegPath() {
  return std::string(LYN_SOURCE_DIR) + "/platform.reg";
}

void PlatformTest::SetUp() {
  host::Reset();
  host::SetClockSpeed(kTestClockSpeed);
  host::SetTickCount(0u - kTicksBeforeWrap);
  std::string error;
  ASSERT_TRUE(host::ImportRegFile(PlatformRegPath(), &error)) << error;
  baseline_ = host::GetCounters();
}

bool PlatformTest::WaitForBaseline(DWORD timeout_ms) {
  // Threads that have been told to stop end on their own schedule; give them a bounded time.
  // The counters have no event of their own, so this checks them at a short interval.
  const ULONGLONG deadline = host::Now() + timeout_ms;
  for (;;) {
    host::Counters now = host::GetCounters();
    if (now == baseline_) return true;
    if (host::Now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PlatformTest::TearDown() {
  if (check_counters_ && !HasFatalFailure()) {
    EXPECT_TRUE(WaitForBaseline(5000)) << "live resources: baseline " << host::ToString(baseline_) << ", now "
                                       << host::ToString(host::GetCounters());
  }
  // Here rather than only in the next SetUp: a device removal that cannot finish ends this
  // test, the one that left it, naming the device and what its removal waits for.
  host::Reset();
}

bool WaitCondition(const std::function<bool()>& pred, DWORD timeout_ms) {
  const ULONGLONG deadline = host::Now() + timeout_ms;
  for (;;) {
    if (pred()) return true;
    if (host::Now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace lyntest
