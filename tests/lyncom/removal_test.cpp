// Unplugging the adapter while an application is blocked in the driver: a read without a total
// time-out, a write without any, a comm-event wait, a close in its pause or in its command, an
// open in its commands. Every call returns, the removal finishes, and nothing is left behind.
#include <atomic>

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
        return !commands.empty() && commands[0].request == 7 && !commands[0].completed;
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

}  // namespace
}  // namespace lyncomtest
