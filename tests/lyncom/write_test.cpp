// Writing: chunks of 512 on the bulk pipe, RTS toggling before each, the write time-out, a
// transmission held by XON/XOFF flow control, and what ends a write early (abort, close, a
// transmit purge) without spoiling the next one.
#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

constexpr DWORD kSlack = 1000;  // platform ms a write may overrun its limit on a loaded machine
constexpr DWORD kStopAt = 12289;

class WriteTest : public OpenPortTest {
 protected:
  bool WriteWaits() { return host::WaitForWaiters(TxDoneEventOf(), 1, kBound); }
  DWORD modem_ = 0;

  // XON/XOFF receive flow control stops host receive: with the ring past three quarters and
  // fTXContinueOnXoff clear, transmission is held.
  void HoldTransmission(bool continue_on_xoff = false) {
    DCB dcb = GetState(port_);
    dcb.fInX = 1;
    dcb.fTXContinueOnXoff = continue_on_xoff;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    peer_->Inject(Pattern(kStopAt));
    ASSERT_TRUE(WaitInQueue(port_, kStopAt));
    ASSERT_TRUE(StopDone(u"Sending XOFF\r\n"));
  }
  // Reads the ring down below one half: XON.
  void ReleaseTransmission() {
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
    EXPECT_EQ(Read(port_, kStopAt - 8191).size(), kStopAt - 8191);
    EXPECT_TRUE(Has(u"Sending XON\r\n"));
  }
};

class ChunkTest : public WriteTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(ChunkTest, AWriteGoesOutInChunksOf512) {
  const DWORD length = GetParam();
  const std::vector<BYTE> data = Pattern(length);
  host::usb::ClearTrace(id_);
  DWORD written = 0;
  ASSERT_TRUE(Write(port_, data, &written));
  EXPECT_EQ(written, length);
  std::vector<BYTE> sent;
  const auto chunks = BulkOuts(id_);
  ASSERT_EQ(chunks.size(), (length + 511) / 512);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const DWORD expected = std::min<DWORD>(512, length - static_cast<DWORD>(i) * 512);
    EXPECT_EQ(chunks[i].requested, expected) << "chunk " << i;
    EXPECT_EQ(chunks[i].transferred, expected) << "chunk " << i;
    sent.insert(sent.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  EXPECT_EQ(sent, data);
  ASSERT_TRUE(peer_->WaitReceived(length, kBound));
  EXPECT_EQ(peer_->Received(), data);
  EXPECT_EQ(GetStatus(port_).stat.cbOutQue, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ChunkTest, ::testing::Values(1u, 511u, 512u, 513u, 1000u, 1536u, 4000u));

// With RTS toggling the adapter is asked to raise RTS before every chunk, never at completion.
TEST_F(WriteTest, RtsToggleGoesBeforeEveryChunk) {
  DCB dcb = GetState(port_);
  dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  host::usb::ClearTrace(id_);
  ASSERT_TRUE(Write(port_, Pattern(1000)));
  std::vector<std::string> order;
  for (const host::usb::TraceEntry& e : host::usb::Trace(id_)) {
    if (e.kind == host::usb::Kind::kControl) {
      EXPECT_EQ(e.setup.bRequest, 4);
      EXPECT_EQ(e.setup.wValue, 1);
      EXPECT_EQ(e.setup.wIndex, 0) << "the toggle request takes the port itself";
      order.push_back("rts");
    } else if (e.kind == host::usb::Kind::kBulk && !e.in) {
      order.push_back(std::to_string(e.requested));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"rts", "512", "rts", "488"}));
  EXPECT_EQ(adapter_->Port().toggles, 2u);
}

// Chunks the transport refuses are offered again after a pause, until the write time-out.
TEST_F(WriteTest, AWriteTheTransportRefusesEndsAtItsTimeout) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 10, 100));
  host::usb::Fault stall;
  stall.kind = host::usb::Fault::kStall;
  stall.endpoint = sim::kBulkOutEndpoint;
  stall.count = 0;
  host::usb::InjectFault(id_, stall);
  host::usb::ClearTrace(id_);
  const ULONGLONG start = host::Now();
  DWORD written = 1;
  EXPECT_TRUE(Write(port_, Pattern(10), &written));
  const ULONGLONG took = host::Now() - start;
  EXPECT_EQ(written, 0u);
  EXPECT_GE(took, 195u);
  EXPECT_LE(took, 200u + kSlack);
  EXPECT_TRUE(Has(u"Bulk Error 1 len:0\n"));
  const size_t offers = BulkOuts(id_).size();
  EXPECT_GE(offers, 2u) << "the chunk was not offered again";
  EXPECT_LE(offers, took / 2 + 10) << "the refused chunk was offered again without a pause";

  host::usb::ClearFaults(id_);
  DWORD again = 0;
  EXPECT_TRUE(Write(port_, Pattern(2000, 4), &again));
  EXPECT_EQ(again, 2000u);
  ASSERT_TRUE(peer_->WaitReceived(2000, kBound));
  EXPECT_EQ(peer_->Received(), Pattern(2000, 4));
}

