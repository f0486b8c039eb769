// Unplugging the adapter while an application is blocked in the driver: a read without a total
// time-out, a write without any, a comm-event wait, a close in its pause or in its command, an
// open in its commands. Every call returns, the removal finishes, and nothing is left behind.
// And an application that deactivates the port itself, alone or while the adapter goes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

class RemovalTest : public OpenPortTest {
 protected:
  // Unplugs and expects the blocked call to come back and the removal to finish.
  void UnplugUnder(AppCall& call) {
    adapter_->Unplug();
    EXPECT_TRUE(call.Done()) << "the blocked call did not return after the unplug";
    EXPECT_TRUE(adapter_->WaitGone(kBound)) << "the removal did not finish";
    EXPECT_TRUE(host::devmgr::Devices().empty());
  }
};

TEST_F(RemovalTest, AReadWithoutTotalTimeoutReturns) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  peer_->Inject(Pattern(3));
  ASSERT_TRUE(WaitInQueue(port_, 3));
  DWORD got = 0;
  std::unique_ptr<AppCall> started = StartReadFile(100, &got);
  AppCall& read = *started;
  ASSERT_TRUE(host::WaitForWaiters(RxEventOf(), 1, kBound));
  UnplugUnder(read);
  EXPECT_TRUE(read.Result());
  EXPECT_EQ(got, 3u) << "the bytes read so far";
}

// A second read queued behind the first one enters only after the removal has released the
// first; it must not start a wait that nothing will end.
TEST_F(RemovalTest, AReadQueuedBehindAWaitingReadReturnsToo) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  AppCall first([&] { return static_cast<DWORD>(Read(port_, 10).size()); });
  ASSERT_TRUE(host::WaitForWaiters(RxEventOf(), 1, kBound));
  std::unique_ptr<AppCall> second = QueueSecondRead(10);
  adapter_->Unplug();
  EXPECT_TRUE(first.Done()) << "the first read did not return after the unplug";
  EXPECT_TRUE(second->Done()) << "the queued read did not return after the unplug";
  EXPECT_TRUE(adapter_->WaitGone(kBound)) << "the removal did not finish";
  intercept::Disarm();
}

// A write with both write time-outs 0, held by XON/XOFF flow control: no transmit step will end
// it any more once the port is removed.
TEST_F(RemovalTest, AWriteWithoutTimeoutReturns) {
  DCB dcb = GetState(port_);
  dcb.fInX = 1;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  peer_->Inject(Pattern(12289));
  ASSERT_TRUE(WaitInQueue(port_, 12289));
  ASSERT_TRUE(StopDone(u"Sending XOFF\r\n"));
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
  AppCall write([&] {
    DWORD n = 1;
    return Write(port_, Pattern(100), &n) ? n : MAXDWORD;
  });
  ASSERT_TRUE(host::WaitForWaiters(TxDoneEventOf(), 1, kBound));
  UnplugUnder(write);
  EXPECT_EQ(write.Result(), 0u);
}

// A write whose chunk the adapter never completes: the removal ends the transfer.
TEST_F(RemovalTest, AWriteInTheMiddleOfAChunkReturns) {
  host::usb::Fault hold;
  hold.kind = host::usb::Fault::kNoCompletion;
  hold.endpoint = sim::kBulkOutEndpoint;
  host::usb::InjectFault(id_, hold);
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
  AppCall write([&] {
    DWORD n = 1;
    return Write(port_, Pattern(1000), &n) ? n : MAXDWORD;
  });
  ASSERT_TRUE(WaitCondition(
      [&] {
        auto chunks = BulkOuts(id_);
        return !chunks.empty() && !chunks[0].completed;
      },
      kBound));
  UnplugUnder(write);
  EXPECT_EQ(write.Result(), 0u);
}

TEST_F(RemovalTest, ACommEventWaitReturns) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_CTS));
  AppCall wait([&] {
    DWORD events = 0;
    SetLastError(0);
    return static_cast<DWORD>(WaitCommEvent(port_, &events, nullptr));
  });
  ASSERT_TRUE(host::WaitForWaiters(CommEventOf(), 1, kBound));
  UnplugUnder(wait);
  EXPECT_FALSE(wait.Result());
  EXPECT_EQ(wait.Error(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED)) << "the failure names no cause";
}

