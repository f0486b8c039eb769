// Deactivation: new calls are refused from its first moment, every open handle is closed through
// COM_Close once, calls inside the driver are waited for, COM_Deinit comes after the last of
// them, and handles of the removed device are only released afterwards. A second deactivation
// waits for the first. A reset tears down what a test left active.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "devmgr_fixture.h"

namespace devmgrtest {
namespace {

using Step = host::devmgr::DeactivationStep;

// The steps the deactivations of a test went through, as their hook saw them.
class StepLog {
 public:
  void Add(Step step) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(step);
    cv_.notify_all();
  }
  bool WaitCount(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return steps_.size() >= count; });
  }
  std::vector<Step> Steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;  // guards steps_
  std::condition_variable cv_;
  std::vector<Step> steps_;
};

// Whether `contexts` holds `count` open contexts, none twice: each handle closed exactly once.
::testing::AssertionResult Distinct(std::vector<DWORD_PTR> contexts, size_t count) {
  std::sort(contexts.begin(), contexts.end());
  if (contexts.size() != count) return ::testing::AssertionFailure() << contexts.size() << " closes";
  if (std::adjacent_find(contexts.begin(), contexts.end()) != contexts.end())
    return ::testing::AssertionFailure() << "a context closed twice";
  return ::testing::AssertionSuccess();
}

class RemovalTest : public ActiveDeviceTest {
 protected:
  static bool WaitRemoving() {
    return host::devmgr::WaitDevices([](const auto& list) { return list.size() == 1 && list[0].removing; },
                                     kWait);
  }
};

