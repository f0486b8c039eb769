// Line faults from the peer at random: parity and framing errors, breaks, overruns of the
// adapter's FIFO. None may lose the port: each is reported as comm status (ClearCommError) and as
// a comm event (EV_ERR, EV_BREAK), and the stream around it arrives intact (the character with a
// parity or framing error is kept, a break carries none, an overrun loses exactly what the FIFO
// could not hold).
//
// LYN_SOAK_FAULTS: the number of faults.
#include <cstdio>
#include <random>

#include "lyncom_fixture.h"
#include "soak.h"

namespace lyncomtest {
namespace {

constexpr std::uint64_t kDefaultFaults = 40;
constexpr DWORD kNoProgressBound = 60000;  // platform ms

enum Fault : int { kParity, kFraming, kBreak, kOverrun, kFaultCount };
const char* const kFaultNames[kFaultCount] = {"parity", "framing", "break", "overrun"};
constexpr DWORD kExpectedError[kFaultCount] = {CE_RXPARITY, CE_FRAME, CE_BREAK, CE_OVERRUN};
constexpr DWORD kExpectedEvent[kFaultCount] = {EV_ERR, EV_ERR, EV_BREAK, EV_ERR};

class LineFaults : public OpenPortTest {
 protected:
  void SetUp() override {
    LyncomTest::SetUp();
    if (HasFatalFailure()) return;
    peer_ = LivePeer();
    sim::AdapterOptions paced;
    paced.paced = true;  // an unpaced line waits for room, and never overruns
    adapter_ = Plug(lynex::kLynex760, peer_, paced);
    ASSERT_FALSE(HasFailure());
    id_ = adapter_->Device();
    OpenSettled();
    // Slow enough that the FIFO never fills unless the test holds the bulk-in pipe.
    DCB dcb = GetState(port_);
    dcb.BaudRate = 9600;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    ASSERT_TRUE(SetTimeouts(port_, MAXDWORD, MAXDWORD, 200));
  }

  void Stream(std::uint64_t from, size_t n) {
    std::vector<BYTE> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = soak::StreamByte(key_, from + i);
    peer_->Inject(bytes);
  }
  // Reads until the check has reached `until`; false (reported) when the stream went wrong.
  bool ReadUpTo(soak::StreamCheck& check, std::uint64_t until, const char* fault) {
    std::vector<BYTE> buffer(4096);
    ULONGLONG progress_at = host::Now();
    while (check.Position() < until) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), until - check.Position()));
      if (!ReadFile(port_, buffer.data(), want, &got, nullptr)) {
        ADD_FAILURE() << "ReadFile failed after a " << fault << " fault: " << GetLastError() << "; seed "
                      << seed_;
        return false;
      }
      if (!check.Take(buffer.data(), got)) {
        ADD_FAILURE() << "the stream after a " << fault << " fault arrived damaged: " << check.FirstBad()
                      << "; seed " << seed_ << "; " << Whereabouts();
        return false;
      }
      if (got) progress_at = host::Now();
      if (host::Now() - progress_at > kNoProgressBound) {
        ADD_FAILURE() << "the stream stopped at " << check.Position() << " of " << until << " after a "
                      << fault << " fault; seed " << seed_ << "; " << Whereabouts();
        return false;
      }
    }
    return true;
  }

  std::uint64_t seed_ = soak::RunSeed();
  std::uint64_t key_ = soak::Mix(seed_ + 77);
};

