// Injected faults, the trace, and the platform's counters across a device's life.
#include "usbd_fixture.h"

namespace usbdtest {
namespace {

using host::usb::Fault;
using host::usb::Phase;

// Every test here starts with the client installed and one device attached, so the fixture's id_,
// funcs_, device_ and the pipes out_, in_ and intr_ can be used from its first statement. A fault
// is aimed at an endpoint of that device and takes effect on transfers issued after InjectFault.
class FaultTest : public UsbdTest {
 protected:
  // Install has to come before the plug: a device that finds no registered client is left
  // unclaimed, and there would be no client handles to test with.
  void SetUp() override {
    UsbdTest::SetUp();
    Install();
    PlugAndAttach();
  }
  // Some tests remove the device themselves, so it is unplugged here only when it is not gone yet.
  // This precedes the base TearDown because the fixture compares the platform's counters with its
  // baseline, and an attached device still counts.
  void TearDown() override {
    if (host::usb::GetPhase(id_) != Phase::kGone) UnplugAndWait(id_);
    UsbdTest::TearDown();
  }
  // Check issued first. When it is false only error carries information and the zeros in bytes and
  // status mean nothing; when it is true error is not filled in.
  struct Result {
    bool issued;
    DWORD error;  // last error when refused
    DWORD bytes;
    DWORD status;
  };
  // A synchronous bulk OUT of `length` bytes.
  Result Out(DWORD length) {
    std::vector<BYTE> data(length, 0x33);
    // Cleared first so that an error read after a refusal was set by this call and not left over
    // from an earlier one.
    SetLastError(0);
    // Without a completion routine the transfer is synchronous, so the local buffer outlives it.
    // The fill byte 0x33 is what the trace test later looks for.
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, length, data.data(), 0);
    if (!t) return {false, GetLastError(), 0, 0};
    const std::pair<DWORD, DWORD> done = Finish(t);
    return {true, 0, done.first, done.second};
  }
  // USB status of a synchronous request without data stage on the default pipe.
  DWORD Request(const USB_DEVICE_REQUEST& setup) {
    USB_TRANSFER t = funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, &setup, nullptr, 0);
    EXPECT_NE(t, nullptr);
    // 0xDEAD stands for a request that was not even issued; it matches none of the statuses the
    // tests expect, so the caller's comparison fails as well.
    return t ? Finish(t).second : 0xDEAD;
  }
  DWORD ClearHalt(WORD ep) {
    // The endpoint address travels in wIndex with its direction bit, so an IN endpoint is named
    // with 0x80 set. The data length is 0, which is why Request can pass a null buffer.
    return Request({USB_REQUEST_FOR_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, ep, 0});
  }
};

// With skip 1 and count 2 the first transfer passes, the second and third stall, and the fourth is
// past the window and passes again.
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
    // The reset belongs to the sequence: a stall halts the pipe, and without clearing it the
    // fourth transfer would stall on the halt although the fault's window is over.
    if (status != USB_NO_ERROR) {
      EXPECT_TRUE(funcs_->lpResetPipe(out_));
    }
  }
  EXPECT_EQ(fn_->OutData(kBulkOut).size(), 16u);  // stalled transfers never reached the device
  // Starts as TRUE so that the check below holds only if the call really wrote FALSE.
  BOOL halted = TRUE;
  EXPECT_TRUE(funcs_->lpIsPipeHalted(out_, &halted));
  EXPECT_FALSE(halted);

  // Count 0: every following one; faults of other endpoints do not interfere.
  host::usb::ClearFaults(id_);
  f.skip = 0;
  f.count = 0;
  host::usb::InjectFault(id_, f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Out(1).status, USB_STALL_ERROR);
    EXPECT_TRUE(funcs_->lpResetPipe(out_));
  }
  host::usb::ClearFaults(id_);
  // The last round of the loop reset the pipe, so once the fault is gone neither a halt nor a
  // fault is left to stall this transfer.
  EXPECT_EQ(Out(1).status, USB_NO_ERROR);
}