TEST_F(RemovalTest, ACallInsideTheDriverIsWaitedForAndLaterCallsAreRefused) {
  HANDLE port = Open(u"COM1:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  streamfixture::Configure(streamfixture::Holding(Entry::kIOControl, IOCTL_SERIAL_WAIT_ON_MASK));

  StepLog log;
  host::devmgr::OnDeactivation([&](Step step, HANDLE device) {
    EXPECT_EQ(device, dev_);
    log.Add(step);
  });
  std::atomic<BOOL> wait_ok{FALSE};
  std::thread waiter([&] {
    DWORD events = 0;
    wait_ok = WaitCommEvent(port, &events, nullptr);
  });
  ASSERT_TRUE(streamfixture::WaitHeld(1, kWait)) << "the comm-event wait never reached the driver";
  std::atomic<bool> deactivated{false};
  std::thread remover([&] {
    EXPECT_TRUE(DeactivateDevice(dev_));
    deactivated = true;
  });
  ASSERT_TRUE(WaitRemoving()) << "the deactivation never began";
  ASSERT_TRUE(log.WaitCount(2)) << "the deactivation did not come to its wait";
  ASSERT_EQ(streamfixture::CallsOf(Entry::kClose).size(), 1u) << "the open handle was not closed";
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).at(0).context,
            streamfixture::CallsOf(Entry::kIOControl).at(0).context)
      << "not the handle's own open context";

  // Refused at once, and never seen by the driver.
  const size_t calls = streamfixture::Calls().size();
  ExpectCallsRefused(port, ERROR_DEVICE_NOT_CONNECTED);
  SetLastError(0);
  EXPECT_FALSE(SetCommMask(port, EV_RXCHAR));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  SetLastError(0);
  EXPECT_EQ(Open(u"COM1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(streamfixture::Calls().size(), calls);

  // A second deactivation waits for the first and returns once COM_Deinit has run.
  std::atomic<size_t> deinits_seen{99};
  std::atomic<BOOL> second_ok{FALSE};
  std::thread second([&] {
    second_ok = DeactivateDevice(dev_);
    deinits_seen = streamfixture::CallsOf(Entry::kDeinit).size();
  });
  ASSERT_TRUE(log.WaitCount(3)) << "the second deactivation did not join the first";
  EXPECT_TRUE(streamfixture::CallsOf(Entry::kDeinit).empty());
  EXPECT_FALSE(deactivated.load());
  EXPECT_TRUE(KeyExists(u"Drivers\\Active\\01"));

  // The driver ends the wait; only then does the device go.
  streamfixture::Release();
  waiter.join();
  remover.join();
  second.join();
  EXPECT_TRUE(wait_ok.load());
  EXPECT_TRUE(second_ok.load());
  EXPECT_EQ(deinits_seen.load(), 1u);
  EXPECT_EQ(log.Steps(), (std::vector<Step>{Step::kClosingHandles, Step::kWaitingForCalls, Step::kJoining,
                                            Step::kDeinit}));
  std::vector<streamfixture::Call> close = streamfixture::CallsOf(Entry::kClose);
  std::vector<streamfixture::Call> wait = streamfixture::CallsOf(Entry::kIOControl);
  std::vector<streamfixture::Call> deinit = streamfixture::CallsOf(Entry::kDeinit);
  ASSERT_EQ(close.size(), 1u);
  ASSERT_EQ(wait.size(), 1u);
  ASSERT_EQ(deinit.size(), 1u);
  EXPECT_NE(wait[0].left, 0u);
  EXPECT_LT(close[0].entered, wait[0].left) << "the close came after the wait it is there to end";
  EXPECT_GT(deinit[0].entered, wait[0].left);
  EXPECT_FALSE(KeyExists(u"Drivers\\Active\\01"));
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 0);
  EXPECT_EQ(streamfixture::LiveDevices(), 0u);

  // The handle outlived its device: calls on it still fail cleanly, and closing it only
  // releases it.
  ExpectCallsRefused(port, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).size(), 1u);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(port));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(DeactivateDevice(dev_));  // gone
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// An open that was inside the driver when the deactivation began is closed by the opener
// itself, before COM_Deinit, and fails: the deactivation could not have seen its handle.
TEST_F(RemovalTest, AnOpenOvertakenByTheRemovalIsClosedAndFails) {
  streamfixture::Configure(streamfixture::Holding(Entry::kOpen));
  std::atomic<HANDLE> opened{nullptr};
  std::atomic<DWORD> error{0};
  std::thread opener([&] {
    opened = Open(u"COM1:");
    error = GetLastError();
  });
  ASSERT_TRUE(streamfixture::WaitHeld(1, kWait));
  std::thread remover([&] { EXPECT_TRUE(DeactivateDevice(dev_)); });
  ASSERT_TRUE(WaitRemoving());
  streamfixture::Release();
  opener.join();
  remover.join();
  EXPECT_EQ(opened.load(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  std::vector<streamfixture::Call> open = streamfixture::CallsOf(Entry::kOpen);
  std::vector<streamfixture::Call> close = streamfixture::CallsOf(Entry::kClose);
  std::vector<streamfixture::Call> deinit = streamfixture::CallsOf(Entry::kDeinit);
  ASSERT_EQ(open.size(), 1u);
  ASSERT_EQ(close.size(), 1u);
  ASSERT_EQ(deinit.size(), 1u);
  EXPECT_LT(close[0].left, deinit[0].entered);
  EXPECT_EQ(host::GetCounters(), baseline_);
}

// The deactivation closes each open handle through COM_Close, before COM_Deinit; the handles
// stay valid until CloseHandle, which then only releases them.
TEST_F(RemovalTest, TheRemovalClosesEachOpenHandleOnceAndCloseHandleOnlyReleases) {
  HANDLE a = Open(u"COM1:");
  HANDLE b = Open(u"$device/COM1");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(host::GetCounters().stream_handles, baseline_.stream_handles + 2);
  ASSERT_TRUE(DeactivateDevice(dev_));
  EXPECT_EQ(host::GetCounters().active_devices, baseline_.active_devices);
  EXPECT_EQ(host::GetCounters().stream_handles, baseline_.stream_handles + 2);
  const std::uint64_t deinit = streamfixture::CallsOf(Entry::kDeinit).at(0).entered;
  std::vector<DWORD_PTR> closed;
  for (const auto& c : streamfixture::CallsOf(Entry::kClose)) {
    closed.push_back(c.context);
    EXPECT_LT(c.left, deinit);
  }
  EXPECT_TRUE(Distinct(closed, 2));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).size(), 2u);
  EXPECT_EQ(host::GetCounters(), baseline_);
}

