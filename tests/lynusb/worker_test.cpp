// The reader and the status thread against endpoints that give them nothing: empty packets,
// refusals without a reason, a stall. Neither may spin, and a stall must not end reception.
#include "harness.h"

namespace lyntest {
namespace {

using host::usb::Fault;

// A raw Lynex 760 behind the bus shim, its port open and the worker on `ep` reading.
class WorkerFixture : public RawPortTest {
 protected:
  // Long enough that a worker spinning at bus speed runs far past its bound, at real time.
  static constexpr DWORD kIntervalMs = 300;

  void Start(BYTE ep) {
    UseBusShim();
    if (!HasFatalFailure()) Open(ep);
  }

  // The most transfers a worker that pauses after each empty pass can issue in the interval.
  static size_t MostTransfers(DWORD interval_ms) { return interval_ms / kIdlePassPauseMs + 2; }

  // Transfers the bus traced on the endpoint that were issued during the next interval_ms.
  size_t TransfersDuring(DWORD interval_ms) {
    const ULONGLONG start = host::Now();
    Sleep(interval_ms);  // the measurement itself: the workers run meanwhile
    const ULONGLONG end = host::Now();
    size_t n = 0;
    for (const auto& e : host::usb::Trace(id_))
      n += e.endpoint == ep_ && e.issued_ms >= start && e.issued_ms <= end;
    return n;
  }

  // Whether the worker acted on `data`: stored it (reader) or took the modem status (status).
  bool Received(const std::vector<BYTE>& data) {
    if (ep_ == sim::kInterruptInEndpoint) {
      return WaitCondition([&] { return ViewPort(device_).modem == data[1]; }, 20000);
    }
    return WaitRing(device_, static_cast<DWORD>(data.size()), 20000) && Drain(device_) == data;
  }
};

struct EmptyCase {
  const char* name;
  BYTE ep;
  std::vector<BYTE> answer;  // a completion that delivers nothing to this worker
};
const EmptyCase kEmptyCases[] = {
    {"BulkInZeroLength", sim::kBulkInEndpoint, {}},
    {"InterruptZeroLength", sim::kInterruptInEndpoint, {}},
    // A one-byte message is ignored: it delivers nothing either.
    {"InterruptOneByte", sim::kInterruptInEndpoint, {0x04}},
};
class EmptyCompletionTest : public WorkerFixture, public ::testing::WithParamInterface<EmptyCase> {
 protected:
  void SetUp() override {
    RawPortTest::SetUp();
    if (!HasFatalFailure()) Start(GetParam().ep);
  }
};
INSTANTIATE_TEST_SUITE_P(Rows, EmptyCompletionTest, ::testing::ValuesIn(kEmptyCases), RowName());

// Empty but successful completions pause the worker as failures do.
TEST_P(EmptyCompletionTest, DoesNotSpin) {
  host::SetClockSpeed(1.0);
  raw_->AnswerWhenIdle(ep_, GetParam().answer);
  const size_t transfers = TransfersDuring(kIntervalMs);
  EXPECT_GE(transfers, 1u);  // still reading
  EXPECT_LE(transfers, MostTransfers(kIntervalMs)) << transfers << " transfers in " << kIntervalMs << " ms";
}

struct WorkerCase {
  const char* name;
  BYTE ep;
  std::vector<BYTE> first;  // two deliveries the worker acts on
  std::vector<BYTE> second;
};
const WorkerCase kWorkerCases[] = {
    {"Reader", sim::kBulkInEndpoint, {0x41}, {0x42}},
    {"Status",
     sim::kInterruptInEndpoint,
     {lynex::wire::kTypeModemStatus, lynex::wire::kModemCts},
     {lynex::wire::kTypeModemStatus, lynex::wire::kModemCts | lynex::wire::kModemDsr}},
};
class WorkerTest : public WorkerFixture, public ::testing::WithParamInterface<WorkerCase> {
 protected:
  void SetUp() override {
    RawPortTest::SetUp();
    if (!HasFatalFailure()) Start(GetParam().ep);
  }
};
INSTANTIATE_TEST_SUITE_P(Rows, WorkerTest, ::testing::ValuesIn(kWorkerCases), RowName());

// A refused transfer that leaves no reason in the last error is a failure all the same.
TEST_P(WorkerTest, RefusalWithoutAReasonDoesNotSpin) {
  host::SetClockSpeed(1.0);
  Fault refuse;
  refuse.kind = Fault::kRefuse;
  refuse.endpoint = ep_;
  refuse.count = 0;
  refuse.refuse_error = 0;
  host::usb::InjectFault(id_, refuse);
  raw_->QueueIn(ep_, GetParam().first);  // ends the read that is out; the next is refused
  ASSERT_TRUE(Received(GetParam().first));
  const size_t before = busshim::CountsFor(ep_).refused;
  Sleep(kIntervalMs);
  const size_t refused = busshim::CountsFor(ep_).refused - before;
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, MostTransfers(kIntervalMs)) << refused << " refused issues in " << kIntervalMs << " ms";
}

// A stall halts the endpoint until the host clears it: the worker resets its pipe and reads on.
TEST_P(WorkerTest, StallIsClearedAndReceptionGoesOn) {
  Fault stall;
  stall.kind = Fault::kStall;
  stall.endpoint = ep_;
  host::usb::InjectFault(id_, stall);
  const size_t served = raw_->Served(ep_);
  raw_->QueueIn(ep_, GetParam().first);  // ends the read that is out; the next one stalls
  ASSERT_TRUE(Received(GetParam().first));
  // The stalled read never reaches the device; the one after the reset does, and waits.
  ASSERT_TRUE(raw_->WaitReadWaiting(ep_, served + 1, 20000)) << "no read after the stall";
  EXPECT_EQ(busshim::CountsFor(ep_).resets, 1u);
  USB_PIPE pipe = ep_ == sim::kInterruptInEndpoint ? device_->IntrInPipe : device_->BulkInPipe;
  BOOL halted = TRUE;
  ASSERT_TRUE(device_->UsbFuncs->lpIsPipeHalted(pipe, &halted));
  EXPECT_FALSE(halted);
  raw_->QueueIn(ep_, GetParam().second);
  EXPECT_TRUE(Received(GetParam().second));
}

}  // namespace
}  // namespace lyntest