// On USB a halt stays until the host clears it: the endpoint's later transfers stall without
// reaching the device, whoever stalled first, until ResetPipe or CLEAR_FEATURE(ENDPOINT_HALT).
struct HaltCase {
  // Used as the suffix of the test's name, so it must be unique among the cases and made of
  // letters, digits or underscores.
  const char* name;
  BYTE endpoint;
  bool device_stalls;  // the model answers the stall (else an injected fault)
  bool clear_request;  // cleared with the standard request (else ResetPipe)
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages;
// without it the raw bytes of the struct would be shown.
void PrintTo(const HaltCase& c, std::ostream* os) {
  *os << c.name;
}
class HaltTest : public FaultTest, public testing::WithParamInterface<HaltCase> {
 protected:
  // Any address other than the two bulk ones maps to the interrupt pipe, so callers must pass one
  // of the fixture's three endpoints.
  USB_PIPE PipeOf(BYTE ep) { return ep == kBulkOut ? out_ : ep == kBulkIn ? in_ : intr_; }
  // One synchronous transfer of 2 bytes on the endpoint; IN ones find a packet waiting.
  DWORD Transfer(BYTE ep) {
    // Bit 7 of an endpoint address gives the direction: set for IN, clear for OUT.
    const bool in = (ep & 0x80) != 0;
    // The packet is queued before the read is issued, because a synchronous read with nothing to
    // fetch would block the test thread.
    if (in) fn_->PushIn(ep, {0x12, 0x34});
    BYTE data[2] = {0x56, 0x78};
    USB_TRANSFER t =
        funcs_->lpIssueBulkTransfer(PipeOf(ep), nullptr, nullptr, in ? USB_IN_TRANSFER : 0, 2, data, 0);
    EXPECT_NE(t, nullptr);
    return t ? Finish(t).second : 0xDEAD;
  }
  bool Halted(BYTE ep) {
    BOOL halted = FALSE;
    EXPECT_TRUE(funcs_->lpIsPipeHalted(PipeOf(ep), &halted));
    return halted != FALSE;
  }
};

// The sequence is one stall from either source, two more transfers that must fail on the halt
// alone, one of the two ways of clearing it, and a transfer that works again.
TEST_P(HaltTest, AHaltSticksUntilTheHostClearsIt) {
  const HaltCase c = GetParam();
  if (c.device_stalls) {
    fn_->StallNext(c.endpoint);
  } else {
    // A fault with skip and count left at their defaults hits one transfer only. The stalls after
    // the first therefore come from the halt and not from the fault.
    Fault f;
    f.kind = Fault::kStall;
    f.endpoint = c.endpoint;
    host::usb::InjectFault(id_, f);
  }
  EXPECT_EQ(Transfer(c.endpoint), USB_STALL_ERROR);
  EXPECT_TRUE(Halted(c.endpoint));
  // Taken after the first stall, since whether that transfer reached the model depends on who
  // stalled it. Later checks compare with this value and so hold for both kinds of case.
  const int calls = fn_->Calls(c.endpoint);
  // Synchronous and asynchronous alike; the routine of a stalled transfer runs as usual.
  EXPECT_EQ(Transfer(c.endpoint), USB_STALL_ERROR);
  Signal s;
  BYTE data[2] = {};
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(PipeOf(c.endpoint), SignalRoutine, &s,
                                               (c.endpoint & 0x80) ? USB_IN_TRANSFER : 0, 2, data, 0);
  ASSERT_NE(t, nullptr);
  // An assertion that ends the test, because the statements below read the result of a transfer
  // that must have completed.
  ASSERT_TRUE(s.Wait(kWait));
  EXPECT_EQ(Finish(t).second, USB_STALL_ERROR);
  EXPECT_EQ(fn_->Calls(c.endpoint), calls);  // none reached the device
  EXPECT_TRUE(Halted(c.endpoint));

  const size_t setups = fn_->Setups().size();
  if (c.clear_request) {
    EXPECT_EQ(ClearHalt(c.endpoint), USB_NO_ERROR);
    EXPECT_EQ(fn_->Setups().size(), setups);  // the bus answers it; the model never sees it
  } else {
    EXPECT_TRUE(funcs_->lpResetPipe(PipeOf(c.endpoint)));
  }
  EXPECT_FALSE(Halted(c.endpoint));
  EXPECT_EQ(Transfer(c.endpoint), USB_NO_ERROR);
  // Exactly one more call than before: the two transfers refused by the halt were not queued up
  // and replayed after the clearing.
  EXPECT_EQ(fn_->Calls(c.endpoint), calls + 1);
  // Other endpoints never halted.
  for (BYTE other : {kBulkOut, kBulkIn, kIntrIn})
    if (other != c.endpoint) {
      EXPECT_FALSE(Halted(other));
    }
}

// Each endpoint appears twice, once with an injected stall and once with one from the model, and
// once with each way of clearing. The pairing differs between endpoints, so both sources are
// combined with both ways across the six cases.
INSTANTIATE_TEST_SUITE_P(Endpoints, HaltTest,
                         testing::Values(HaltCase{"InjectedOutReset", kBulkOut, false, false},
                                         HaltCase{"DeviceOutRequest", kBulkOut, true, true},
                                         HaltCase{"InjectedInRequest", kBulkIn, false, true},
                                         HaltCase{"DeviceInReset", kBulkIn, true, false},
                                         HaltCase{"DeviceInterruptRequest", kIntrIn, true, true},
                                         HaltCase{"InjectedInterruptReset", kIntrIn, false, false}),
                         [](const testing::TestParamInfo<HaltCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FaultTest, AClearHaltRequestForAnEndpointTheDeviceLacksStalls) {
  // 0x05 and 0x85 are the two directions of an absent endpoint number. 0x0181 has a non-zero high
  // byte, so code that cut wIndex down to a byte would wrongly take it for 0x81.
  for (WORD ep : {WORD{0x05}, WORD{0x85}, WORD{0x0181}}) {
    SCOPED_TRACE(ep);
    EXPECT_EQ(ClearHalt(ep), USB_STALL_ERROR);
  }
  EXPECT_TRUE(fn_->Setups().empty());
  // That stall is the default pipe's, which does not stick.
  fn_->Answer(5, {});
  // Succeeds straight after three stalls with no reset in between, which shows that control
  // requests are not blocked by an earlier stall.
  EXPECT_EQ(Request({0x40, 5, 0, 3, 0}), USB_NO_ERROR);
}

TEST_F(FaultTest, StallOnTheDefaultPipe) {
  fn_->Answer(5, {});
  Fault f;
  f.kind = Fault::kStall;
  // Endpoint 0 is the default pipe, so the fault hits control requests and leaves the bulk and
  // interrupt pipes alone.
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
  // Two requests were issued but the model saw one: the injected stall answered the first before
  // it got there.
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
  // The fault covered one transfer, so the next attempt is accepted; a client may simply retry
  // after such an error.
  EXPECT_TRUE(Out(4).issued);
  // Of the two attempts only the accepted one is in the trace. A refused transfer leaves no entry,
  // so trace indexes count issued transfers.
  EXPECT_EQ(host::usb::Trace(id_).size(), 1u);
}

// A fault armed before the device arrives reaches the very first transfers of its attach, which
// may all be over before a test could inject one after the plug.
TEST_F(FaultTest, AnArrivalFaultReachesTheAttachsOwnTransfers) {
  std::atomic<DWORD> status{0xDEAD};
  usbclient::Config config;
  config.on_attach = [&](USB_HANDLE h, LPCUSB_FUNCS funcs) {
    USB_DEVICE_REQUEST setup{0x40, 5, 0, 0, 0};
    USB_TRANSFER t = funcs->lpIssueVendorTransfer(h, nullptr, nullptr, 0, &setup, nullptr, 0);
    DWORD bytes = 0, error = 0;
    if (t && funcs->lpGetTransferStatus(t, &bytes, &error)) status = error;
    if (t) funcs->lpCloseTransfer(t);
  };
  UnplugAndWait(id_);
  fn_ = std::make_shared<FakeFunction>();
  fn_->Answer(5, {});
  Fault stall;
  stall.kind = Fault::kStall;
  stall.endpoint = 0;
  host::usb::InjectArrivalFault(stall);
  Install(config);
  // Each arrival gets a fresh copy; once cleared, the next one starts without.
  for (DWORD expected : {USB_STALL_ERROR, USB_STALL_ERROR, USB_NO_ERROR}) {
    if (expected == USB_NO_ERROR) host::usb::ClearArrivalFaults();
    status = 0xDEAD;
    PlugAndAttach();
    EXPECT_EQ(status.load(), expected);
    if (expected != USB_NO_ERROR) UnplugAndWait(id_);
  }
}

TEST_F(FaultTest, PartialAcceptanceCompletesAnOutTransferShort) {
  Fault f;
  f.kind = Fault::kPartial;
  f.endpoint = kBulkOut;
  f.partial_bytes = 5;
  host::usb::InjectFault(id_, f);
  Result r = Out(12);
  // A short OUT transfer still reports success. Only the byte count, 5 of 12 here, tells the
  // client that data was left over.
  EXPECT_EQ(r.status, USB_NO_ERROR);
  EXPECT_EQ(r.bytes, 5u);
  EXPECT_EQ(fn_->OutData(kBulkOut).size(), 5u);
  EXPECT_EQ(Out(12).bytes, 12u);
  std::vector<host::usb::TraceEntry> trace = host::usb::Trace(id_);
  ASSERT_EQ(trace.size(), 2u);
  // The trace keeps the length asked for apart from the length moved, so a partial transfer can be
  // recognised afterwards.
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
  // The two buffers hold different bytes so that the data arriving at the device shows which
  // transfer was delivered. They must stay alive until their transfers are closed.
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
  // Only the second buffer arrived: closing the first transfer dropped its data, and its routine
  // never ran either.
  EXPECT_EQ(fn_->OutData(kBulkOut), (std::vector<BYTE>{0xB, 0xB}));
  EXPECT_EQ(s1.calls.load(), 0);
}

// The test completes held transfers itself, oldest first, with the status and count it chooses;
// the device never sees them.
TEST_F(FaultTest, TheTestCompletesAHeldTransfer) {
  Fault f;
  f.kind = Fault::kNoCompletion;
  f.endpoint = kBulkIn;
  f.count = 2;
  host::usb::InjectFault(id_, f);
  // With no held transfer there is nothing to complete, so the call returns false; the armed fault
  // alone is not enough.
  EXPECT_FALSE(host::usb::CompleteHeld(id_, kBulkIn, USB_NO_ERROR, 1)) << "nothing is held yet";
  Signal s1, s2;
  BYTE first[8] = {}, second[8] = {};
  USB_TRANSFER t1 = funcs_->lpIssueBulkTransfer(
      in_, SignalRoutine, &s1, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, sizeof(first), first, 0);
  USB_TRANSFER t2 = funcs_->lpIssueBulkTransfer(
      in_, SignalRoutine, &s2, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, sizeof(second), second, 0);
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t2, nullptr);
  // Both transfers must be held before the first is completed, otherwise the order that the test
  // relies on would not be settled.
  ASSERT_TRUE(host::usb::WaitHeld(id_, kBulkIn, 2, kWait));
  // At most the transfer's length, zero-filled past the data given.
  ASSERT_TRUE(host::usb::CompleteHeld(id_, kBulkIn, USB_NO_ERROR, 100, {0x41, 0x42}));
  ASSERT_TRUE(s1.Wait(kWait));
  // One CompleteHeld finishes one transfer, so the second stays held although it was issued before
  // the call.
  EXPECT_FALSE(s2.Wait(50));
  DWORD bytes = 0, error = 1;
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t1, &bytes, &error));
  // The count of 100 is cut to the 8 bytes of the buffer.
  EXPECT_EQ(bytes, sizeof(first));
  EXPECT_EQ(error, USB_NO_ERROR);
  EXPECT_EQ(std::vector<BYTE>(first, first + 3), (std::vector<BYTE>{0x41, 0x42, 0}));
  // A chosen stall halts the endpoint like the device's own.
  ASSERT_TRUE(host::usb::CompleteHeld(id_, kBulkIn, USB_STALL_ERROR, 3, {1, 2, 3}));
  ASSERT_TRUE(s2.Wait(kWait));
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t2, &bytes, &error));
  // The chosen byte count is reported along with the error, so a failed transfer may still have
  // moved data.
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(error, USB_STALL_ERROR);
  BOOL halted = FALSE;
  EXPECT_TRUE(funcs_->lpIsPipeHalted(in_, &halted));
  EXPECT_TRUE(halted);
  EXPECT_TRUE(funcs_->lpCloseTransfer(t1));
  EXPECT_TRUE(funcs_->lpCloseTransfer(t2));
  EXPECT_EQ(fn_->Calls(kBulkIn), 0);
  EXPECT_FALSE(host::usb::CompleteHeld(id_, kBulkIn, USB_NO_ERROR, 1));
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
  // Both start with values other than the expected ones, so the checks show that the status call
  // filled them in.
  DWORD bytes = 1, error = 0;
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(error, USB_DEVICE_NOT_RESPONDING_ERROR);
  EXPECT_TRUE(funcs_->lpCloseTransfer(t));
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, kWait));
  EXPECT_EQ(fn_->Calls(kBulkOut), 0);
}

