// Deactivation: new calls are refused from its first moment, calls inside the driver are
// waited for, COM_Deinit comes after the last of them, and handles of the removed device are
// released without COM_Close. A reset tears down what a test left active.
#include <atomic>
#include <thread>
#include <vector>

#include "devmgr_fixture.h"

namespace devmgrtest {
namespace {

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

  // Refused at once, and never seen by the driver.
  const size_t calls = streamfixture::Calls().size();
  ExpectCallsRefused(port, ERROR_DEVICE_NOT_CONNECTED);
  SetLastError(0);
  EXPECT_FALSE(SetCommMask(port, EV_RXCHAR));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  SetLastError(0);
  EXPECT_EQ(Open(u"COM1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(0);
  EXPECT_FALSE(DeactivateDevice(dev_));  // one removal at a time
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(streamfixture::Calls().size(), calls);
  EXPECT_TRUE(streamfixture::CallsOf(Entry::kDeinit).empty());
  EXPECT_FALSE(deactivated.load());
  EXPECT_TRUE(KeyExists(u"Drivers\\Active\\01"));

  // The driver's removal path ends the wait; only then does the device go.
  streamfixture::Release();
  waiter.join();
  remover.join();
  EXPECT_TRUE(wait_ok.load());
  std::vector<streamfixture::Call> wait = streamfixture::CallsOf(Entry::kIOControl);
  std::vector<streamfixture::Call> deinit = streamfixture::CallsOf(Entry::kDeinit);
  ASSERT_EQ(wait.size(), 1u);
  ASSERT_EQ(deinit.size(), 1u);
  EXPECT_NE(wait[0].left, 0u);
  EXPECT_GT(deinit[0].entered, wait[0].left);
  EXPECT_FALSE(KeyExists(u"Drivers\\Active\\01"));
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 0);
  EXPECT_EQ(streamfixture::LiveDevices(), 0u);

  // The handle outlived its device: calls on it still fail cleanly, and closing it only
  // releases it.
  ExpectCallsRefused(port, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_TRUE(streamfixture::CallsOf(Entry::kClose).empty());
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(port));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(RemovalTest, AHandleClosedAfterTheRemovalIsOnlyReleased) {
  HANDLE a = Open(u"COM1:");
  HANDLE b = Open(u"$device/COM1");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(host::GetCounters().stream_handles, baseline_.stream_handles + 2);
  ASSERT_TRUE(DeactivateDevice(dev_));
  EXPECT_EQ(host::GetCounters().active_devices, baseline_.active_devices);
  EXPECT_EQ(host::GetCounters().stream_handles, baseline_.stream_handles + 2);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_TRUE(streamfixture::CallsOf(Entry::kClose).empty());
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
  for (HANDLE p : ports) EXPECT_TRUE(CloseHandle(p));
  EXPECT_TRUE(streamfixture::CallsOf(Entry::kClose).empty());
}

// A close racing the removal either reaches COM_Close before COM_Deinit or only releases.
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
  for (const auto& c : streamfixture::CallsOf(Entry::kClose)) EXPECT_LT(c.left, deinit);
  EXPECT_EQ(host::GetCounters(), baseline_);
}

// What a test leaves active, a reset deactivates: COM_Deinit runs, the module goes, and the
// names are free again.
TEST_F(RemovalTest, ResetDeactivatesWhatIsLeftActive) {
  HANDLE port = Open(u"COM1:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  host::devmgr::WithholdLegacyNames(true);
  host::Reset();
  EXPECT_EQ(streamfixture::CallsOf(Entry::kDeinit).size(), 1u);
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 0);
  EXPECT_TRUE(host::devmgr::Devices().empty());
  EXPECT_EQ(streamfixture::LiveDevices(), 0u);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_TRUE(streamfixture::CallsOf(Entry::kClose).empty());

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