TEST_F(LineFaults, ReportedAndTheDataAroundThemIntact) {
  const std::uint64_t faults = soak::Setting("LYN_SOAK_FAULTS", kDefaultFaults);
  std::mt19937 rng(static_cast<unsigned>(seed_));
  soak::StreamCheck check(key_);
  std::uint64_t pos = 0;
  long counts[kFaultCount] = {};
  ULONGLONG lost = 0;
  Fault previous = kFaultCount;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t round = 0; round < faults && !HasFailure(); ++round) {
    const Fault fault = static_cast<Fault>(rng() % kFaultCount);
    ++counts[fault];
    // A comm-event wait under way before the fault comes. The late report of the previous
    // round's overrun may end it at once: then it starts again.
    DWORD events = 0;
    std::unique_ptr<AppCall> started;
    for (int attempt = 0; attempt < 5; ++attempt) {
      started.reset();
      ASSERT_TRUE(SetCommMask(port_, EV_ERR | EV_BREAK));
      started = std::make_unique<AppCall>(
          [&] { return static_cast<DWORD>(WaitCommEvent(port_, &events, nullptr)); });
      ASSERT_TRUE(WaitCondition([&] { return started->Done(0) || host::WaitForWaiters(CommEventOf(), 1, 0); },
                                kBound))
          << "the comm-event wait never began";
      if (!started->Done(0)) break;
      ASSERT_EQ(previous, kOverrun) << "a comm event " << events << " before the fault; seed " << seed_;
    }
    ASSERT_FALSE(started->Done(0)) << "comm events keep coming before the fault; seed " << seed_;
    AppCall& wait = *started;

    const size_t before = 1 + rng() % 120;
    const size_t after = 1 + rng() % 120;
    switch (fault) {
      case kParity:
      case kFraming:
        // The character with the error is the stream's own next one: it is kept.
        Stream(pos, before);
        peer_->InjectError(soak::StreamByte(key_, pos + before),
                           fault == kParity ? sim::kCharParityError : sim::kCharFramingError);
        Stream(pos + before + 1, after);
        pos += before + 1 + after;
        break;
      case kBreak:
        Stream(pos, before);
        peer_->SendBreak();
        Stream(pos + before, after);
        pos += before + after;
        break;
      case kOverrun: {
        // The bulk-in pipe held: the FIFO fills and what the line brings on top is lost.
        host::usb::Fault hold;
        hold.kind = host::usb::Fault::kNoCompletion;
        hold.endpoint = sim::kBulkInEndpoint;
        host::usb::InjectFault(id_, hold);
        const sim::FifoState start = adapter_->Fifos();
        Stream(pos, before);
        ASSERT_TRUE(host::usb::WaitHeld(id_, sim::kBulkInEndpoint, 1, kBound))
            << "the reader's transfer was never held";
        const size_t burst = 1024 + 1 + rng() % 200;
        Stream(pos + before, burst);
        // Every character off the line, stored or lost.
        ASSERT_TRUE(adapter_->WaitUntil(
            [&] {
              const sim::FifoState f = adapter_->Fifos();
              return f.rx_bytes + f.overruns == start.rx_bytes + start.overruns + before + burst;
            },
            kBound));
        const ULONGLONG dropped = adapter_->Fifos().overruns - start.overruns;
        EXPECT_GT(dropped, 0u);
        host::usb::ReleaseHeld(id_, sim::kBulkInEndpoint);
        // Everything up to the FIFO's last character comes, then the stream goes on after the hole.
        ASSERT_TRUE(ReadUpTo(check, pos + before + burst - dropped, kFaultNames[fault]));
        check.Skip(dropped);
        lost += dropped;
        // The overrun went out in a line-status message per batch of the line: let them all
        // leave the adapter, so that at most the last one reaches the next round.
        ASSERT_TRUE(adapter_->WaitUntil([&] { return adapter_->Fifos().status_level == 0; }, kBound))
            << "the adapter's status messages were never taken";
        Stream(pos + before + burst, after);
        pos += before + burst + after;
        break;
      }
      default: break;
    }
    ASSERT_TRUE(ReadUpTo(check, pos, kFaultNames[fault]));
    if (!wait.Done()) {
      SetCommMask(port_, 0);  // ends the wait, so that its thread can be joined
      FAIL() << "no comm event for a " << kFaultNames[fault] << " fault; seed " << seed_;
    }
    EXPECT_TRUE(wait.Result());
    // The late report of the previous round's overrun may have ended the wait before this
    // round's fault came: the next report holds it (a report holds every event since the mask).
    if (previous == kOverrun && (events & kExpectedEvent[fault]) != kExpectedEvent[fault]) {
      AppCall again([&] { return static_cast<DWORD>(WaitCommEvent(port_, &events, nullptr)); });
      if (!again.Done()) {
        SetCommMask(port_, 0);
        FAIL() << "no comm event for a " << kFaultNames[fault] << " fault after a late one; seed " << seed_;
      }
    }
    EXPECT_EQ(events & kExpectedEvent[fault], kExpectedEvent[fault])
        << "events " << events << " for a " << kFaultNames[fault] << " fault; seed " << seed_;
    const Status status = GetStatus(port_);
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.errors & kExpectedError[fault], kExpectedError[fault])
        << "errors " << status.errors << " for a " << kFaultNames[fault] << " fault; seed " << seed_;
    // An overrun spans several of the adapter's batches, each with its own line-status message:
    // the last of them may come in after the round that made it.
    const DWORD late = previous == kOverrun ? CE_OVERRUN : 0;
    previous = fault;
    EXPECT_EQ(status.errors & ~(kExpectedError[fault] | CE_RXOVER | late), 0u)
        << "errors " << status.errors << " for a " << kFaultNames[fault] << " fault; seed " << seed_;
    if (fault != kOverrun) {
      EXPECT_EQ(status.errors & CE_RXOVER, 0u) << "a loss reported where nothing was lost; seed " << seed_;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "faults: %llu faults (parity %ld, framing %ld, break %ld, overrun %ld), %llu bytes checked, %llu lost "
      "to overruns as made, seed %llu, %.1f s\n",
      static_cast<unsigned long long>(faults), counts[kParity], counts[kFraming], counts[kBreak],
      counts[kOverrun], static_cast<unsigned long long>(check.Position()),
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(seed_), seconds);
  EXPECT_EQ(adapter_->Fifos().overruns, lost) << "an overrun the test did not make";
}

}  // namespace
}  // namespace lyncomtest
