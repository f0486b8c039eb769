// The flow-control soak: a long stream through a paced 921600-baud line under each kind of flow
// control, checked byte for byte.
//  - Receive: a peer that streams and honours the handshake (stops on RTS low, on DTR low, on
//    XOFF), into an application that stalls its reads at random.
//  - Transmit: the application writes the stream, and the peer's reader stalls at random, which
//    stops the adapter with CTS or with XOFF.
// No byte may be lost, doubled or changed, and the stops must have happened (counted at the peer,
// at the adapter, in the driver's messages and as comm events).
//
// LYN_SOAK_FLOW_BYTES: bytes per case; LYN_SOAK_FLOW_CLOCK: platform clock speed of the run (the
// line stays paced on the platform clock).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string_view>

#include "lyncom_fixture.h"
#include "soak.h"

namespace lyncomtest {
namespace {

constexpr std::uint64_t kDefaultBytes = 500000;
constexpr double kDefaultClock = 20.0;
// Platform ms without any progress before the soak gives up: many real seconds at its clock.
constexpr DWORD kStallBound = 200000;
constexpr size_t kFeedQueue = 32768;  // characters the peer holds ready to send at most
constexpr size_t kPeerBuffer = 4096;  // the transmit cases' peer: stops the adapter at 3/4

enum class Direction { kReceive, kTransmit };
struct FlowCase {
  const char* name;
  Direction direction;
  void (*configure)(DCB&);
  void (*peer)(sim::ScriptedPeerOptions&);
  const char16_t* stop;  // the driver's message of a receive stop (receive cases)
  const char16_t* release;
};
void PrintTo(const FlowCase& c, std::ostream* os) {
  *os << c.name;
}

const FlowCase kCases[] = {
    {"ReceiveRtsCts", Direction::kReceive, [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; },
     [](sim::ScriptedPeerOptions& o) { o.honour_rts = true; },
     u"Port0=====RTS_CONTROL_HANDSHAKE Clearing RTS======\r\n", u"~~~RTS_CONTROL_HANDSHAKE Setting RTS\r\n"},
    {"ReceiveDtrDsr", Direction::kReceive, [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; },
     [](sim::ScriptedPeerOptions& o) { o.honour_dtr = true; }, u"DTR_CONTROL_HANDSHAKE Clearing DTR\r\n",
     u"DTR_CONTROL_HANDSHAKE Setting DTR\r\n"},
    {"ReceiveXonXoff", Direction::kReceive, [](DCB& d) { d.fInX = 1; },
     [](sim::ScriptedPeerOptions& o) { o.honour_xoff = true; }, u"Sending XOFF\r\n", u"Sending XON\r\n"},
    {"TransmitCts", Direction::kTransmit,
     [](DCB& d) {
       d.fRtsControl = RTS_CONTROL_HANDSHAKE;
       d.fOutxCtsFlow = 1;
     },
     [](sim::ScriptedPeerOptions& o) {
       o.rx_capacity = kPeerBuffer;
       o.rts_flow = true;
     },
     nullptr, nullptr},
    {"TransmitXoff", Direction::kTransmit, [](DCB& d) { d.fOutX = 1; },
     [](sim::ScriptedPeerOptions& o) {
       o.rx_capacity = kPeerBuffer;
       o.xoff_flow = true;
     },
     nullptr, nullptr},
};

class FlowSoak : public LyncomTest, public ::testing::WithParamInterface<FlowCase> {
 protected:
  void SetUp() override {
    LyncomTest::SetUp();
    if (HasFatalFailure()) return;
    const FlowCase& c = GetParam();
    bytes_ = soak::Setting("LYN_SOAK_FLOW_BYTES", kDefaultBytes);
    clock_ =
        static_cast<double>(soak::Setting("LYN_SOAK_FLOW_CLOCK", static_cast<std::uint64_t>(kDefaultClock)));
    seed_ = soak::RunSeed();
    key_ = soak::Mix(seed_ ^ std::hash<std::string_view>{}(c.name));
    host::SetClockSpeed(clock_);
    sim::ScriptedPeerOptions options;
    c.peer(options);
    peer_ = LivePeer(options);
    sim::AdapterOptions paced;
    paced.paced = true;
    // With DTR as the only handshake nothing stops the line at the adapter: the peer stops when
    // the driver drops DTR, and what is on its way meanwhile must fit somewhere. A FIFO this
    // large rides out a moment in which the host's threads do not run on a loaded machine.
    if (std::string_view(c.name) == "ReceiveDtrDsr") paced.rx_fifo = 1 << 20;
    adapter_ = Plug(lynex::kLynex760, peer_, paced);
    ASSERT_FALSE(HasFailure());
    port_ = Open();
    ASSERT_NE(port_, INVALID_HANDLE_VALUE);
    DCB dcb = GetState(port_);
    dcb.BaudRate = 921600;
    c.configure(dcb);
    ASSERT_TRUE(SetCommState(port_, &dcb));
    line_bytes_per_s_ = adapter_->Line().baud_exact / 10.0;  // 8N1: ten bits a character
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    host::SetClockSpeed(lyntest::kTestClockSpeed);
    LyncomTest::TearDown();
  }
  std::string Where() {
    const sim::FifoState f = adapter_->Fifos();
    const sim::PeerFlowCounts p = peer_->FlowCounts();
    return "seed " + std::to_string(seed_) + "; adapter fifo rx " + std::to_string(f.rx_level) + " tx " +
           std::to_string(f.tx_level) + ", overruns " + std::to_string(f.overruns) + ", throttled " +
           std::to_string(f.rx_throttled) + ", tx held cts " + std::to_string(f.tx_held_cts) + " xoff " +
           std::to_string(f.tx_held_xoff) + "; peer holds rts " + std::to_string(p.rts_holds) + " dtr " +
           std::to_string(p.dtr_holds) + " xoff " + std::to_string(p.xoff_holds) + ", throttles " +
           std::to_string(p.throttles) + ", lost " + std::to_string(peer_->Lost()) + ", to send " +
           std::to_string(peer_->QueuedToSend()) + ", buffered " + std::to_string(peer_->Buffered());
  }
  void Report(const char* what, double seconds, ULONGLONG platform_ms, const std::string& counts) {
    std::printf(
        "flow: %s %s: %llu bytes in %.1f s (%.1f platform s, %.0f%% of the line), %s\n", GetParam().name,
        what, static_cast<unsigned long long>(bytes_), seconds, platform_ms / 1000.0,
        platform_ms ? 100.0 * static_cast<double>(bytes_) / (line_bytes_per_s_ * platform_ms / 1000.0) : 0.0,
        counts.c_str());
    std::fflush(stdout);
  }

