// Device commands on the wire, the hold request, and the outcomes of bulk writes.
#include <algorithm>
#include <thread>

#include "harness.h"

namespace lyntest {
namespace {

using host::usb::Fault;
using host::usb::Kind;
using host::usb::TraceEntry;

std::vector<TraceEntry> Controls(host::usb::DeviceId id) {
  std::vector<TraceEntry> out;
  for (const auto& e : host::usb::Trace(id)) {
    if (e.kind == Kind::kControl) out.push_back(e);
  }
  return out;
}

std::vector<TraceEntry> BulkOuts(host::usb::DeviceId id) {
  std::vector<TraceEntry> out;
  for (const auto& e : host::usb::Trace(id)) {
    if (e.kind == Kind::kBulk && !e.in) out.push_back(e);
  }
  return out;
}

class TransferTest : public LynusbTest {
 protected:
  void SetUp() override {
    LynusbTest::SetUp();
    if (HasFatalFailure()) return;
    adapter_ = std::make_unique<sim::Adapter>(lynex::kLynex760);
    ASSERT_TRUE(adapter_->Plug(sim::Mode::kOperating));
    ASSERT_TRUE(adapter_->WaitOperating(20000));
    device_ = Bound();
    ASSERT_NE(device_, nullptr);
    id_ = adapter_->Device();
  }
  void TearDown() override {
    adapter_.reset();
    LynusbTest::TearDown();
  }
  std::unique_ptr<sim::Adapter> adapter_;
  UsbFps* device_ = nullptr;
  host::usb::DeviceId id_ = 0;
};

struct PacketCase {
  BYTE request, value, index, length;
  BYTE wireRequest;
  WORD wireValue, wireIndex, wireLength;
  BOOL taken;  // the adapter takes the command (it stalls what it does not know)
};
constexpr PacketCase kPacketCases[] = {
    {6, 0x89, 3, 0, 6, 0xFF89, 3, 0, TRUE}, {6, 0x7F, 3, 0, 6, 0x007F, 3, 0, FALSE},
    {5, 0, 3, 10, 5, 0, 3, 10, FALSE},      {7, 0, 3, 0, 7, 0, 3, 0, TRUE},
    {8, 0, 3, 0, 8, 0, 3, 0, TRUE},         {11, 0x51, 3, 0, 11, 0x51, 3, 0, TRUE},
    {4, 1, 0, 0, 4, 1, 0, 0, TRUE},         {0x51, 0x89, 0x90, 0, 0x80, 0xFF89, 0xFF90, 0, FALSE},
    {0x80, 1, 2, 0, 0x80, 1, 2, 0, FALSE},  {73, 2, 0, 0, 73, 2, 0, 0, FALSE},
};
class SetupPacketTest : public TransferTest, public ::testing::WithParamInterface<PacketCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, SetupPacketTest, ::testing::ValuesIn(kPacketCases), RowName());

TEST_P(SetupPacketTest, GoesOutSignExtendedWithTheRenamedRequest) {
  const PacketCase c = GetParam();
  BYTE data[16] = {0x00, 0x60, 0x08, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00, 0x00};
  const size_t before = Controls(id_).size();
  EXPECT_EQ(LynUsb_Vender(device_, c.request, c.value, c.index, c.length, c.length ? data : nullptr),
            c.taken);
  auto controls = Controls(id_);
  ASSERT_EQ(controls.size(), before + 1);
  const TraceEntry& e = controls.back();
  EXPECT_EQ(e.setup.bmRequestType, 0x40);
  EXPECT_EQ(e.setup.bRequest, c.wireRequest);
  EXPECT_EQ(e.setup.wValue, c.wireValue);
  EXPECT_EQ(e.setup.wIndex, c.wireIndex);
  EXPECT_EQ(e.setup.wLength, c.wireLength);
  EXPECT_EQ(e.flags, USB_OUT_TRANSFER);
  EXPECT_EQ(e.data.size(), c.wireLength);
  if (c.length) {
    EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), data));
  }
}

