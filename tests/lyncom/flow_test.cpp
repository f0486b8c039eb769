// Receive flow control by RTS handshake, DTR handshake and XON/XOFF: the exact fill levels at
// which it stops and releases the sender, repeated cycles, a slow reader that loses nothing, a
// full ring that leaves the rest in the transport, and the drop without any flow control.
#include <atomic>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

constexpr DWORD kRing = 16384;
constexpr DWORD kStop = 12289;    // more than three quarters
constexpr DWORD kRelease = 8191;  // less than one half

struct FlowMode {
  const char* name;
  void (*configure)(DCB&);
  const char16_t* stop;     // message of the stop
  const char16_t* release;  // message of the release
  bool host_pause;          // the stop pauses the transport's reception (else it drops DTR)
};
void PrintTo(const FlowMode& m, std::ostream* os) {
  *os << m.name;
}

const FlowMode kRts{"RtsHandshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; },
                    u"Port0=====RTS_CONTROL_HANDSHAKE Clearing RTS======\r\n",
                    u"~~~RTS_CONTROL_HANDSHAKE Setting RTS\r\n", true};
const FlowMode kDtr{"DtrHandshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; },
                    u"DTR_CONTROL_HANDSHAKE Clearing DTR\r\n", u"DTR_CONTROL_HANDSHAKE Setting DTR\r\n",
                    false};
const FlowMode kXon{"XonXoff", [](DCB& d) { d.fInX = 1; }, u"Sending XOFF\r\n", u"Sending XON\r\n", true};

class FlowTest : public OpenPortTest {
 protected:
  using Record = std::vector<BYTE>;
  void Configure(const FlowMode& mode) {
    DCB dcb = GetState(port_);
    mode.configure(dcb);
    ASSERT_TRUE(SetCommState(port_, &dcb));
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  }
  // The host-receive requests (command 73) the driver made since the interception was armed.
  static std::vector<BYTE> HostRxRequests() {
    std::vector<BYTE> values;
    for (const intercept::VendorCall& c : intercept::VendorCalls()) {
      if (c.request == lynex::wire::kCmdHold) {
        EXPECT_EQ(c.index, 0) << "the host-receive request takes the port itself";
        values.push_back(c.value);
      }
    }
    return values;
  }
  // DTR handshake, and 20000 bytes: the ring takes 16383, the rest waits in the transport.
  void FillRingAndTransport(const std::vector<BYTE>& data) {
    Configure(kDtr);
    peer_->Inject(data);
    ASSERT_TRUE(WaitInQueue(port_, kRing - 1));
    UsbFps* transport = TransportOf();
    const DWORD rest = static_cast<DWORD>(data.size()) - (kRing - 1);
    ASSERT_TRUE(
        WaitCondition([&] { return USBPortSatus(transport, PORT_STATUS_RXCOUNT, 0) == rest; }, kBound))
        << Whereabouts();
  }
  static bool DtrOff(const Record& r) { return r.size() == 10 && (r[2] & 0x18) == 0x10; }
  static bool DtrOn(const Record& r) { return r.size() == 10 && (r[2] & 0x18) == 0x08; }
};

class ThresholdTest : public FlowTest, public ::testing::WithParamInterface<FlowMode> {};