// A device model learns through the bus that its control transfers have ended, their status
// stage over, before it drops off the bus: held, released and answered, or cancelled.
TEST_F(FaultTest, AModelWaitsUntilItsControlTransfersHaveEnded) {
  EXPECT_TRUE(host::usb::WaitControlDone(id_, 0)) << "nothing issued yet";
  Fault f;
  f.kind = Fault::kNoCompletion;
  f.endpoint = 0;
  f.count = 2;
  host::usb::InjectFault(id_, f);
  const USB_DEVICE_REQUEST setup{0x40, 5, 0, 3, 0};
  Signal answered, cancelled, bulk_routine;
  USB_TRANSFER t1 = funcs_->lpIssueVendorTransfer(device_, SignalRoutine, &answered, 0, &setup, nullptr, 0);
  ASSERT_NE(t1, nullptr);
  ASSERT_TRUE(host::usb::WaitHeld(id_, 0, 1, kWait));
  EXPECT_FALSE(host::usb::WaitControlDone(id_, 50));
  host::usb::ReleaseHeld(id_, 0);
  ASSERT_TRUE(host::usb::WaitControlDone(id_, kWait));
  EXPECT_TRUE(funcs_->lpIsTransferComplete(t1)) << "done means completed, not merely offered";
  ASSERT_TRUE(answered.Wait(kWait));
  EXPECT_TRUE(funcs_->lpCloseTransfer(t1));

  USB_TRANSFER t2 = funcs_->lpIssueVendorTransfer(device_, SignalRoutine, &cancelled, 0, &setup, nullptr, 0);
  ASSERT_NE(t2, nullptr);
  ASSERT_TRUE(host::usb::WaitHeld(id_, 0, 1, kWait));
  EXPECT_FALSE(host::usb::WaitControlDone(id_, 0));
  // A bulk transfer under way is not a control transfer.
  f.endpoint = kBulkOut;
  f.count = 1;
  host::usb::InjectFault(id_, f);
  BYTE data[2] = {1, 2};
  USB_TRANSFER bulk = funcs_->lpIssueBulkTransfer(out_, SignalRoutine, &bulk_routine, 0, 2, data, 0);
  ASSERT_NE(bulk, nullptr);
  ASSERT_TRUE(funcs_->lpCloseTransfer(t2));
  EXPECT_TRUE(host::usb::WaitControlDone(id_, kWait));
  EXPECT_TRUE(funcs_->lpCloseTransfer(bulk));

  UnplugAndWait(id_);
  EXPECT_TRUE(host::usb::WaitControlDone(id_, 0)) << "a gone device has nothing under way";
  EXPECT_EQ(fn_->Calls(0), 1);
}

