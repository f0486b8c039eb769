// Transfers: synchronous and asynchronous issue, vendor requests, short packets, ordering and
// cancellation.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "usbd_fixture.h"

namespace usbdtest {
namespace {

constexpr DWORD kIn = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;

class TransferTest : public UsbdTest {
 protected:
  void SetUp() override {
    UsbdTest::SetUp();
    Install();
    PlugAndAttach();
  }
  void TearDown() override {
    if (id_) UnplugAndWait(id_);
    UsbdTest::TearDown();
  }
};

TEST_F(TransferTest, SynchronousOutAndInReturnAfterCompletion) {
  const BYTE data[5] = {1, 2, 3, 4, 5};
  USB_TRANSFER t =
      funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, sizeof(data), const_cast<BYTE*>(data), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(funcs_->lpIsTransferComplete(t));
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{5}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(fn_->OutData(kBulkOut), std::vector<BYTE>(data, data + 5));

  fn_->PushIn(kBulkIn, {9, 8, 7});
  BYTE buf[64] = {};
  t = funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, kIn, sizeof(buf), buf, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{3}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 4), (std::vector<BYTE>{9, 8, 7, 0}));
}

// Alone on its endpoint a transfer goes to the device on the issuing thread, with or without a
// routine; one with a routine that completes there has its routine run there too, before the
// issue returns, and no bus thread has to wake for either.
TEST_F(TransferTest, ATransferAloneOnItsEndpointIsServedOnTheCallersThread) {
  const DWORD self = GetCurrentThreadId();
  BYTE byte = 1;
  EXPECT_EQ(Finish(funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, 1, &byte, 0)),
            std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  fn_->PushIn(kBulkIn, {2});
  EXPECT_EQ(Finish(funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, kIn, 1, &byte, 0)),
            std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));

  Signal s;
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, SignalRoutine, &s, 0, 1, &byte, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(s.IsSet());  // already: the routine ran inside the issue call
  EXPECT_EQ(s.thread.load(), self);
  EXPECT_EQ(s.calls.load(), 1);
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));

  // NAKed, it waits for the device as before: the issue returns with the routine still to come.
  Signal later;
  BYTE buf[4] = {};
  t = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &later, kIn, sizeof(buf), buf, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(later.IsSet());
  EXPECT_EQ(fn_->CallThreads(), (std::vector<DWORD>{self, self, self, self}));
  ASSERT_TRUE(funcs_->lpCloseTransfer(t));
  EXPECT_EQ(later.calls.load(), 0);
}

// What the bus promises the device model: one endpoint's calls one at a time, whichever
// threads issue the transfers, with or without routines; other endpoints are served meanwhile.
TEST_F(TransferTest, CallsOnOneEndpointNeverOverlap) {
  // Widens the window a second call would hit. Bounded by time, not by a count of yields: with
  // the cores busy a yield can give the core away for a whole slice.
  fn_->SetHook([](BYTE) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      BYTE data[8] = {};
      for (int n = 0; n < kEach; ++n) {
        if (i % 2) {
          Signal s;
          USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, SignalRoutine, &s, 0, sizeof(data), data, 0);
          EXPECT_TRUE(s.Wait(kWait));
          EXPECT_EQ(Finish(t).second, USB_NO_ERROR);
        } else {
          EXPECT_EQ(
              Finish(funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, sizeof(data), data, 0)).second,
              USB_NO_ERROR);
        }
      }
    });
  }
  BYTE record[2] = {};
  fn_->Answer(5, {});
  USB_DEVICE_REQUEST setup{0x40, 5, 0, 3, 2};
  for (int n = 0; n < kEach; ++n)
    EXPECT_EQ(Finish(funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, &setup, record, 0)).second,
              USB_NO_ERROR);
  for (std::thread& t : threads) t.join();
  fn_->SetHook(nullptr);
  EXPECT_EQ(fn_->OutData(kBulkOut).size(), size_t{kThreads * kEach * 8});
  EXPECT_EQ(fn_->MaxOverlap(kBulkOut), 1);
  EXPECT_EQ(fn_->MaxOverlap(0), 1);
}