// The hold request with value 0 or 1 is handled in the driver and never reaches the bus.
TEST_F(TransferTest, HoldRequestIsHandledLocally) {
  const size_t before = Controls(id_).size();
  EXPECT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldPause, 0, 0, nullptr));
  EXPECT_TRUE(ViewPort(device_).rx_hold);
  EXPECT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldResume, 0, 0, nullptr));
  EXPECT_FALSE(ViewPort(device_).rx_hold);
  EXPECT_EQ(Controls(id_).size(), before);
  // A port that was never set up is refused rather than written past.
  EXPECT_FALSE(LynUsb_Vender(device_, kCmdHold, kHoldPause, 15, 0, nullptr));
}

// A length byte from 0x80 on would go out as 0xFF80.. and the data stage would read far past the
// caller's buffer; a length without data has nothing to send. Neither reaches the bus.
TEST_F(TransferTest, UnsafeDataStagesAreRefused) {
  BYTE data[200] = {};
  const size_t before = Controls(id_).size();
  EXPECT_FALSE(LynUsb_Vender(device_, kCmdPortConfig, 0, 3, 0x80, data));
  EXPECT_FALSE(LynUsb_Vender(device_, kCmdPortConfig, 0, 3, 0xC8, data));
  EXPECT_FALSE(LynUsb_Vender(device_, kCmdPortConfig, 0, 3, 10, nullptr));
  EXPECT_FALSE(LynUsb_Vender(nullptr, kCmdOpen, 0x89, 3, 0, nullptr));
  EXPECT_EQ(Controls(id_).size(), before);
}

TEST_F(TransferTest, VenderReportsAStalledCommand) {
  Fault stall;
  stall.kind = Fault::kStall;
  stall.endpoint = 0;
  host::usb::InjectFault(id_, stall);
  EXPECT_FALSE(LynUsb_Vender(device_, kCmdClose, 0, 3, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(LynUsb_Vender(device_, kCmdClose, 0, 3, 0, nullptr));
}

// Requests from several threads at once share one completion event: each one must be waited
// for alone, or a completion would be taken for another request's.
TEST_F(TransferTest, ConcurrentRequestsAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  const size_t before = Controls(id_).size();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!LynUsb_Vender(device_, kCmdOpen2, 0, 3, 0, nullptr)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto controls = Controls(id_);
  ASSERT_EQ(controls.size(), before + kThreads * kEach);
  for (size_t i = before + 1; i < controls.size(); ++i) {
    EXPECT_GE(controls[i].issued_ms, controls[i - 1].completed_ms) << i;
  }
}

TEST_F(TransferTest, WriteSendsAtMost512BytesPerCall) {
  ComOpen(device_, 0, lynex::kDeviceKey);
  std::vector<BYTE> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  EXPECT_EQ(WriteUsb(device_, data.data(), 100, 0), 100u);
  EXPECT_EQ(WriteUsb(device_, data.data() + 100, 900, 0), 512u);
  auto outs = BulkOuts(id_);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].requested, 100u);
  EXPECT_EQ(outs[1].requested, 512u);
  EXPECT_TRUE(outs[0].async);
  ASSERT_TRUE(adapter_->WaitUntil([&] { return adapter_->BulkOutTotal() >= 612; }, 5000));
  auto seen = adapter_->BulkOut();
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 612, seen.begin()));
  // Nothing is sent for a closed port, an empty request or a missing buffer.
  EXPECT_EQ(WriteUsb(device_, nullptr, 10, 0), 0u);
  EXPECT_EQ(WriteUsb(device_, data.data(), 0, 0), 0u);
  ComClose(device_, 0);
  EXPECT_EQ(WriteUsb(device_, data.data(), 10, 0), 0u);
  EXPECT_EQ(BulkOuts(id_).size(), 2u);
}