TEST_P(ThresholdTest, TheSenderStopsAbove12288AndGoesBelow8192) {
  const FlowMode& mode = GetParam();
  Configure(mode);
  intercept::Arm();
  const size_t records = Records(id_).size();
  std::vector<BYTE> data = Pattern(kStop);
  peer_->Inject(std::vector<BYTE>(data.begin(), data.end() - 1));
  ASSERT_TRUE(WaitInQueue(port_, kStop - 1));
  EXPECT_FALSE(Has(mode.stop)) << "stopped at 12288 bytes";
  peer_->Inject(std::vector<BYTE>(data.end() - 1, data.end()));
  ASSERT_TRUE(WaitInQueue(port_, kStop));
  ASSERT_TRUE(StopDone(mode.stop));
  if (mode.host_pause) {
    EXPECT_EQ(HostRxRequests(), std::vector<BYTE>{0});
    EXPECT_EQ(Records(id_).size(), records);
  } else {
    EXPECT_TRUE(HostRxRequests().empty());
    ASSERT_EQ(Records(id_).size(), records + 1);
    EXPECT_TRUE(DtrOff(Records(id_).back()));
    EXPECT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return !l.dtr; }, kBound));
  }

  std::vector<BYTE> got = Read(port_, kStop - 8192);
  EXPECT_EQ(GetStatus(port_).stat.cbInQue, 8192u);
  EXPECT_FALSE(Has(mode.release)) << "released at 8192 bytes";
  std::vector<BYTE> last = Read(port_, 1);
  got.insert(got.end(), last.begin(), last.end());
  EXPECT_EQ(Count(mode.release), 1u);
  if (mode.host_pause) {
    EXPECT_EQ(HostRxRequests(), (std::vector<BYTE>{0, 1}));
  } else {
    EXPECT_TRUE(DtrOn(Records(id_).back()));
    EXPECT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return l.dtr; }, kBound));
  }
  EXPECT_EQ(Count(mode.stop), 1u);
  EXPECT_EQ(got, std::vector<BYTE>(data.begin(), data.begin() + got.size()));
}

INSTANTIATE_TEST_SUITE_P(Modes, ThresholdTest, ::testing::Values(kRts, kDtr, kXon),
                         [](const ::testing::TestParamInfo<FlowMode>& info) {
                           return std::string(info.param.name);
                         });

// Flow control switched off while it holds the sender: its stop ends with it, or nothing would
// ever end it (the read side releases only a stop of a mode still configured).
class ModeOffTest : public FlowTest, public ::testing::WithParamInterface<FlowMode> {};

TEST_P(ModeOffTest, SwitchingTheModeOffEndsItsStop) {
  const FlowMode& mode = GetParam();
  Configure(mode);
  peer_->Inject(Pattern(kStop));
  ASSERT_TRUE(WaitInQueue(port_, kStop));
  ASSERT_TRUE(StopDone(mode.stop));
  DCB dcb = GetState(port_);
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fInX = 0;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  if (mode.host_pause) {
    peer_->Inject(Pattern(600, 2));
    EXPECT_TRUE(WaitInQueue(port_, kStop + 600)) << "reception stayed stopped";
  } else {
    EXPECT_TRUE(DtrOn(Records(id_).back()));
    EXPECT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return l.dtr; }, kBound));
  }
  // And the next opening starts without it: configured again, the mode stops the sender anew.
  ASSERT_TRUE(ClosePort());
  port_ = Open();
  ASSERT_NE(port_, INVALID_HANDLE_VALUE);
  Configure(mode);
  peer_->Inject(Pattern(kStop, 3));
  ASSERT_TRUE(WaitInQueue(port_, kStop));
  EXPECT_TRUE(StopDone(mode.stop, 2)) << "no stop after the reopening";
  EXPECT_EQ(Read(port_, kStop - kRelease).size(), kStop - kRelease);
  EXPECT_GE(Count(mode.release), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeOffTest, ::testing::Values(kRts, kDtr, kXon),
                         [](const ::testing::TestParamInfo<FlowMode>& info) {
                           return std::string(info.param.name);
                         });

// A stop, a release, a stop again ...: each cycle drops and raises the line anew.
TEST_F(FlowTest, DtrHandshakeKeepsWorkingOverRepeatedCycles) {
  Configure(kDtr);
  constexpr int kCycles = 4;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::vector<BYTE> data = Pattern(kStop, cycle);
    peer_->Inject(data);
    ASSERT_TRUE(WaitInQueue(port_, kStop));
    ASSERT_TRUE(StopDone(kDtr.stop, cycle));
    EXPECT_TRUE(DtrOff(Records(id_).back()));
    ASSERT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return !l.dtr; }, kBound));
    // Any record sent meanwhile keeps DTR down.
    ASSERT_TRUE(EscapeCommFunction(port_, SETRTS));
    EXPECT_TRUE(DtrOff(Records(id_).back()));

    std::vector<BYTE> got = Read(port_, kStop - kRelease);
    EXPECT_EQ(Count(kDtr.release), static_cast<size_t>(cycle));
    EXPECT_TRUE(DtrOn(Records(id_).back()));
    ASSERT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return l.dtr; }, kBound));
    std::vector<BYTE> rest = Read(port_, kRelease);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
    EXPECT_EQ(GetState(port_).fDtrControl, DTR_CONTROL_HANDSHAKE) << "the handshake mode stays";
  }
}