// Length x multiplier past 32 bits is a long limit, not a short one: 0x80000000 x 2 + 300 must
// not wrap to 300 ms.
TEST_F(WriteTest, TheWriteTimeoutDoesNotWrapIn32Bits) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0x80000000u, 300));
  host::usb::Fault stall;
  stall.kind = host::usb::Fault::kStall;
  stall.endpoint = sim::kBulkOutEndpoint;
  stall.count = 0;
  host::usb::InjectFault(id_, stall);
  AppCall write([&] {
    DWORD n = 1;
    Write(port_, Pattern(2), &n);
    return n;
  });
  ASSERT_TRUE(WriteWaits());
  EXPECT_FALSE(write.Done(2000)) << "the write timed out early";
  ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT));
  ASSERT_TRUE(write.Done());
  EXPECT_EQ(write.Result(), 0u);
}

// A line stopped by CTS holds the chunk in flight; the write's total time-out still ends the
// write on time (not the chunk's own bulk time-out, 5 s), and it reports exactly what the
// adapter took, so that nothing is lost or sent twice once CTS comes back.
TEST_F(WriteTest, AWriteHeldByCtsEndsAtItsTotalTimeout) {
  DCB dcb = GetState(port_);
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  sim::PeerLines lines = peer_->OwnLines();
  lines.cts = false;
  peer_->SetLines(lines);
  ASSERT_TRUE(
      WaitCondition([&] { return !(GetCommModemStatus(port_, &modem_) && (modem_ & MS_CTS_ON)); }, kBound));
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 300));
  host::usb::ClearTrace(id_);
  const std::vector<BYTE> data = Pattern(2048);
  const ULONGLONG start = host::Now();
  DWORD written = MAXDWORD;
  EXPECT_TRUE(Write(port_, data, &written));
  const ULONGLONG took = host::Now() - start;
  EXPECT_GE(took, 300u);
  EXPECT_LE(took, 300u + kSlack) << "the held chunk ran to its bulk time-out";
  EXPECT_LT(written, data.size());
  DWORD taken = 0;
  for (const auto& chunk : BulkOuts(id_)) taken += chunk.transferred;
  EXPECT_EQ(written, taken) << "the write's count is not what the adapter took";

  lines.cts = true;
  peer_->SetLines(lines);
  ASSERT_TRUE(peer_->WaitReceived(written, kBound));
  DWORD more = 0;
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
  EXPECT_TRUE(Write(port_, std::vector<BYTE>(data.begin() + written, data.end()), &more));
  EXPECT_EQ(more, data.size() - written);
  ASSERT_TRUE(peer_->WaitReceived(data.size(), kBound));
  EXPECT_EQ(peer_->Received(), data);
}

// Writes on one port go one at a time, each whole.
TEST_F(WriteTest, ConcurrentWritesGoOutOneAfterTheOther) {
  const std::vector<BYTE> a = Pattern(3000, 1);
  const std::vector<BYTE> b = Pattern(3000, 2);
  AppCall first([&] {
    DWORD n = 0;
    Write(port_, a, &n);
    return n;
  });
  AppCall second([&] {
    DWORD n = 0;
    Write(port_, b, &n);
    return n;
  });
  ASSERT_TRUE(first.Done());
  ASSERT_TRUE(second.Done());
  EXPECT_EQ(first.Result(), 3000u);
  EXPECT_EQ(second.Result(), 3000u);
  ASSERT_TRUE(peer_->WaitReceived(6000, kBound));
  std::vector<BYTE> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  std::vector<BYTE> ba = b;
  ba.insert(ba.end(), a.begin(), a.end());
  const std::vector<BYTE> got = peer_->Received();
  EXPECT_TRUE(got == ab || got == ba) << "the two writes were interleaved";
}

// While transmission is held nothing goes out and the transmit worker sleeps; a read that
// brings the ring below one half lets the write go on.
TEST_F(WriteTest, AHeldTransmissionWaitsQuietlyForTheRelease) {
  HoldTransmission();
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 300));
  intercept::Arm();
  const ULONGLONG start = host::Now();
  DWORD written = 1;
  EXPECT_TRUE(Write(port_, Pattern(10), &written));
  EXPECT_EQ(written, 0u);
  EXPECT_GE(host::Now() - start, 295u);
  // Over 300 ms a transmit worker that cycled would have run hundreds of steps and pumps.
  EXPECT_LE(intercept::Calls(intercept::Api::kWriteUsb), 2u);
  EXPECT_LE(intercept::Calls(intercept::Api::kReadUsb), 10u);
  intercept::Disarm();
  EXPECT_TRUE(Payload(*peer_).empty());

  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
  AppCall write([&] {
    DWORD n = 0;
    Write(port_, Pattern(10, 2), &n);
    return n;
  });
  ASSERT_TRUE(WriteWaits());
  EXPECT_EQ(GetStatus(port_).stat.cbOutQue, 10u);
  ReleaseTransmission();
  ASSERT_TRUE(write.Done()) << "the release did not wake the held write";
  EXPECT_EQ(write.Result(), 10u);
  ASSERT_TRUE(WaitCondition([&] { return Payload(*peer_).size() >= 10; }, kBound));
  EXPECT_EQ(Payload(*peer_), Pattern(10, 2));
}