TEST_F(FaultTest, RemovalAtTheNthTransferOfAnEndpoint) {
  Fault f;
  f.kind = Fault::kRemoveAt;
  f.endpoint = kBulkOut;
  // Skip 2 lets the first two transfers through and removes the device at the third.
  f.skip = 2;
  host::usb::InjectFault(id_, f);
  EXPECT_EQ(Out(4).status, USB_NO_ERROR);
  EXPECT_EQ(Out(4).status, USB_NO_ERROR);
  Result third = Out(4);
  EXPECT_TRUE(third.issued);
  // The third transfer was accepted and then ended by the removal, so it has a handle and a USB
  // status. The fourth comes too late and is refused at issue, with a last error instead.
  EXPECT_EQ(third.status, USB_DEVICE_NOT_RESPONDING_ERROR);
  // The removal runs on its own, so the phase may already have moved past removing; only attached
  // is ruled out.
  EXPECT_NE(host::usb::GetPhase(id_), Phase::kAttached);
  Result fourth = Out(4);
  EXPECT_FALSE(fourth.issued);
  EXPECT_EQ(fourth.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  ASSERT_TRUE(usbclient::WaitRemovalNotified(device_, kWait));
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, kWait));
}

TEST_F(FaultTest, TheTraceRecordsEveryTransferInIssueOrder) {
  fn_->Answer(5, {});
  // Starts from an empty trace so that the indexes below refer to this test's three transfers.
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
  // The packet is queued first, then Ready has the bus ask the waiting read's endpoint again.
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
  // One byte arrived for a four-byte read. USB_SHORT_TRANSFER_OK was given, so this counts as
  // success.
  EXPECT_EQ(i.transferred, 1u);
  EXPECT_EQ(i.status, USB_NO_ERROR);
  EXPECT_EQ(i.data, std::vector<BYTE>{0xEE});
  for (const auto& e : trace) {
    EXPECT_GE(e.issued_ms, start);
    EXPECT_LE(e.completed_ms, end);
    EXPECT_LE(e.issued_ms, e.completed_ms);
  }
  // Trace times and Sleep use the same platform clock, so the 50 ms spent waiting must show up
  // between issue and completion.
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
  // No packet is ever queued for this read, so it is still pending when the device is unplugged.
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
  // What the client still holds of a gone device is still counted until it lets go.
  host::Counters held = baseline_;
  // The three pipes are out_, in_ and intr_, and the one transfer is the pending read; the others
  // were closed after use. The module and the device itself are no longer counted.
  held.usb_pipes += 3;
  held.usb_transfers += 1;
  // Comparing the text forms makes a failure show every counter by value instead of only reporting
  // a difference.
  EXPECT_EQ(host::ToString(host::GetCounters()), host::ToString(held));
  EXPECT_TRUE(funcs_->lpCloseTransfer(pending));
  ClosePipes();
  EXPECT_TRUE(WaitForBaseline(kWait)) << host::ToString(host::GetCounters());
}