  void Receive();
  void Transmit();

  std::uint64_t bytes_ = 0;
  double clock_ = kDefaultClock;
  double line_bytes_per_s_ = 92160.0;
  std::uint64_t seed_ = 0;
  std::uint64_t key_ = 0;
  std::shared_ptr<sim::ScriptedPeer> peer_;
  sim::Adapter* adapter_ = nullptr;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

void FlowSoak::Receive() {
  const FlowCase& c = GetParam();
  ASSERT_TRUE(SetTimeouts(port_, MAXDWORD, MAXDWORD, 200));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<BYTE> piece;
    for (std::uint64_t at = 0; at < bytes_ && !stop;) {
      if (!peer_->WaitQueuedBelow(kFeedQueue / 2, 1000)) continue;
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(kFeedQueue / 2, bytes_ - at));
      piece.resize(n);
      for (size_t i = 0; i < n; ++i) piece[i] = soak::StreamByte(key_, at + i);
      peer_->Inject(piece);
      at += n;
    }
  });
  std::mt19937 rng(static_cast<unsigned>(seed_));
  soak::StreamCheck check(key_);
  std::vector<BYTE> buffer(8192);
  DWORD errors = 0;
  ULONGLONG progress_at = host::Now();
  const ULONGLONG start_ms = host::Now();
  const auto start = std::chrono::steady_clock::now();
  long reads = 0, stalls = 0;
  while (check.Position() < bytes_) {
    DWORD got = 0;
    const DWORD want = 1 + rng() % static_cast<DWORD>(buffer.size());
    if (!ReadFile(port_, buffer.data(), want, &got, nullptr)) {
      ADD_FAILURE() << "ReadFile failed: " << GetLastError() << "; " << Where();
      break;
    }
    ++reads;
    if (!check.Take(buffer.data(), got)) {
      ADD_FAILURE() << "the stream arrived damaged: " << check.FirstBad() << "; " << Where();
      break;
    }
    if (got) progress_at = host::Now();
    if (host::Now() - progress_at > kStallBound) {
      ADD_FAILURE() << "no byte for " << kStallBound << " platform ms at " << check.Position() << " of "
                    << bytes_ << "; " << Where();
      break;
    }
    if (reads % 64 == 0) errors |= GetStatus(port_).errors;
    // The first stall lasts until the driver has stopped the sender, whatever the machine's
    // speed: on a loaded machine the adapter's own FIFO may hold the peer back every time.
    // It lasts until the peer has been held too: a slow line may never fill the adapter's FIFO
    // while the application reads.
    if (reads == 1) {
      if (!host::WaitDebugMessage(c.stop, kStallBound)) {
        ADD_FAILURE() << "the driver never stopped the sender of a stalled application; " << Where();
        break;
      }
      if (!WaitCondition(
              [&] {
                const sim::PeerFlowCounts n = peer_->FlowCounts();
                return n.rts_holds + n.dtr_holds + n.xoff_holds > 0;
              },
              kStallBound)) {
        ADD_FAILURE() << "the peer was never held while the application stalled; " << Where();
        break;
      }
    }
    // The application looks away now and then, long enough for its ring to fill.
    if (rng() % 6 == 0) {
      ++stalls;
      Sleep(20 + rng() % 300);
    }
  }
  stop = true;
  feeder.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ULONGLONG platform_ms = host::Now() - start_ms;
  errors |= GetStatus(port_).errors;
  const sim::FifoState f = adapter_->Fifos();
  const sim::PeerFlowCounts p = peer_->FlowCounts();
  const size_t stops = Count(c.stop), releases = Count(c.release);
  EXPECT_EQ(check.Position(), bytes_);
  EXPECT_EQ(f.overruns, 0u) << Where();
  EXPECT_EQ(errors & (CE_OVERRUN | CE_RXPARITY | CE_FRAME), 0u) << "errors " << errors;
  EXPECT_TRUE(Starting(u"Port 0 Tossed").empty()) << "the driver threw bytes away";
  EXPECT_GT(stops, 0u) << "the driver never stopped the sender; " << Where();
  EXPECT_GT(releases, 0u);
  EXPECT_GT(p.rts_holds + p.dtr_holds + p.xoff_holds, 0u) << "the peer was never held; " << Where();
  EXPECT_GT(p.releases, 0u);
  Report("received", seconds, platform_ms,
         std::to_string(reads) + " reads, " + std::to_string(stalls) + " stalls; driver stops " +
             std::to_string(stops) + " releases " + std::to_string(releases) + "; peer held by rts " +
             std::to_string(p.rts_holds) + " dtr " + std::to_string(p.dtr_holds) + " xoff " +
             std::to_string(p.xoff_holds) + ", released " + std::to_string(p.releases) + "; adapter xoffs " +
             std::to_string(f.xoffs_sent) + " xons " + std::to_string(f.xons_sent));
}