// A host controller polls an interrupt endpoint once per bInterval (10 ms here), whether the
// device has data or answers NAK; a bulk endpoint is served as fast as it is asked.
TEST_F(TransferTest, AnInterruptInEndpointIsPolledOncePerInterval) {
  constexpr ULONGLONG kInterval = 10;
  for (BYTE i = 0; i < 4; ++i) fn_->PushIn(kIntrIn, {i, 0});
  BYTE msg[2];
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Finish(funcs_->lpIssueBulkTransfer(intr_, nullptr, nullptr, kIn, 2, msg, 0)).second,
              USB_NO_ERROR);
  // A NAKed poll counts: the data that comes at once is fetched at the next interval.
  Signal s;
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(intr_, SignalRoutine, &s, kIn, 2, msg, 0);
  ASSERT_TRUE(fn_->WaitCalls(kIntrIn, 5, kWait));
  fn_->PushIn(kIntrIn, {9, 9});
  host::usb::Ready(id_, kIntrIn);
  ASSERT_TRUE(s.Wait(kWait));
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{2}, DWORD{USB_NO_ERROR}));
  const std::vector<ULONGLONG> times = fn_->CallTimes(kIntrIn);
  ASSERT_EQ(times.size(), 6u);
  // The bus spaces its polls by the interval; the device sees each one a little after the bus
  // decided on it, later still when the machine is loaded, so a gap may look shorter by that
  // delay. A bus that polled again at once would show gaps near 0.
  for (size_t i = 1; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(times[i] - times[i - 1], kInterval / 2);
  }
  EXPECT_GE(times.back() - times.front(), (times.size() - 1) * kInterval - kInterval / 2);
}

TEST_F(TransferTest, ASynchronousReadBlocksUntilTheDeviceHasData) {
  BYTE buf[16] = {};
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, kIn, sizeof(buf), buf, 0);
    returned = true;
    EXPECT_EQ(Finish(t), std::make_pair(DWORD{2}, DWORD{USB_NO_ERROR}));
  });
  ASSERT_TRUE(fn_->WaitCalls(kBulkIn, 1, kWait));  // offered once, NAKed
  EXPECT_FALSE(returned);
  fn_->PushIn(kBulkIn, {0x55, 0xAA});
  host::usb::Ready(id_, kBulkIn);
  reader.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(buf[0], 0x55);
  EXPECT_EQ(buf[1], 0xAA);
}

TEST_F(TransferTest, AsynchronousIssueReturnsAtOnceAndTheRoutineRunsOnABusThread) {
  Signal s;
  BYTE buf[8] = {};
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &s, kIn, sizeof(buf), buf, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(funcs_->lpIsTransferComplete(t));
  DWORD bytes = 1, error = 0;
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(error, USB_NO_ERROR);  // not complete, and no error so far
  EXPECT_FALSE(s.IsSet());
  fn_->PushIn(kBulkIn, {42});
  host::usb::Ready(id_, kBulkIn);
  ASSERT_TRUE(s.Wait(kWait));
  EXPECT_NE(s.thread.load(), GetCurrentThreadId());
  EXPECT_EQ(s.calls.load(), 1);
  EXPECT_TRUE(funcs_->lpIsTransferComplete(t));
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(buf[0], 42);
}

TEST_F(TransferTest, ShortInCompletesWithUnderrunUnlessTheClientAllowsIt) {
  struct Case {
    DWORD flags;
    DWORD packet;
    DWORD status;
  } cases[] = {
      {kIn, 3, USB_NO_ERROR},
      {USB_IN_TRANSFER, 3, USB_DATA_UNDERRUN_ERROR},
      {USB_IN_TRANSFER, 8, USB_NO_ERROR},  // exactly the buffer: not short
      {kIn, 12, USB_NO_ERROR},             // more than the buffer: only the buffer is filled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.packet);
    BYTE buf[9] = {};
    fn_->PushIn(kBulkIn, std::vector<BYTE>(c.packet, 0x11));
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, c.flags, 8, buf, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Finish(t), std::make_pair(std::min<DWORD>(c.packet, 8), c.status));
    EXPECT_EQ(buf[8], 0);  // never past the length given
  }
}