struct WriteTimeoutCase {
  DWORD length;
  DWORD timeoutMs;
  const char16_t* message;
};
constexpr WriteTimeoutCase kWriteTimeoutCases[] = {
    {100, 10000, u"Bulk Error 1 len:0\n"},
    {1000, 5000, u"Bulk Error 2 len:0\n"},
};
class WriteTimeoutTest : public TransferTest, public ::testing::WithParamInterface<WriteTimeoutCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, WriteTimeoutTest, ::testing::ValuesIn(kWriteTimeoutCases), RowName());

// A write the adapter does not finish ends after its time-out; a time-out is not a failed
// write: it counts what got through (nothing here), prints nothing and raises EV_TXEMPTY.
TEST_P(WriteTimeoutTest, EndsAfterItsTimeOutWithThePartialCount) {
  const WriteTimeoutCase c = GetParam();
  host::SetClockSpeed(100.0);
  ComOpen(device_, 0, lynex::kDeviceKey);
  Set_MaskEvent(device_, 0, EV_TXEMPTY, TRUE);
  Fault hold;
  hold.kind = Fault::kNoCompletion;
  hold.endpoint = sim::kBulkOutEndpoint;
  host::usb::InjectFault(id_, hold);
  std::vector<BYTE> data(c.length, 0x55);
  const ULONGLONG start = host::Now();
  EXPECT_EQ(WriteUsb(device_, data.data(), c.length, 0), 0u);
  const ULONGLONG took = host::Now() - start;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_GE(took, c.timeoutMs);
  EXPECT_LT(took, c.timeoutMs + 3000);
  EXPECT_FALSE(Has(c.message));
  DWORD events = 0;
  EXPECT_TRUE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(events, EV_TXEMPTY);
  ComClose(device_, 0);
}

// A stalled write fails with the message of its length class and raises no EV_TXEMPTY; the next
// write goes through and does.
TEST_P(WriteTimeoutTest, StalledWriteFailsWithAMessage) {
  const WriteTimeoutCase c = GetParam();
  ComOpen(device_, 0, lynex::kDeviceKey);
  Set_MaskEvent(device_, 0, EV_TXEMPTY, TRUE);
  Fault stall;
  stall.kind = Fault::kStall;
  stall.endpoint = sim::kBulkOutEndpoint;
  host::usb::InjectFault(id_, stall);
  std::vector<BYTE> data(c.length, 0x55);
  EXPECT_EQ(WriteUsb(device_, data.data(), c.length, 0), 0u);
  EXPECT_TRUE(Has(c.message));
  EXPECT_EQ(ViewPort(device_).events & EV_TXEMPTY, 0u);
  // The stall halted the endpoint; the failed write leaves it cleared for the next one.
  BOOL halted = TRUE;
  ASSERT_TRUE(device_->UsbFuncs->lpIsPipeHalted(device_->BulkOutPipe, &halted));
  EXPECT_FALSE(halted);
  EXPECT_EQ(WriteUsb(device_, data.data(), c.length, 0), std::min<DWORD>(c.length, 512));
  DWORD events = 0;
  EXPECT_TRUE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(events, EV_TXEMPTY);
  ComClose(device_, 0);
}