// The close pauses as long as the last write needs on the line (3000 bytes at 9600 8N1: about
// 3.1 s); the removal waits for it and then goes on.
TEST_F(RemovalTest, ACloseInItsPauseReturns) {
  ASSERT_TRUE(Write(port_, Pattern(3000)));
  ASSERT_TRUE(peer_->WaitReceived(3000, kBound));
  static thread_local bool closer = false;
  std::atomic<bool> inside{false};
  intercept::Arm();
  intercept::OnCall(intercept::Api::kEnterSection, [&](const intercept::CallInfo&) {
    if (closer) inside = true;
  });
  HANDLE h = port_;
  port_ = INVALID_HANDLE_VALUE;
  AppCall close([&] {
    closer = true;
    BOOL ok = CloseHandle(h);
    closer = false;
    return static_cast<DWORD>(ok);
  });
  ASSERT_TRUE(WaitCondition([&] { return inside.load(); }, kBound)) << "the close never reached the driver";
  const ULONGLONG unplugged = host::Now();
  UnplugUnder(close);
  intercept::Disarm();
  EXPECT_TRUE(close.Result());
  EXPECT_LT(close.EndedAt() - unplugged, 3126u + 1000u);
}

// An unplug with the port still open: the removal closes the handle, and with the adapter gone
// there is nothing left to wait for, so that close does not pause for the last write's bytes.
TEST_F(RemovalTest, TheRemovalsCloseOfAnOpenPortDoesNotPause) {
  constexpr DWORD kBytes = 12000;  // a close after this write pauses for 12 s or more
  ASSERT_TRUE(Write(port_, Pattern(kBytes)));
  ASSERT_TRUE(peer_->WaitReceived(kBytes, kBound));
  const ULONGLONG unplugged = host::Now();
  adapter_->Unplug();
  ASSERT_TRUE(adapter_->WaitGone(kBound)) << "the removal did not finish";
  EXPECT_LT(host::Now() - unplugged, kBytes / 2) << "the removal paused as a close does after a write";
}

// The close's command never completes: the removal ends it.
TEST_F(RemovalTest, ACloseInItsCommandReturns) {
  host::usb::Fault hold;
  hold.kind = host::usb::Fault::kNoCompletion;
  host::usb::InjectFault(id_, hold);
  host::usb::ClearTrace(id_);
  HANDLE h = port_;
  port_ = INVALID_HANDLE_VALUE;
  AppCall close([&] { return static_cast<DWORD>(CloseHandle(h)); });
  ASSERT_TRUE(WaitCondition(
      [&] {
        auto commands = Commands(id_);
        return !commands.empty() && commands[0].request == lynex::wire::kCmdClose && !commands[0].completed;
      },
      kBound));
  UnplugUnder(close);
}

class RemovalDuringOpenTest : public PluggedTest {};

TEST_F(RemovalDuringOpenTest, AnOpenInItsCommandsReturns) {
  host::usb::Fault hold;
  hold.kind = host::usb::Fault::kNoCompletion;
  hold.skip = 2;
  host::usb::InjectFault(id_, hold);
  host::usb::ClearTrace(id_);
  HANDLE h = INVALID_HANDLE_VALUE;
  AppCall open([&] {
    h = Open();
    return static_cast<DWORD>(h != INVALID_HANDLE_VALUE);
  });
  ASSERT_TRUE(WaitCondition(
      [&] {
        auto commands = Commands(id_);
        return commands.size() == 3 && !commands[2].completed;
      },
      kBound));
  adapter_->Unplug();
  ASSERT_TRUE(open.Done()) << "the open did not return after the unplug";
  EXPECT_TRUE(adapter_->WaitGone(kBound));
  EXPECT_FALSE(open.Result()) << "the adapter went away during the open";
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

using Step = host::devmgr::DeactivationStep;

// Another application's DeactivateDevice of the open port: the read waiting without time-outs
// is ended by the close the deactivation makes, and the deactivation returns while the adapter
// is still plugged. The port is gone for everyone; the adapter's later removal finds nothing to
// deactivate and still frees everything.
TEST_F(RemovalTest, AnApplicationsDeactivationEndsAWaitingReadAndReturns) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  peer_->Inject(Pattern(3));
  ASSERT_TRUE(WaitInQueue(port_, 3));
  DWORD got = 0;
  std::unique_ptr<AppCall> read = StartReadFile(100, &got);
  ASSERT_TRUE(host::WaitForWaiters(RxEventOf(), 1, kBound));
  const HANDLE device = Port().handle;
  AppCall deactivate([&] { return static_cast<DWORD>(DeactivateDevice(device)); });
  ASSERT_TRUE(deactivate.Done()) << "the deactivation waits for the read it should have ended";
  EXPECT_TRUE(deactivate.Result());
  ASSERT_TRUE(read->Done());
  EXPECT_TRUE(read->Result());
  EXPECT_EQ(got, 3u) << "the bytes read so far";
  EXPECT_TRUE(host::devmgr::Devices().empty());
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(host::usb::Devices().empty()) << "the adapter is still plugged";

  adapter_->Unplug();
  EXPECT_TRUE(adapter_->WaitGone(kBound)) << "the removal did not finish";
}