// A record applied while the RTS stop holds keeps RTS down; one applied once the ring is no
// longer past three quarters raises it, ends the stop and lets the transport receive again.
TEST_F(FlowTest, ARecordDuringAnRtsStopFollowsTheFillLevel) {
  Configure(kRts);
  intercept::Arm();
  peer_->Inject(Pattern(kStop));
  ASSERT_TRUE(WaitInQueue(port_, kStop));
  ASSERT_TRUE(StopDone(kRts.stop));
  ASSERT_TRUE(EscapeCommFunction(port_, SETDTR));
  Record r = Records(id_).back();
  EXPECT_EQ(r[3] & 0x23, 0x22) << "handshake with RTS dropped";
  EXPECT_EQ(Read(port_, 1).size(), 1u);  // 12288 left: still above one half, no release
  EXPECT_FALSE(Has(kRts.release));
  ASSERT_TRUE(EscapeCommFunction(port_, SETDTR));
  r = Records(id_).back();
  EXPECT_EQ(r[3] & 0x23, 0x21) << "handshake with RTS raised";
  EXPECT_EQ(HostRxRequests(), (std::vector<BYTE>{0, 1}));
  // The stop is over, so the next pass past three quarters stops the sender again.
  peer_->Inject(Pattern(1, 7));
  ASSERT_TRUE(WaitInQueue(port_, kStop));
  ASSERT_TRUE(StopDone(kRts.stop, 2));
}

// With both RTS handshake and XON/XOFF, one pass stops host receive for each.
TEST_F(FlowTest, BothModesStopHostReceiveEachInTheSamePass) {
  DCB dcb = GetState(port_);
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fInX = 1;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  intercept::Arm();
  peer_->Inject(Pattern(kStop));
  ASSERT_TRUE(WaitInQueue(port_, kStop));
  ASSERT_TRUE(StopDone(kXon.stop));
  EXPECT_TRUE(Has(kRts.stop));
  EXPECT_EQ(HostRxRequests(), (std::vector<BYTE>{0, 0}));
}

// ---- no loss ---------------------------------------------------------------------------------

class NoLossTest : public FlowTest, public ::testing::WithParamInterface<FlowMode> {
 protected:
  void SetUp() override {
    LyncomTest::SetUp();
    if (HasFatalFailure()) return;
    sim::ScriptedPeerOptions options;
    options.honour_rts = GetParam().name == kRts.name;
    options.honour_xoff = GetParam().name == kXon.name;
    peer_ = LivePeer(options);
    // A line paced as a real one: on an unpaced line the bytes come faster than any thread
    // is scheduled, and a pump that does not run for a moment lets the transport's ring
    // overflow before flow control can look at the fill level. The adapter's FIFO is made
    // large enough to ride out a moment in which the transport's reader does not run either
    // (the fast test clock shrinks that moment to milliseconds), since nothing stops the
    // line at the adapter when DTR is the only handshake.
    sim::AdapterOptions paced;
    paced.paced = true;
    paced.rx_fifo = 16384;
    adapter_ = Plug(lynex::kLynex760, peer_, paced);
    ASSERT_FALSE(HasFailure());
    id_ = adapter_->Device();
    OpenSettled();
  }
};