// The fixture's baseline check sees a client that leaks any of what the bus lends it.
TEST_F(FaultTest, TheCountersSeeDevicesPipesTransfersAndRegistrations) {
  Signal s;
  host::Counters expected = baseline_;
  expected.handles += 1;  // the signal's event
  expected.modules += 1;  // the client module, while it has the device
  expected.usb_devices += 1;
  expected.usb_pipes += 3;
  expected.usb_notifications += 1;  // the test client registers one during its attach
  EXPECT_EQ(host::ToString(host::GetCounters()), host::ToString(expected));

  // A second pipe on an endpoint that is already open is counted separately, since the client has
  // to close each handle.
  USB_PIPE extra = OpenEp(kBulkOut);
  ASSERT_NE(extra, nullptr);
  ++expected.usb_pipes;
  BYTE byte = 0;
  USB_TRANSFER done = funcs_->lpIssueBulkTransfer(extra, nullptr, nullptr, 0, 1, &byte, 0);
  ASSERT_NE(done, nullptr);
  USB_TRANSFER unfinished = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &s, USB_IN_TRANSFER, 1, &byte, 0);
  ASSERT_NE(unfinished, nullptr);
  expected.usb_transfers += 2;  // finished or not, a transfer is the client's until it closes it
  auto notify = [](LPVOID, DWORD, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) -> BOOL { return TRUE; };
  // The routine and the context passed here are given again to unregister it, so both must stay
  // the same until then.
  ASSERT_TRUE(funcs_->lpRegisterNotificationRoutine(device_, notify, &s));
  ++expected.usb_notifications;
  EXPECT_EQ(host::ToString(host::GetCounters()), host::ToString(expected));
  EXPECT_FALSE(host::GetCounters() == baseline_);

  // Transfers are closed before the pipe they were issued on, and afterwards the counters must be
  // back at the values from before the extra pipe.
  EXPECT_TRUE(funcs_->lpCloseTransfer(done));
  EXPECT_TRUE(funcs_->lpCloseTransfer(unfinished));
  EXPECT_TRUE(funcs_->lpClosePipe(extra));
  EXPECT_TRUE(funcs_->lpUnRegisterNotificationRoutine(device_, notify, &s));
  expected.usb_transfers -= 2;
  expected.usb_pipes -= 1;
  expected.usb_notifications -= 1;
  EXPECT_EQ(host::ToString(host::GetCounters()), host::ToString(expected));
}

}  // namespace
}  // namespace usbdtest
