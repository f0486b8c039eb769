// Injected faults, the trace, and the platform's counters across a device's life.
#include "usbd_fixture.h"

namespace usbdtest {
namespace {

using host::usb::Fault;
using host::usb::Phase;

class FaultTest : public UsbdTest {
 protected:
  void SetUp() override {
    UsbdTest::SetUp();
    Install();
    PlugAndAttach();
  }
  void TearDown() override {
    if (host::usb::GetPhase(id_) != Phase::kGone) UnplugAndWait(id_);
    UsbdTest::TearDown();
  }
  struct Result {
    bool issued;
    DWORD error;  // last error when refused
    DWORD bytes;
    DWORD status;
  };
  // A synchronous bulk OUT of `length` bytes.
  Result Out(DWORD length) {
    std::vector<BYTE> data(length, 0x33);
    SetLastError(0);
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, length, data.data(), 0);
    if (!t) return {false, GetLastError(), 0, 0};
    Result r{true, 0, 0, 0};
    EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &r.bytes, &r.status));
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    return r;
  }
};

TEST_F(FaultTest, StallAppliesToTheTransfersInItsWindow) {
  Fault f;
  f.kind = Fault::kStall;
  f.endpoint = kBulkOut;
  f.skip = 1;
  f.count = 2;
  host::usb::InjectFault(id_, f);
  const DWORD expected[] = {USB_NO_ERROR, USB_STALL_ERROR, USB_STALL_ERROR, USB_NO_ERROR};
  for (DWORD status : expected) {
    Result r = Out(8);
    ASSERT_TRUE(r.issued);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.bytes, status == USB_NO_ERROR ? 8u : 0u);
  }
  EXPECT_EQ(fn_->OutData(kBulkOut).size(), 16u);  // stalled transfers never reached the device
  BOOL halted = FALSE;
  EXPECT_TRUE(funcs_->lpIsPipeHalted(out_, &halted));
  EXPECT_FALSE(halted);

  // Count 0: every following transfer; faults of other endpoints do not interfere.
  host::usb::ClearFaults(id_);
  f.skip = 0;
  f.count = 0;
  host::usb::InjectFault(id_, f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Out(1).status, USB_STALL_ERROR);
  EXPECT_TRUE(funcs_->lpIsPipeHalted(out_, &halted));
  EXPECT_TRUE(halted);
  host::usb::ClearFaults(id_);
  EXPECT_EQ(Out(1).status, USB_NO_ERROR);
}

TEST_F(FaultTest, StallOnTheDefaultPipe) {
  fn_->Answer(5, {});
  Fault f;
  f.kind = Fault::kStall;
  f.endpoint = 0;
  host::usb::InjectFault(id_, f);
  USB_DEVICE_REQUEST setup{0x40, 5, 0, 3, 0};
  for (DWORD status : {USB_STALL_ERROR, USB_NO_ERROR}) {
    USB_TRANSFER t = funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, &setup, nullptr, 0);
    ASSERT_NE(t, nullptr);
    DWORD bytes = 0, error = 0;
    EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(error, status);
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
  }
  EXPECT_EQ(fn_->Setups().size(), 1u);
}

TEST_F(FaultTest, RefusalReturnsNullWithTheGivenError) {
  Fault f;
  f.kind = Fault::kRefuse;
  f.endpoint = kBulkOut;
  f.refuse_error = ERROR_BUSY;
  host::usb::InjectFault(id_, f);
  Result r = Out(4);
  EXPECT_FALSE(r.issued);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_BUSY));
  EXPECT_TRUE(Out(4).issued);
  EXPECT_EQ(host::usb::Trace(id_).size(), 1u);
}

TEST_F(FaultTest, PartialAcceptanceCompletesAnOutTransferShort) {
  Fault f;
  f.kind = Fault::kPartial;
  f.endpoint = kBulkOut;
  f.partial_bytes = 5;
  host::usb::InjectFault(id_, f);
  Result r = Out(12);
  EXPECT_EQ(r.status, USB_NO_ERROR);
  EXPECT_EQ(r.bytes, 5u);
  EXPECT_EQ(fn_->OutData(kBulkOut).size(), 5u);
  EXPECT_EQ(Out(12).bytes, 12u);
  std::vector<host::usb::TraceEntry> trace = host::usb::Trace(id_);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].requested, 12u);
  EXPECT_EQ(trace[0].transferred, 5u);
}