// A reader that only reads once the sender has been stopped: flow control must hold the
// sender back each time, and nothing may be thrown away on the way.
TEST_P(NoLossTest, ASlowReaderGetsEveryByteInOrder) {
  const FlowMode& mode = GetParam();
  Configure(mode);
  DCB dcb = GetState(port_);
  dcb.BaudRate = 115200;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  constexpr DWORD kTotal = 60000;
  const std::vector<BYTE> data = Pattern(kTotal, 5);
  std::atomic<bool> stop_sending{false};
  std::thread sender;
  if (mode.host_pause) {
    peer_->Inject(data);  // the peer itself honours the adapter's flow control
  } else {
    // DTR is not wired to the peer's transmitter: this sender honours it itself, looking at the
    // line only between pieces, so that a whole piece still arrives after each drop.
    sender = std::thread([&] {
      constexpr size_t kPiece = 4096;
      for (size_t at = 0; at < data.size() && !stop_sending; at += kPiece) {
        if (!peer_->WaitSeen([](const sim::AdapterLines& l) { return l.dtr; }, kBound)) return;
        const size_t n = std::min(kPiece, data.size() - at);
        peer_->Inject(std::vector<BYTE>(data.begin() + at, data.begin() + at + n));
        if (!peer_->WaitSent(kBound)) return;
      }
    });
  }
  // The reader reads only while the sender is held (or the last bytes are all in the ring).
  std::vector<BYTE> got;
  DWORD errors = 0;
  intercept::Arm();
  while (got.size() < kTotal) {
    const DWORD left = kTotal - static_cast<DWORD>(got.size());
    const bool held = WaitCondition(
        [&] {
          const Status status = GetStatus(port_);
          errors |= status.errors;
          return Count(mode.stop) > Count(mode.release) || status.stat.cbInQue >= left;
        },
        kBound);
    if (!held) {
      ADD_FAILURE() << "the sender was never held, nor did the last bytes come; " << got.size()
                    << " bytes so far; stops " << Count(mode.stop) << ", releases " << Count(mode.release)
                    << "; errors " << errors << ", taken from the transport " << intercept::BytesRead()
                    << "; " << Whereabouts();
      break;
    }
    std::vector<BYTE> piece = Read(port_, std::min<DWORD>(left, 4096));
    got.insert(got.end(), piece.begin(), piece.end());
  }
  stop_sending = true;
  if (sender.joinable()) sender.join();
  errors |= GetStatus(port_).errors;
  // Flow control held every byte back: no overrun or other receive error may be reported.
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost or out of order";
  EXPECT_GE(Count(mode.stop), 3u);
  EXPECT_GE(Count(mode.release), 3u);
  EXPECT_TRUE(Starting(u"Port 0 Tossed").empty());
  EXPECT_EQ(adapter_->Fifos().overruns, 0u);
  EXPECT_EQ(peer_->Lost(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, NoLossTest, ::testing::Values(kRts, kDtr, kXon),
                         [](const ::testing::TestParamInfo<FlowMode>& info) {
                           return std::string(info.param.name);
                         });

// Under flow control a full ring takes nothing more from the transport: the rest waits there
// and comes in once a read has made room.
TEST_F(FlowTest, AFullRingLeavesTheRestInTheTransport) {
  const std::vector<BYTE> data = Pattern(20000, 3);
  FillRingAndTransport(data);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Starting(u"Port 0 Tossed").empty());
  EXPECT_EQ(GetStatus(port_).errors & CE_RXOVER, 0u);
  std::vector<BYTE> got = Read(port_, 20000);
  EXPECT_EQ(got, data);
}

// A receive purge empties the ring, not the transport, and changes no flow-control state. What
// waits in the transport, and a sender stopped for want of room, must still come in once a read
// asks: nothing else would ever bring them.
TEST_F(FlowTest, AfterAPurgeOfAFullRingTheRestComesIn) {
  const std::vector<BYTE> data = Pattern(20000, 6);
  FillRingAndTransport(data);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
  EXPECT_LE(GetStatus(port_).stat.cbInQue, 20000 - (kRing - 1)) << "the purged bytes are gone";
  AppCall read([&] {
    const std::vector<BYTE> got = Read(port_, 20000 - (kRing - 1));
    return static_cast<DWORD>(got == std::vector<BYTE>(data.begin() + (kRing - 1), data.end()));
  });
  ASSERT_TRUE(read.Done()) << "the bytes left in the transport never came in";
  EXPECT_TRUE(read.Result());
  EXPECT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return l.dtr; }, kBound)) << "DTR stays down";
}