TEST_F(TransferTest, VendorRequestsTakeTheirDirectionAndCopyTheSetupPacketAtIssue) {
  fn_->Answer(5, {USB_NO_ERROR, {}});
  fn_->Answer(0x80, {USB_NO_ERROR, {0xC0, 0xFF, 0xEE}});
  struct Case {
    BYTE request_type;
    DWORD flags;
    bool in;
  } cases[] = {{0x40, 0, false}, {0xC0, 0, true}, {0x40, USB_IN_TRANSFER, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.request_type) << " " << c.flags);
    host::usb::ClearTrace(id_);
    BYTE buf[3] = {0xA1, 0xA2, 0xA3};
    USB_DEVICE_REQUEST setup{c.request_type, BYTE(c.in ? 0x80 : 5), 0xFF89, 3, 3};
    fn_->SetControlNak(true);
    const int calls = fn_->Calls(0);
    Signal s;
    USB_TRANSFER t = funcs_->lpIssueVendorTransfer(device_, SignalRoutine, &s, c.flags, &setup, buf, 0);
    ASSERT_NE(t, nullptr);
    setup = {};  // the caller's packet is its own again
    ASSERT_TRUE(fn_->WaitCalls(0, calls + 1, kWait));
    fn_->SetControlNak(false);
    host::usb::Ready(id_, 0);
    ASSERT_TRUE(s.Wait(kWait));
    EXPECT_EQ(Finish(t), std::make_pair(DWORD{3}, DWORD{USB_NO_ERROR}));
    ASSERT_FALSE(fn_->Setups().empty());
    USB_DEVICE_REQUEST seen = fn_->Setups().back();
    // The packet on the wire carries the direction in bit 7, whichever way the client gave it.
    EXPECT_EQ(seen.bmRequestType, c.in ? (c.request_type | 0x80) : c.request_type);
    EXPECT_EQ(seen.wValue, 0xFF89);
    EXPECT_EQ(seen.wIndex, 3);
    std::vector<host::usb::TraceEntry> trace = host::usb::Trace(id_);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].in, c.in);
    EXPECT_EQ(trace[0].kind, host::usb::Kind::kControl);
    if (c.in) {
      EXPECT_EQ(std::vector<BYTE>(buf, buf + 3), (std::vector<BYTE>{0xC0, 0xFF, 0xEE}));
    } else {
      EXPECT_EQ(fn_->ControlData().back(), (std::vector<BYTE>{0xA1, 0xA2, 0xA3}));
    }
  }
}