TEST_F(FaultTest, AHeldTransferWaitsForReleaseOrCancellation) {
  Fault f;
  f.kind = Fault::kNoCompletion;
  f.endpoint = kBulkOut;
  f.count = 2;
  host::usb::InjectFault(id_, f);
  Signal s1, s2;
  BYTE a[2] = {0xA, 0xA}, b[2] = {0xB, 0xB};
  USB_TRANSFER t1 = funcs_->lpIssueBulkTransfer(out_, SignalRoutine, &s1, 0, 2, a, 0);
  USB_TRANSFER t2 = funcs_->lpIssueBulkTransfer(out_, SignalRoutine, &s2, 0, 2, b, 0);
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t2, nullptr);
  // Nothing reaches the device while the head is held; a transfer issued later waits behind it.
  EXPECT_FALSE(s1.Wait(100));
  EXPECT_EQ(fn_->Calls(kBulkOut), 0);
  ASSERT_TRUE(funcs_->lpCloseTransfer(t1));  // cancelled; the next one is still held
  EXPECT_FALSE(s2.Wait(50));
  host::usb::ReleaseHeld(id_, kBulkOut);
  ASSERT_TRUE(s2.Wait(kWait));
  DWORD bytes = 0, error = 0;
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t2, &bytes, &error));
  EXPECT_EQ(error, USB_NO_ERROR);
  EXPECT_TRUE(funcs_->lpCloseTransfer(t2));
  EXPECT_EQ(fn_->OutData(kBulkOut), (std::vector<BYTE>{0xB, 0xB}));
  EXPECT_EQ(s1.calls.load(), 0);
}

TEST_F(FaultTest, AHeldTransferEndsWithTheRemoval) {
  Fault f;
  f.kind = Fault::kNoCompletion;
  f.endpoint = kBulkOut;
  host::usb::InjectFault(id_, f);
  Signal s;
  BYTE data[3] = {1, 2, 3};
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, SignalRoutine, &s, 0, 3, data, 0);
  ASSERT_NE(t, nullptr);
  host::usb::Unplug(id_);
  ASSERT_TRUE(s.Wait(kWait));
  DWORD bytes = 1, error = 0;
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(error, USB_DEVICE_NOT_RESPONDING_ERROR);
  EXPECT_TRUE(funcs_->lpCloseTransfer(t));
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, kWait));
  EXPECT_EQ(fn_->Calls(kBulkOut), 0);
}

TEST_F(FaultTest, RemovalAtTheNthTransferOfAnEndpoint) {
  Fault f;
  f.kind = Fault::kRemoveAt;
  f.endpoint = kBulkOut;
  f.skip = 2;
  host::usb::InjectFault(id_, f);
  EXPECT_EQ(Out(4).status, USB_NO_ERROR);
  EXPECT_EQ(Out(4).status, USB_NO_ERROR);
  Result third = Out(4);
  EXPECT_TRUE(third.issued);
  EXPECT_EQ(third.status, USB_DEVICE_NOT_RESPONDING_ERROR);
  EXPECT_NE(host::usb::GetPhase(id_), Phase::kAttached);
  Result fourth = Out(4);
  EXPECT_FALSE(fourth.issued);
  EXPECT_EQ(fourth.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  ASSERT_TRUE(usbclient::WaitRemovalNotified(device_, kWait));
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, kWait));
}