// A receive purge during a stop takes the ring below one half, so it ends the stop itself: no
// read needs to run (nor a receive signal left over to wake one), since nothing else would ever
// bring the bytes behind the stop. Under XON/XOFF the held transmission goes on as well.
class PurgeDuringAStopTest : public FlowTest, public ::testing::WithParamInterface<FlowMode> {};

TEST_P(PurgeDuringAStopTest, AfterAPurgeDuringAStopReceptionGoesOn) {
  const FlowMode& mode = GetParam();
  Configure(mode);
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 2000));
  intercept::Arm();
  peer_->Inject(Pattern(kStop));
  ASSERT_TRUE(WaitInQueue(port_, kStop));
  ASSERT_TRUE(StopDone(mode.stop));
  ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
  EXPECT_EQ(Count(mode.release), 1u) << "the purge left the stop in place";
  if (mode.host_pause) {
    EXPECT_EQ(HostRxRequests(), (std::vector<BYTE>{0, 1}));
  } else {
    EXPECT_TRUE(DtrOn(Records(id_).back()));
    EXPECT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return l.dtr; }, kBound))
        << "DTR stays down";
  }
  // No read runs from here on until the bytes are all in the ring.
  const std::vector<BYTE> more = Pattern(100, 8);
  peer_->Inject(more);
  EXPECT_TRUE(WaitInQueue(port_, 100)) << "reception stayed stopped after the purge; " << Whereabouts();
  const std::vector<BYTE> out = Pattern(50, 9);
  AppCall write([&] {
    DWORD written = 0;
    Write(port_, out, &written);
    return written;
  });
  ASSERT_TRUE(write.Done());
  EXPECT_EQ(write.Result(), out.size()) << "transmission stayed held after the purge";
  EXPECT_TRUE(peer_->WaitReceived(out.size(), kBound));
  EXPECT_EQ(Payload(*peer_), out);
  EXPECT_EQ(Read(port_, 100), more);
  EXPECT_EQ(Count(mode.stop), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PurgeDuringAStopTest, ::testing::Values(kRts, kDtr, kXon),
                         [](const ::testing::TestParamInfo<FlowMode>& info) {
                           return std::string(info.param.name);
                         });

// Without flow control a full ring keeps its 16383 bytes and drops what comes on top; the loss
// is reported once, with the next comm status.
TEST_F(FlowTest, WithoutFlowControlAFullRingDropsAndSaysSo) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  intercept::Arm();
  const std::vector<BYTE> data = Pattern(20000, 4);
  peer_->Inject(data);
  DWORD errors = 0;
  // The pump reports a toss after its read from the transport has returned: the last report
  // may follow the last byte taken.
  const auto tossed = [&] {
    size_t n = 0;
    for (const std::u16string& m : Starting(u"Port 0 Tossed  ")) n += std::stoul(host::Narrow(m.substr(15)));
    return n;
  };
  ASSERT_TRUE(WaitCondition(
      [&] {
        errors |= GetStatus(port_).errors;
        return intercept::BytesRead() == data.size() && tossed() >= data.size() - (kRing - 1);
      },
      kBound))
      << "the driver took " << intercept::BytesRead() << " bytes and tossed " << tossed();
  intercept::Disarm();
  EXPECT_EQ(tossed(), data.size() - (kRing - 1));
  errors |= GetStatus(port_).errors;
  EXPECT_EQ(errors & CE_RXOVER, CE_RXOVER);
  EXPECT_EQ(GetStatus(port_).errors & CE_RXOVER, 0u) << "reported once";
  EXPECT_EQ(GetStatus(port_).stat.cbInQue, kRing - 1);
  EXPECT_EQ(Read(port_, kRing - 1), std::vector<BYTE>(data.begin(), data.begin() + (kRing - 1)));
}

}  // namespace
}  // namespace lyncomtest