// Threads keep calling on their own handles while the device goes. Every call either ran in
// the driver before COM_Deinit began or was refused with ERROR_DEVICE_NOT_CONNECTED; no call
// reached the driver afterwards.
TEST_F(RemovalTest, CallsRacingTheRemovalNeverReachTheDriverAfterDeinit) {
  constexpr int kThreads = 4;
  constexpr int kMaxCalls = 200000;  // bounds a thread that never sees the removal
  std::vector<HANDLE> ports;
  for (int i = 0; i < kThreads; ++i) {
    ports.push_back(Open(u"COM1:"));
    ASSERT_NE(ports.back(), INVALID_HANDLE_VALUE);
  }
  std::atomic<int> running{0};
  std::atomic<int> bad_errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, port = ports[i]] {
      ++running;
      for (int n = 0; n < kMaxCalls; ++n) {
        DWORD modem = 0;
        if (GetCommModemStatus(port, &modem)) continue;
        if (GetLastError() != static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED)) ++bad_errors;
        break;
      }
    });
  }
  ASSERT_TRUE(streamfixture::WaitCalls(Entry::kIOControl, kThreads * 10, kWait));
  EXPECT_TRUE(DeactivateDevice(dev_));
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_errors.load(), 0);

  std::vector<streamfixture::Call> calls = streamfixture::Calls();
  std::uint64_t deinit = 0;
  for (const auto& c : calls)
    if (c.entry == Entry::kDeinit) deinit = c.entered;
  ASSERT_NE(deinit, 0u);
  for (const auto& c : calls) {
    if (c.entry != Entry::kIOControl) continue;
    EXPECT_NE(c.left, 0u);
    EXPECT_LT(c.left, deinit);
  }
  ASSERT_EQ(streamfixture::CallsOf(Entry::kClose).size(), static_cast<size_t>(kThreads));
  for (HANDLE p : ports) EXPECT_TRUE(CloseHandle(p));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).size(), static_cast<size_t>(kThreads));
}

// A close racing the removal either reaches COM_Close before COM_Deinit or only releases; each
// handle is closed in the driver exactly once, by the CloseHandle or by the removal.
TEST_F(RemovalTest, ClosesRacingTheRemovalComeBeforeDeinitOrNotAtAll) {
  constexpr int kPorts = 32;
  std::vector<HANDLE> ports;
  for (int i = 0; i < kPorts; ++i) {
    ports.push_back(Open(u"COM1:"));
    ASSERT_NE(ports.back(), INVALID_HANDLE_VALUE);
  }
  std::thread closer([&] {
    for (HANDLE p : ports) EXPECT_TRUE(CloseHandle(p));
  });
  EXPECT_TRUE(DeactivateDevice(dev_));
  closer.join();
  std::uint64_t deinit = streamfixture::CallsOf(Entry::kDeinit).at(0).entered;
  std::vector<DWORD_PTR> closed;
  for (const auto& c : streamfixture::CallsOf(Entry::kClose)) {
    EXPECT_LT(c.left, deinit);
    closed.push_back(c.context);
  }
  EXPECT_TRUE(Distinct(closed, kPorts));
  EXPECT_EQ(host::GetCounters(), baseline_);
}

// What a test leaves active, a reset deactivates: the open handle is closed, COM_Deinit runs,
// the module goes, and the names are free again.
TEST_F(RemovalTest, ResetDeactivatesWhatIsLeftActive) {
  HANDLE port = Open(u"COM1:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  host::devmgr::WithholdLegacyNames(true);
  host::Reset();
  EXPECT_EQ(streamfixture::CallsOf(Entry::kDeinit).size(), 1u);
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 0);
  EXPECT_TRUE(host::devmgr::Devices().empty());
  EXPECT_EQ(streamfixture::LiveDevices(), 0u);
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).size(), 1u);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).size(), 1u);

  // A fresh start: names are given again and numbering starts over.
  host::SetClockSpeed(lyntest::kTestClockSpeed);
  WriteDeviceKey(kDeviceKey, {});
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(Find(u"COM1:").active_key, u"Drivers\\Active\\01");
  EXPECT_TRUE(DeactivateDevice(dev));
}

}  // namespace
}  // namespace devmgrtest