TEST_F(FaultTest, TheTraceRecordsEveryTransferInIssueOrder) {
  fn_->Answer(5, {});
  host::usb::ClearTrace(id_);
  const ULONGLONG start = host::Now();
  BYTE record[3] = {0x10, 0x20, 0x30};
  USB_DEVICE_REQUEST setup{0x40, 5, 0, 3, 3};
  USB_TRANSFER v = funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, &setup, record, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(funcs_->lpCloseTransfer(v));
  EXPECT_EQ(Out(2).status, USB_NO_ERROR);
  Signal s;
  BYTE buf[4] = {};
  USB_TRANSFER in = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &s,
                                                USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, sizeof(buf), buf, 0);
  ASSERT_NE(in, nullptr);
  Sleep(50);  // platform time passes between the issue and the data
  fn_->PushIn(kBulkIn, {0xEE});
  host::usb::Ready(id_, kBulkIn);
  ASSERT_TRUE(s.Wait(kWait));
  EXPECT_TRUE(funcs_->lpCloseTransfer(in));
  const ULONGLONG end = host::Now();

  std::vector<host::usb::TraceEntry> trace = host::usb::Trace(id_);
  ASSERT_EQ(trace.size(), 3u);
  const host::usb::TraceEntry& c = trace[0];
  EXPECT_EQ(c.kind, host::usb::Kind::kControl);
  EXPECT_EQ(c.endpoint, 0);
  EXPECT_FALSE(c.in);
  EXPECT_EQ(c.setup.bmRequestType, 0x40);
  EXPECT_EQ(c.setup.bRequest, 5);
  EXPECT_EQ(c.setup.wIndex, 3);
  EXPECT_EQ(c.setup.wLength, 3);
  EXPECT_EQ(c.requested, 3u);
  EXPECT_EQ(c.transferred, 3u);
  EXPECT_EQ(c.data, (std::vector<BYTE>{0x10, 0x20, 0x30}));
  EXPECT_TRUE(c.completed);
  EXPECT_FALSE(c.async);
  const host::usb::TraceEntry& o = trace[1];
  EXPECT_EQ(o.kind, host::usb::Kind::kBulk);
  EXPECT_EQ(o.endpoint, kBulkOut);
  EXPECT_EQ(o.flags, 0u);
  EXPECT_EQ(o.data, (std::vector<BYTE>{0x33, 0x33}));
  const host::usb::TraceEntry& i = trace[2];
  EXPECT_TRUE(i.in);
  EXPECT_TRUE(i.async);
  EXPECT_EQ(i.flags, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK);
  EXPECT_EQ(i.requested, 4u);
  EXPECT_EQ(i.transferred, 1u);
  EXPECT_EQ(i.status, USB_NO_ERROR);
  EXPECT_EQ(i.data, std::vector<BYTE>{0xEE});
  for (const auto& e : trace) {
    EXPECT_GE(e.issued_ms, start);
    EXPECT_LE(e.completed_ms, end);
    EXPECT_LE(e.issued_ms, e.completed_ms);
  }
  EXPECT_GE(i.completed_ms - i.issued_ms, 50u);
  host::usb::ClearTrace(id_);
  EXPECT_TRUE(host::usb::Trace(id_).empty());
}

TEST_F(FaultTest, CountersReturnToTheBaselineAfterRemoval) {
  // A busy device: transfers of every kind, one left pending and closed only after the removal.
  static std::atomic<int> routines{0};
  routines = 0;
  auto count = [](LPVOID) -> DWORD {
    ++routines;
    return 0;
  };
  BYTE buf[8];
  USB_TRANSFER pending = funcs_->lpIssueBulkTransfer(in_, count, nullptr, USB_IN_TRANSFER, 8, buf, 0);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(Out(8).status, USB_NO_ERROR);
  fn_->Answer(1, {});
  USB_DEVICE_REQUEST setup{0x40, 1, 0, 0, 0};
  USB_TRANSFER v = funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, &setup, nullptr, 0);
  EXPECT_TRUE(funcs_->lpCloseTransfer(v));
  EXPECT_GT(host::GetCounters().modules, baseline_.modules);
  UnplugAndWait(id_);
  EXPECT_EQ(routines.load(), 1);  // ran before the removal finished
  EXPECT_TRUE(WaitForBaseline(kWait)) << host::ToString(host::GetCounters());
  EXPECT_TRUE(funcs_->lpCloseTransfer(pending));
}

}  // namespace
}  // namespace usbdtest