// A write the bus refuses without giving a reason has not gone out: it fails, and no
// EV_TXEMPTY claims otherwise.
TEST_F(TransferTest, RefusalWithoutAReasonIsAFailedWrite) {
  ComOpen(device_, 0, lynex::kDeviceKey);
  Set_MaskEvent(device_, 0, EV_TXEMPTY, TRUE);
  Fault refuse;
  refuse.kind = Fault::kRefuse;
  refuse.endpoint = sim::kBulkOutEndpoint;
  refuse.refuse_error = 0;
  host::usb::InjectFault(id_, refuse);
  BYTE data[20] = {};
  EXPECT_EQ(WriteUsb(device_, data, sizeof(data), 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(Has(u"Bulk Error 1 len:0\n"));
  EXPECT_EQ(ViewPort(device_).events & EV_TXEMPTY, 0u);
  EXPECT_FALSE(ViewPort(device_).pending);
  ComClose(device_, 0);
}

// A write the adapter ends with an error after taking part of it fails, and its message counts
// what did get through. The test completes the held transfer itself, with the outcome it picks.
TEST_F(TransferTest, WriteEndedByAnErrorReportsTheBytesThatWentOut) {
  ComOpen(device_, 0, lynex::kDeviceKey);
  Set_MaskEvent(device_, 0, EV_TXEMPTY, TRUE);
  HeldWrite writer(device_, id_, 300);
  ASSERT_TRUE(writer.WaitHeld(20000)) << "the write never reached the bus";
  ASSERT_TRUE(host::usb::CompleteHeld(id_, sim::kBulkOutEndpoint, USB_DATA_TOGGLE_MISMATCH_ERROR, 120));
  ASSERT_TRUE(writer.Finish(20000, "WriteUsb after its transfer was completed"));
  EXPECT_EQ(writer.Sent(), 0u);
  EXPECT_TRUE(Has(u"Bulk Error 1 len:120\n"));
  EXPECT_EQ(ViewPort(device_).events & EV_TXEMPTY, 0u);
  ComClose(device_, 0);
}

// A partial acceptance is counted: the write reports what the adapter took.
TEST_F(TransferTest, PartialWriteReportsTheBytesTaken) {
  ComOpen(device_, 0, lynex::kDeviceKey);
  Fault partial;
  partial.kind = Fault::kPartial;
  partial.endpoint = sim::kBulkOutEndpoint;
  partial.partial_bytes = 7;
  host::usb::InjectFault(id_, partial);
  BYTE data[100] = {};
  EXPECT_EQ(WriteUsb(device_, data, sizeof(data), 0), 7u);
  ComClose(device_, 0);
}

// A command to an adapter that has gone reports failure; the record stays until the port closes.
TEST_F(TransferTest, VenderFailsOnceTheAdapterIsGone) {
  comfixture::Config config;
  config.close_on_detach = false;
  comfixture::Configure(config);
  ComOpen(device_, 0, lynex::kDeviceKey);
  adapter_->Unplug();
  ASSERT_TRUE(comfixture::WaitDetaches(1, 20000));
  EXPECT_FALSE(LynUsb_Vender(device_, kCmdClose, 0, 3, 0, nullptr));
  BYTE data[4] = {};
  EXPECT_EQ(WriteUsb(device_, data, sizeof(data), 0), 0u);
  ComClose(device_, 0);
  ASSERT_TRUE(adapter_->WaitGone(20000));
}

class RawTransferTest : public LynusbTest {};

// A write the adapter takes only part of and then never finishes: after the time-out the write
// counts what got through, so the serial driver sends only the rest again.
TEST_F(RawTransferTest, TimedOutWriteCountsThePartialTransfer) {
  host::SetClockSpeed(100.0);
  auto raw = std::make_shared<RawDevice>(10, true);
  host::usb::DeviceId id = PlugRaw(raw, AdapterSpec(lynex::kLynex760));
  UsbFps* device = Bound();
  ASSERT_NE(device, nullptr);
  ComOpen(device, 0, lynex::kDeviceKey);
  Set_MaskEvent(device, 0, EV_TXEMPTY, TRUE);
  BYTE data[100] = {};
  const ULONGLONG start = host::Now();
  EXPECT_EQ(WriteUsb(device, data, sizeof(data), 0), 10u);
  EXPECT_GE(host::Now() - start, 10000u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_FALSE(Has(u"Bulk Error 1 len:10\n"));
  DWORD events = 0;
  EXPECT_TRUE(WaitComPortEvent(device, 0, &events));
  EXPECT_EQ(events, EV_TXEMPTY);
  ComClose(device, 0);
  UnplugAndWait(id);
}

// A write that times out is stopped before it is counted: bytes the adapter would take between
// the count and the close would go out uncounted, and the serial driver would send them again.
TEST_F(RawTransferTest, TimedOutWriteIsStoppedBeforeItIsCounted) {
  constexpr DWORD kFirst = 10;
  host::SetClockSpeed(100.0);
  auto raw = std::make_shared<RawDevice>(kFirst, true);
  busshim::Config shim;
  // Once the count of an unfinished write has been read, the adapter takes more of it.
  shim.after_unfinished_status = [raw](USB_TRANSFER) {
    raw->GrantOut(sim::kBulkOutEndpoint, kFirst);
    raw->WaitOutTaken(sim::kBulkOutEndpoint, 2 * kFirst, 5000);
  };
  UseBusShim(shim);
  host::usb::DeviceId id = PlugRaw(raw, AdapterSpec(lynex::kLynex760));
  UsbFps* device = Bound();
  ASSERT_NE(device, nullptr);
  ComOpen(device, 0, lynex::kDeviceKey);
  BYTE data[100] = {};
  const DWORD sent = WriteUsb(device, data, sizeof(data), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(busshim::CountsFor(sim::kBulkOutEndpoint).aborts, 1u);
  // Whatever the adapter took is what the write reports, no more and no less.
  raw->GrantOut(sim::kBulkOutEndpoint, kFirst);
  EXPECT_FALSE(raw->WaitOutTaken(sim::kBulkOutEndpoint, sent + 1, 300));
  EXPECT_EQ(sent, raw->OutTaken(sim::kBulkOutEndpoint));
  EXPECT_EQ(sent, kFirst);
  ComClose(device, 0);
  UnplugAndWait(id);
}

// A write given a limit shorter than its bulk time-out is stopped at that limit, the same way:
// aborted, and what the adapter took counted. A limit of 0 sends nothing.
TEST_F(RawTransferTest, AWriteIsStoppedAtItsCallersLimit) {
  constexpr DWORD kFirst = 10;
  constexpr DWORD kLimit = 5000;  // half the bulk time-out of a short write (10 s)
  host::SetClockSpeed(100.0);
  auto raw = std::make_shared<RawDevice>(kFirst, true);
  host::usb::DeviceId id = PlugRaw(raw, AdapterSpec(lynex::kLynex760));
  UsbFps* device = Bound();
  ASSERT_NE(device, nullptr);
  ComOpen(device, 0, lynex::kDeviceKey);
  BYTE data[100] = {};
  EXPECT_EQ(WriteUsbWithin(device, data, sizeof(data), 0, 0), 0u);
  EXPECT_EQ(busshim::CountsFor(sim::kBulkOutEndpoint).aborts, 0u);
  EXPECT_EQ(raw->OutTaken(sim::kBulkOutEndpoint), 0u) << "a limit of 0 sent something";
  const ULONGLONG start = host::Now();
  const DWORD sent = WriteUsbWithin(device, data, sizeof(data), 0, kLimit);
  const ULONGLONG took = host::Now() - start;
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, 10000u) << "the bulk time-out ended it, not the limit";
  EXPECT_EQ(sent, raw->OutTaken(sim::kBulkOutEndpoint)) << "the count is not what the adapter took";
  EXPECT_EQ(sent, kFirst);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_FALSE(Has(u"Bulk Error 1 len:10\n"));
  ComClose(device, 0);
  UnplugAndWait(id);
}

// Without a bulk OUT pipe the transfer is refused at once as an invalid parameter.
TEST_F(RawTransferTest, WriteWithoutItsPipeIsRefusedAtOnce) {
  auto raw = std::make_shared<RawDevice>();
  host::usb::DeviceId id = PlugRaw(raw, AdapterSpec(lynex::kLynex760, false, true, true, false));
  UsbFps* device = Bound();
  ASSERT_NE(device, nullptr);
  ComOpen(device, 0, lynex::kDeviceKey);
  BYTE data[4] = {};
  EXPECT_EQ(WriteUsb(device, data, sizeof(data), 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(Has(u"Bulk Error 1 len:0\n"));
  for (const auto& e : host::usb::Trace(id)) EXPECT_NE(e.endpoint, sim::kBulkOutEndpoint);
  ComClose(device, 0);
  UnplugAndWait(id);
}

}  // namespace
}  // namespace lyntest