// The immediate character is no write: the hold does not apply to it.
TEST_F(WriteTest, TheImmediateCharacterPassesAHeldTransmission) {
  HoldTransmission();
  host::usb::ClearTrace(id_);
  ASSERT_TRUE(TransmitCommChar(port_, 'Z'));
  const auto chunks = BulkOuts(id_);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].data, (std::vector<BYTE>{0x00, 0x00, 0x00, 0x01, 'Z'}));
}

TEST_F(WriteTest, WithContinueOnXoffTheHoldNeverApplies) {
  HoldTransmission(true);
  DWORD written = 0;
  EXPECT_TRUE(Write(port_, Pattern(10), &written));
  EXPECT_EQ(written, 10u);
  ASSERT_TRUE(WaitCondition([&] { return Payload(*peer_).size() >= 10; }, kBound));
}

// A write without a time-out waits for its end, however long; an abort ends it with what was
// accepted and no error, a close with ERROR_INVALID_HANDLE.
struct EndCase {
  const char* name;
  bool close;
};
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}
class WriteEndTest : public WriteTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WriteEndTest, AWriteWithoutTimeoutEndsPromptly) {
  HoldTransmission();
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
  AppCall write([&] {
    SetLastError(0);
    DWORD n = 1;
    BOOL ok = Write(port_, Pattern(10), &n);
    return ok ? n : MAXDWORD;
  });
  ASSERT_TRUE(WriteWaits());
  const ULONGLONG at = host::Now();
  if (GetParam().close) {
    ASSERT_TRUE(ClosePort());
  } else {
    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT));
  }
  ASSERT_TRUE(write.Done()) << "the write kept waiting";
  EXPECT_LT(write.EndedAt() - at, kSlack);
  EXPECT_EQ(write.Result(), 0u);
  EXPECT_EQ(write.Error(), GetParam().close ? static_cast<DWORD>(ERROR_INVALID_HANDLE) : 0u);
  EXPECT_TRUE(Payload(*peer_).empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, WriteEndTest,
                         ::testing::Values(EndCase{"Abort", false}, EndCase{"Close", true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

// A transmit purge sets the write completion although no write runs; the next write must not
// take that for its own completion.
TEST_F(WriteTest, ALeftOverCompletionDoesNotEndTheNextWrite) {
  ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT));
  DWORD written = 0;
  EXPECT_TRUE(Write(port_, Pattern(2000), &written));
  EXPECT_EQ(written, 2000u);
  ASSERT_TRUE(peer_->WaitReceived(2000, kBound));
}

TEST_F(WriteTest, AWriteDuringATransmitPurgeIsRefused) {
  host::usb::Fault hold;
  hold.kind = host::usb::Fault::kNoCompletion;
  host::usb::InjectFault(id_, hold);
  host::usb::ClearTrace(id_);
  AppCall purge([&] { return static_cast<DWORD>(PurgeComm(port_, PURGE_TXCLEAR)); });
  ASSERT_TRUE(WaitCondition(
      [&] {
        auto commands = Commands(id_);
        return !commands.empty() && commands[0].request == lynex::wire::kCmdPurge && !commands[0].completed;
      },
      kBound))
      << "the purge's command never went out";
  DWORD written = 0;
  SetLastError(0);
  EXPECT_FALSE(Write(port_, Pattern(10), &written));
  EXPECT_EQ(GetLastError(), 0u);
  host::usb::ReleaseHeld(id_, 0);
  ASSERT_TRUE(purge.Done());
  EXPECT_TRUE(purge.Result());
  host::usb::ClearFaults(id_);
  EXPECT_TRUE(Write(port_, Pattern(10), &written));
  EXPECT_EQ(written, 10u);
}

TEST_F(WriteTest, AWriteOfNothingSucceedsAndSendsNothing) {
  BYTE b = 0;
  DWORD written = 1;
  EXPECT_TRUE(WriteFile(port_, &b, 0, &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(BulkOuts(id_).empty());
}

TEST_F(WriteTest, AWriteFromNoBufferIsRefused) {
  DWORD written = 0;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(port_, nullptr, 10, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Count(u"COM_WRITE, bad read pointer\r\n"), 1u);
  EXPECT_TRUE(BulkOuts(id_).empty());
}

}  // namespace
}  // namespace lyncomtest