TEST_F(TransferTest, AnUnknownVendorRequestStallsAndBadArgumentsAreRefused) {
  USB_DEVICE_REQUEST setup{0x40, 99, 0, 0, 0};
  USB_TRANSFER t = funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, &setup, nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{0}, DWORD{USB_STALL_ERROR}));

  BYTE buf[4] = {};
  setup.wLength = 4;
  struct Case {
    const char* what;
    std::function<USB_TRANSFER()> issue;
  } cases[] = {
      {"no setup packet",
       [&] { return funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, nullptr, buf, 0); }},
      {"data stage without buffer",
       [&] { return funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, &setup, nullptr, 0); }},
      {"IN on an OUT pipe",
       [&] { return funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, kIn, 4, buf, 0); }},
      {"OUT on an IN pipe", [&] { return funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, 0, 4, buf, 0); }},
      {"length without buffer",
       [&] { return funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, 4, nullptr, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(c.issue(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(host::usb::Trace(id_).size() == 1u);  // refusals are not transfers
  SetLastError(0);
  EXPECT_EQ(funcs_->lpIssueBulkTransfer(nullptr, nullptr, nullptr, 0, 4, buf, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(TransferTest, BulkAndInterruptCallsBothWorkOnTheInterruptPipe) {
  fn_->PushIn(kIntrIn, {0x01, 0x30});
  fn_->PushIn(kIntrIn, {0x02, 0x00});
  BYTE msg[2] = {};
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(intr_, nullptr, nullptr, kIn, 2, msg, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{2}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(msg[1], 0x30);
  t = funcs_->lpIssueInterruptTransfer(intr_, nullptr, nullptr, kIn, 2, msg, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{2}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(msg[0], 0x02);
  std::vector<host::usb::TraceEntry> trace = host::usb::Trace(id_);
  ASSERT_EQ(trace.size(), 2u);
  for (const auto& e : trace) {
    EXPECT_EQ(e.kind, host::usb::Kind::kInterrupt);
    EXPECT_EQ(e.endpoint, kIntrIn);
  }
}

TEST_F(TransferTest, TransfersOfAnEndpointAreServedInIssueOrder) {
  fn_->SetOutRoom(kBulkOut, 0);  // NAK until the test makes room
  Signal s[3];
  BYTE data[3][4] = {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}};
  USB_TRANSFER t[3];
  for (int i = 0; i < 3; ++i) {
    t[i] = funcs_->lpIssueBulkTransfer(out_, SignalRoutine, &s[i], 0, 4, data[i], 0);
    ASSERT_NE(t[i], nullptr);
  }
  ASSERT_TRUE(fn_->WaitCalls(kBulkOut, 1, kWait));
  // Room for six bytes: the first transfer and half of the second go through.
  fn_->AddRoom(kBulkOut, 6);
  host::usb::Ready(id_, kBulkOut);
  ASSERT_TRUE(s[0].Wait(kWait));
  ASSERT_TRUE(fn_->WaitCalls(kBulkOut, 3, kWait));
  EXPECT_FALSE(s[1].IsSet());
  fn_->AddRoom(kBulkOut, 100);
  host::usb::Ready(id_, kBulkOut);
  ASSERT_TRUE(s[1].Wait(kWait));
  ASSERT_TRUE(s[2].Wait(kWait));
  EXPECT_EQ(fn_->OutData(kBulkOut), (std::vector<BYTE>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
  for (USB_TRANSFER x : t) EXPECT_EQ(Finish(x), std::make_pair(DWORD{4}, DWORD{USB_NO_ERROR}));
}

TEST_F(TransferTest, CloseTransferCancelsAndTheRoutineNeverRuns) {
  Signal s;
  BYTE buf[8];
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &s, kIn, sizeof(buf), buf, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(fn_->WaitCalls(kBulkIn, 1, kWait));
  ASSERT_TRUE(funcs_->lpCloseTransfer(t));
  // The endpoint goes on with the next transfer; data meant for the cancelled one goes to it.
  fn_->PushIn(kBulkIn, {7});
  BYTE next[8] = {};
  Signal s2;
  USB_TRANSFER t2 = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &s2, kIn, sizeof(next), next, 0);
  ASSERT_NE(t2, nullptr);
  ASSERT_TRUE(s2.Wait(kWait));
  EXPECT_EQ(next[0], 7);
  EXPECT_EQ(Finish(t2), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(s.calls.load(), 0);
  std::vector<host::usb::TraceEntry> trace = host::usb::Trace(id_);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_TRUE(trace[0].cancelled);
  EXPECT_FALSE(trace[0].completed);
  EXPECT_EQ(trace[0].status, USB_CANCELED_ERROR);
  EXPECT_TRUE(trace[1].completed);
}

TEST_F(TransferTest, ACancelledReadNeverWritesTheClientsBuffer) {
  // The client cancels while the device is filling the read: the bytes must not land in a
  // buffer the client already considers its own again.
  BYTE buf[8];
  std::fill(std::begin(buf), std::end(buf), 0xCC);
  std::atomic<USB_TRANSFER> victim{nullptr};
  fn_->SetHook([&](BYTE ep) {
    if (ep != kBulkIn) return;
    if (USB_TRANSFER t = victim.exchange(nullptr)) {
      EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    }
  });
  Signal s;
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &s, kIn, sizeof(buf), buf, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(fn_->WaitCalls(kBulkIn, 1, kWait));  // NAKed: no data yet
  victim = t;
  fn_->PushIn(kBulkIn, {1, 2, 3});
  host::usb::Ready(id_, kBulkIn);
  // A second read is served after the device has finished with the first.
  fn_->PushIn(kBulkIn, {4});
  BYTE next[8] = {};
  USB_TRANSFER t2 = funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, kIn, sizeof(next), next, 0);
  ASSERT_NE(t2, nullptr);
  fn_->SetHook(nullptr);
  EXPECT_EQ(Finish(t2).second, USB_NO_ERROR);
  for (BYTE b : buf) EXPECT_EQ(b, 0xCC);
  EXPECT_EQ(s.calls.load(), 0);
  std::vector<host::usb::TraceEntry> trace = host::usb::Trace(id_);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_TRUE(trace[0].cancelled);
  EXPECT_TRUE(trace[0].data.empty());
}

TEST_F(TransferTest, ClosePipeEndsEveryPendingTransferOnIt) {
  Signal s;
  BYTE a[8], b[8], c[2];
  std::pair<DWORD, DWORD> sync_result{};
  std::thread reader([&] {
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, kIn, sizeof(a), a, 0);
    sync_result = Finish(t);
  });
  ASSERT_TRUE(fn_->WaitCalls(kBulkIn, 1, kWait));
  USB_TRANSFER async = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &s, kIn, sizeof(b), b, 0);
  ASSERT_NE(async, nullptr);
  Signal other;
  USB_TRANSFER intr = funcs_->lpIssueBulkTransfer(intr_, SignalRoutine, &other, kIn, sizeof(c), c, 0);
  ASSERT_NE(intr, nullptr);

  ASSERT_TRUE(funcs_->lpClosePipe(in_));
  reader.join();
  EXPECT_EQ(sync_result, std::make_pair(DWORD{0}, DWORD{USB_CANCELED_ERROR}));
  ASSERT_TRUE(s.Wait(kWait));  // the routine of a transfer ended by ClosePipe runs
  EXPECT_EQ(Finish(async), std::make_pair(DWORD{0}, DWORD{USB_CANCELED_ERROR}));
  // The other pipe is not touched.
  EXPECT_FALSE(funcs_->lpIsTransferComplete(intr));
  ASSERT_TRUE(funcs_->lpAbortTransfer(intr, 0));
  ASSERT_TRUE(other.Wait(kWait));
  EXPECT_EQ(Finish(intr), std::make_pair(DWORD{0}, DWORD{USB_CANCELED_ERROR}));
}

TEST_F(TransferTest, ARoutineMayIssueASynchronousTransferAndCloseItsOwnTransfer) {
  struct Ctx {
    LPCUSB_FUNCS funcs;
    USB_PIPE out;
    std::atomic<USB_TRANSFER> handle{nullptr};
    DWORD status = 0xFFFF;
    Signal done;
  } ctx;
  ctx.funcs = funcs_;
  ctx.out = out_;
  auto routine = [](LPVOID p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    BYTE byte = 0x5A;
    USB_TRANSFER t = c->funcs->lpIssueBulkTransfer(c->out, nullptr, nullptr, 0, 1, &byte, 0);
    DWORD bytes = 0;
    c->funcs->lpGetTransferStatus(t, &bytes, &c->status);
    c->funcs->lpCloseTransfer(t);
    // Closing the transfer whose routine this is must not wait for this very routine.
    c->funcs->lpCloseTransfer(c->handle.load());
    SetEvent(c->done.event);
    return 0;
  };
  BYTE buf[4];
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, routine, &ctx, kIn, sizeof(buf), buf, 0);
  ASSERT_NE(t, nullptr);
  ctx.handle = t;
  fn_->PushIn(kBulkIn, {1});  // the routine can run only from here on
  host::usb::Ready(id_, kBulkIn);
  ASSERT_TRUE(ctx.done.Wait(kWait));
  EXPECT_EQ(ctx.status, USB_NO_ERROR);
  EXPECT_EQ(fn_->OutData(kBulkOut), std::vector<BYTE>{0x5A});
  EXPECT_FALSE(funcs_->lpIsTransferComplete(t));  // closed by the routine
}

TEST_F(TransferTest, TheDeviceModelMayCallTheBusFromItsCallbacks) {
  // The bus holds no lock while the model runs: these calls would deadlock otherwise.
  std::atomic<int> hooked{0};
  host::usb::DeviceId id = id_;
  fn_->SetHook([&, id](BYTE) {
    EXPECT_EQ(host::usb::GetPhase(id), host::usb::Phase::kAttached);
    host::usb::Trace(id);
    host::usb::Ready(id, kBulkIn);
    ++hooked;
  });
  BYTE byte = 1;
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, 1, &byte, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  EXPECT_GE(hooked.load(), 1);
  fn_->SetHook(nullptr);
}

}  // namespace
}  // namespace usbdtest