// The close the deactivation makes also ends a write held by XOFF without time-outs and a
// comm-event wait, waiting at the same time.
TEST_F(RemovalTest, AnApplicationsDeactivationEndsAWaitingWriteAndCommEventWait) {
  DCB dcb = GetState(port_);
  dcb.fInX = 1;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  peer_->Inject(Pattern(12289));
  ASSERT_TRUE(WaitInQueue(port_, 12289));
  ASSERT_TRUE(StopDone(u"Sending XOFF\r\n"));
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
  ASSERT_TRUE(SetCommMask(port_, EV_CTS));
  AppCall write([&] {
    DWORD n = 1;
    return Write(port_, Pattern(100), &n) ? n : MAXDWORD;
  });
  AppCall wait([&] {
    DWORD events = 0;
    return static_cast<DWORD>(WaitCommEvent(port_, &events, nullptr));
  });
  ASSERT_TRUE(host::WaitForWaiters(TxDoneEventOf(), 1, kBound));
  ASSERT_TRUE(host::WaitForWaiters(CommEventOf(), 1, kBound));
  const HANDLE device = Port().handle;
  AppCall deactivate([&] { return static_cast<DWORD>(DeactivateDevice(device)); });
  ASSERT_TRUE(deactivate.Done()) << "the deactivation waits for calls it should have ended";
  EXPECT_TRUE(deactivate.Result());
  ASSERT_TRUE(write.Done());
  ASSERT_TRUE(wait.Done());
  EXPECT_EQ(write.Result(), 0u);
  EXPECT_FALSE(wait.Result());
  EXPECT_TRUE(host::devmgr::Devices().empty());
  adapter_->Unplug();
  EXPECT_TRUE(adapter_->WaitGone(kBound)) << "the removal did not finish";
}

// The same deactivation, with the adapter unplugged while it is held at one of its steps. The
// removal's own DeactivateDevice must wait for it and succeed, and the context is freed only
// after the application's deactivation has called COM_Deinit (the sanitizer builds see a use
// after the free otherwise).
class DeactivationRaceTest : public RemovalTest, public ::testing::WithParamInterface<Step> {};

TEST_P(DeactivationRaceTest, TheRemovalWaitsForAnApplicationsDeactivation) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  DWORD got = 0;
  std::unique_ptr<AppCall> read = StartReadFile(100, &got);
  ASSERT_TRUE(host::WaitForWaiters(RxEventOf(), 1, kBound));

  std::mutex mu;  // guards steps and held
  std::condition_variable changed;
  std::vector<Step> steps;
  bool held = false;
  host::devmgr::OnDeactivation([&](Step step, HANDLE) {
    std::unique_lock<std::mutex> lock(mu);
    steps.push_back(step);
    changed.notify_all();
    if (step != GetParam() || held) return;
    held = true;
    lock.unlock();
    adapter_->Unplug();
    lock.lock();
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(steps.begin(), steps.end(), Step::kJoining) != steps.end();
    })) << "the removal did not come to the device manager";
  });
  const HANDLE device = Port().handle;
  AppCall deactivate([&] { return static_cast<DWORD>(DeactivateDevice(device)); });
  ASSERT_TRUE(deactivate.Done());
  EXPECT_TRUE(deactivate.Result());
  ASSERT_TRUE(read->Done());
  EXPECT_TRUE(adapter_->WaitGone(kBound)) << "the removal did not finish";
  host::devmgr::OnDeactivation(nullptr);
  EXPECT_TRUE(host::devmgr::Devices().empty());
  EXPECT_TRUE(Starting(u"LNYCOM:DeActivateDevice error:").empty()) << "the removal's deactivation failed";
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::kJoining), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::kDeinit), 1);
}

std::string StepName(const ::testing::TestParamInfo<Step>& info) {
  switch (info.param) {
    case Step::kClosingHandles: return "ClosingHandles";
    case Step::kWaitingForCalls: return "WaitingForCalls";
    case Step::kDeinit: return "Deinit";
    case Step::kJoining: return "Joining";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(HeldAt, DeactivationRaceTest,
                         ::testing::Values(Step::kClosingHandles, Step::kWaitingForCalls, Step::kDeinit),
                         StepName);

}  // namespace
}  // namespace lyncomtest