void FlowSoak::Transmit() {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
  ASSERT_TRUE(SetCommMask(port_, EV_CTS));
  std::atomic<bool> stop{false};
  std::atomic<long> cts_events{0};
  std::atomic<bool> events_ended{false};
  std::thread events([&] {
    while (!stop) {
      DWORD e = 0;
      if (!WaitCommEvent(port_, &e, nullptr)) break;
      if (e & EV_CTS) ++cts_events;
      // A report holds every event since the mask was set: set it again to count each anew.
      if (!stop) SetCommMask(port_, EV_CTS);
    }
    events_ended = true;
  });
  // The peer's reader: fast, slow or stopped, at random.
  std::thread staller([&, seed = seed_] {
    std::mt19937 rng(static_cast<unsigned>(seed) + 1);
    // The first stall lasts until the peer has stopped the adapter, whatever the machine's speed.
    peer_->SetConsumeRate(0);
    WaitCondition([&] { return stop || peer_->FlowCounts().throttles > 0; }, kStallBound);
    while (!stop) {
      const unsigned pick = rng() % 3;
      peer_->SetConsumeRate(pick == 0 ? -1.0 : pick == 1 ? 40000.0 : 0.0);
      Sleep(5 + rng() % 150);
    }
    peer_->SetConsumeRate(-1.0);
  });
  std::mt19937 rng(static_cast<unsigned>(seed_));
  std::vector<BYTE> piece;
  const ULONGLONG start_ms = host::Now();
  const auto start = std::chrono::steady_clock::now();
  long writes = 0;
  for (std::uint64_t at = 0; at < bytes_;) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(1 + rng() % 8192, bytes_ - at));
    piece.resize(n);
    for (size_t i = 0; i < n; ++i) piece[i] = soak::StreamByte(key_, at + i);
    DWORD written = 0;
    if (!Write(port_, piece, &written) || written != n) {
      ADD_FAILURE() << "WriteFile wrote " << written << " of " << n << " at " << at << ": " << GetLastError()
                    << "; " << Where();
      break;
    }
    ++writes;
    at += n;
  }
  stop = true;
  staller.join();
  const bool all = peer_->WaitReceived(static_cast<size_t>(bytes_), kStallBound);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ULONGLONG platform_ms = host::Now() - start_ms;
  // A new mask ends the event wait; the thread may be setting one itself just then, so repeat
  // until it has gone.
  for (int i = 0; i < 100 && !events_ended; ++i) {
    SetCommMask(port_, 0);
    WaitCondition([&] { return events_ended.load(); }, 100);
  }
  EXPECT_TRUE(events_ended) << "the comm-event wait did not end";
  events.join();
  EXPECT_TRUE(all) << "the peer received " << peer_->ReceivedCount() << " of " << bytes_ << "; " << Where();
  const std::vector<BYTE> got = peer_->Received();
  soak::StreamCheck check(key_);
  EXPECT_TRUE(check.Take(got.data(), got.size())) << "the stream arrived damaged: " << check.FirstBad();
  EXPECT_EQ(got.size(), bytes_);
  EXPECT_EQ(peer_->Lost(), 0u) << "the peer's buffer overflowed: the adapter did not stop in time; "
                               << Where();
  const sim::PeerFlowCounts p = peer_->FlowCounts();
  EXPECT_GT(p.throttles, 0u) << "the peer never stopped the adapter";
  if (std::string_view(GetParam().name) == "TransmitCts") {
    EXPECT_GT(cts_events.load(), 0) << "no EV_CTS for the peer's stops";
  }
  Report("sent", seconds, platform_ms,
         std::to_string(writes) + " writes; peer stopped the adapter " + std::to_string(p.throttles) +
             " times; EV_CTS " + std::to_string(cts_events.load()));
}

TEST_P(FlowSoak, NothingLostDoubledOrChanged) {
  if (GetParam().direction == Direction::kReceive)
    Receive();
  else
    Transmit();
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowSoak, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FlowCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lyncomtest
