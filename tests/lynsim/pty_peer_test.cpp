// The pty peer through the whole stack: a program on the pty's slave (this test, with raw
// termios) talks to the echo application on the simulated device, which uses the serial API
// only; lyncom, lynusb, the bus and the adapter carry the bytes both ways.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "com1.h"
#include "echo_app.h"
#include "fixture.h"
#include "host/devmgr.h"
#include "host/usb.h"
#include "line_peers.h"
#include "pty_peer.h"
#include "sim/adapter.h"

namespace {

constexpr DWORD kBoundMs = 20000;    // platform ms
constexpr int kRealBoundMs = 20000;  // real ms for the test's own reads and writes on the pty
constexpr DWORD kBaud = 921600;

// What a program on the pty does: open the slave, raw mode.
int OpenSlave(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Writes all of data, waiting (bounded) while the pty holds it back; false on the bound.
bool WriteAll(int fd, const std::vector<BYTE>& data, const std::atomic<bool>* cancel = nullptr) {
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealBoundMs);
  while (done < data.size()) {
    if (cancel && cancel->load()) return false;
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  return true;
}

// Reads exactly count bytes, bounded; returns what came.
std::vector<BYTE> ReadExactly(int fd, size_t count) {
  std::vector<BYTE> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealBoundMs);
  BYTE buf[4096];
  while (got.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// Every byte value, in a pattern that does not repeat with the pty's or the FIFOs' sizes.
std::vector<BYTE> Pattern(size_t size) {
  std::vector<BYTE> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i < 256 ? i : (i * 31 + i / 251) & 0xFF);
  return data;
}

struct EchoRun {
  lynsim::EchoReport report;
};

DWORD EchoThread(LPVOID parameter) {
  static_cast<EchoRun*>(parameter)->report = lynsim::RunEchoApp(u"COM1:", kBaud, true);
  return 0;
}

class PtyPeerTest : public lyntest::PlatformTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    pty_ = lynsim::PtyPeer::Open({}, &error);
    ASSERT_TRUE(pty_) << error;
    sim::AdapterOptions options;
    options.paced = GetParam();
    ASSERT_NO_FATAL_FAILURE(lyntest::PlugCom1(&adapter_, kBoundMs, pty_, options));
    app_ = CreateThread(nullptr, 0, EchoThread, &echo_, 0, nullptr);
    ASSERT_TRUE(app_);
    // The application has opened and set the port once the adapter runs its handshake.
    ASSERT_TRUE(
        adapter_->WaitUntil([&] { return adapter_->Line().handshake && adapter_->Port().open; }, kBoundMs))
        << "the echo application to open COM1:";
    slave_ = OpenSlave(pty_->SlavePath());
    ASSERT_GE(slave_, 0) << pty_->SlavePath();
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (adapter_) {
      adapter_->Unplug();
      EXPECT_TRUE(adapter_->WaitGone(kBoundMs)) << "removal to finish";
    }
    if (app_) {
      // The unplug ends the application's blocked call.
      EXPECT_EQ(WaitForSingleObject(app_, kBoundMs), WAIT_OBJECT_0) << "the echo application to end";
      CloseHandle(app_);
    }
    adapter_.reset();
    pty_.reset();
    host::usb::UninstallClientDriver(u"liblynusb.so");
    PlatformTest::TearDown();
  }

  // Where the bytes are: for a failure's message.
  std::string Whereabouts() const {
    const lynsim::PtyFigures f = pty_->Figures();
    const sim::FifoState q = adapter_->Fifos();
    const sim::AdapterLines out = adapter_->OutputLines();
    return "the peer took " + std::to_string(f.from_pty) + " bytes from the pty and gave it " +
           std::to_string(f.to_pty) + "; the adapter stored " + std::to_string(q.rx_bytes) + " from the line (" +
           std::to_string(q.rx_level) + " held) and sent " + std::to_string(q.tx_bytes) + " (" +
           std::to_string(q.tx_level) + " held), RTS " + (out.rts ? "on" : "off") + ", DTR " +
           (out.dtr ? "on" : "off") + (q.rx_throttled ? ", receive throttled" : "") +
           (q.tx_held_cts ? ", transmitter held by CTS" : "");
  }

  std::shared_ptr<lynsim::PtyPeer> pty_;
  std::unique_ptr<sim::Adapter> adapter_;
  EchoRun echo_;
  HANDLE app_ = nullptr;
  int slave_ = -1;
};

TEST_P(PtyPeerTest, EveryByteValueGoesRoundInOrder) {
  const std::vector<BYTE> data = Pattern(6000);
  ASSERT_TRUE(WriteAll(slave_, data));
  const std::vector<BYTE> back = ReadExactly(slave_, data.size());
  ASSERT_EQ(back.size(), data.size()) << "bytes echoed back through the stack; " << Whereabouts();
  EXPECT_EQ(back, data);
  // The peer counts a write once it has returned, which may be after the bytes were read here.
  EXPECT_TRUE(lyntest::WaitCondition([&] { return pty_->Figures().to_pty == data.size(); }, kBoundMs))
      << "the peer's count of bytes to the pty: " << pty_->Figures().to_pty;
  EXPECT_EQ(pty_->Figures().from_pty, data.size());
  EXPECT_EQ(adapter_->Fifos().overruns, 0u);
}

// The program on the pty stops reading; the application keeps echoing until the whole chain
// is full (the pty refuses the device's bytes, the adapter's TX FIFO fills, the application
// stops reading, the driver drops RTS and the peer stops taking from the pty). When the
// program reads again, every byte arrives, in order.
TEST_P(PtyPeerTest, NothingIsLostWhileTheProgramStopsReading) {
  const std::vector<BYTE> data = Pattern(192 * 1024);
  std::atomic<bool> give_up{false};
  std::atomic<bool> written{false};
  std::thread writer([&] { written = WriteAll(slave_, data, &give_up); });
  const bool held = adapter_->WaitUntil(
      [&] {
        return pty_->Figures().rts_stops > 0 && pty_->Figures().pty_full > 0 &&
               adapter_->Fifos().tx_level == sim::AdapterOptions{}.tx_fifo;
      },
      kBoundMs);
  EXPECT_TRUE(held) << "the chain to fill: RTS stops " << pty_->Figures().rts_stops << ", pty full "
                    << pty_->Figures().pty_full << ", TX FIFO " << adapter_->Fifos().tx_level;
  EXPECT_LT(pty_->Figures().from_pty, data.size()) << "the peer stopped taking from the pty";
  const std::vector<BYTE> back = ReadExactly(slave_, data.size());
  give_up = true;
  writer.join();
  EXPECT_TRUE(written) << "the program's writes went through";
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echo differs from what was sent";
  EXPECT_EQ(adapter_->Fifos().overruns, 0u);
}

// The program closes the slave and opens it again: the peer keeps its own descriptor of the
// slave, so what the device sent meanwhile waits, and nothing hangs up.
TEST_P(PtyPeerTest, TheProgramMayCloseAndReopenTheSlave) {
  const std::vector<BYTE> first = Pattern(300);
  ASSERT_TRUE(WriteAll(slave_, first));
  ASSERT_EQ(ReadExactly(slave_, first.size()), first);
  close(slave_);
  slave_ = OpenSlave(pty_->SlavePath());
  ASSERT_GE(slave_, 0);
  const std::vector<BYTE> second(first.rbegin(), first.rend());
  ASSERT_TRUE(WriteAll(slave_, second));
  EXPECT_EQ(ReadExactly(slave_, second.size()), second);
}

INSTANTIATE_TEST_SUITE_P(Pacing, PtyPeerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Paced" : "Unpaced";
                         });

// The pty has no modem lines: the peer holds CTS, DSR and DCD on, or off when asked.
TEST(PtyPeerLines, HeldOnOrOffAsAsked) {
  for (const bool on : {true, false}) {
    std::string error;
    lynsim::PtyPeerOptions options;
    options.lines_on = on;
    auto pty = lynsim::PtyPeer::Open(options, &error);
    ASSERT_TRUE(pty) << error;
    const sim::PeerLines lines = pty->Lines();
    EXPECT_EQ(lines.cts, on);
    EXPECT_EQ(lines.dsr, on);
    EXPECT_EQ(lines.dcd, on);
    EXPECT_FALSE(lines.ri);
  }
}

// The peers hold what they have for a moment after the port's opening raised DTR. The line
// thread asks Pending (held: nothing) and then NextPoll; when the hold ends between the two,
// NextPoll must still ask for a poll, or the line thread sleeps with the bytes never sent.
class HoldOffTest : public lyntest::PlatformTest {
 protected:
  // Pending saw the hold; the hold then ends before NextPoll is asked.
  void HoldEndsBetweenPendingAndNextPoll(sim::Peer& peer, size_t count) {
    const ULONGLONG due = peer.NextPoll();
    ASSERT_NE(due, 0u) << "the peer holds its bytes and asks for a poll when that ends";
    ASSERT_LT(host::Now(), due) << "the hold ended too early for the test";
    EXPECT_EQ(peer.Pending(), 0u) << "held";
    host::SetClockSpeed(1000.0);
    Sleep(static_cast<DWORD>(due - host::Now() + 1));
    ASSERT_GE(host::Now(), due);
    const ULONGLONG again = peer.NextPoll();
    EXPECT_NE(again, 0u) << "the hold's end went unnoticed: the line thread would sleep for good";
    EXPECT_LE(again, host::Now());
    EXPECT_EQ(peer.Pending(), count);
    EXPECT_EQ(peer.NextPoll(), 0u) << "once seen, the hold's end asks for nothing more";
  }
};

TEST_F(HoldOffTest, ThePtyPeerAsksForAPollWhenItsHoldEnds) {
  std::string error;
  auto pty = lynsim::PtyPeer::Open({}, &error);
  ASSERT_TRUE(pty) << error;
  // A slow clock: the hold lasts ten seconds of real time, while the bytes reach the peer.
  host::SetClockSpeed(0.01);
  pty->AdapterLinesChanged({true, true, false});
  const int slave = OpenSlave(pty->SlavePath());
  ASSERT_GE(slave, 0);
  const std::vector<BYTE> data = Pattern(100);
  ASSERT_TRUE(WriteAll(slave, data));
  ASSERT_TRUE(lyntest::WaitCondition([&] { return pty->NextPoll() != 0; }, 1000))
      << "the bytes to reach the peer";
  HoldEndsBetweenPendingAndNextPoll(*pty, data.size());
  close(slave);
}

TEST_F(HoldOffTest, TheTextPeerAsksForAPollWhenItsHoldEnds) {
  lynsim::TextPeer text("hello\n");
  host::SetClockSpeed(0.01);
  text.AdapterLinesChanged({true, true, false});
  HoldEndsBetweenPendingAndNextPoll(text, 6);
}

// The link is made at the chosen path, never over an existing file, and goes with the peer.
TEST(PtyPeerLink, MadeAndRemoved) {
  const std::string dir = ::testing::TempDir();
  const std::string link = dir + "/lynsim-pty-link-" + std::to_string(getpid());
  unlink(link.c_str());
  std::string error;
  lynsim::PtyPeerOptions options;
  options.link = link;
  {
    auto pty = lynsim::PtyPeer::Open(options, &error);
    ASSERT_TRUE(pty) << error;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(pty->SlavePath(), target);
    EXPECT_FALSE(lynsim::PtyPeer::Open(options, &error)) << "a second link over the first";
    EXPECT_EQ(error, link + " already links to " + pty->SlavePath() +
                         ": if no other lynsim uses it, remove it with rm " + link);
  }
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link outlived its peer";
}

// What a killed run leaves (a link to a pty that is gone), or a file of someone else's: the link
// is not made, and the reason says what is there and how to clear it.
TEST(PtyPeerLink, AnExistingPathIsLeftAndExplained) {
  const std::string link = ::testing::TempDir() + "/lynsim-pty-stale-" + std::to_string(getpid());
  const struct {
    bool stale_link;  // else a plain file
    std::string reason;
  } kCases[] = {
      {true, link +
                 " is a stale link to /dev/pts/lynsim-gone, which is gone (left by a run that did not end "
                 "cleanly): remove it with rm " +
                 link},
      {false, link + " exists and is not a link: lynsim replaces no file; choose another path"},
  };
  for (const auto& c : kCases) {
    unlink(link.c_str());
    if (c.stale_link) {
      ASSERT_EQ(symlink("/dev/pts/lynsim-gone", link.c_str()), 0);
    } else {
      std::ofstream(link) << "someone's\n";
    }
    lynsim::PtyPeerOptions options;
    options.link = link;
    std::string error;
    EXPECT_FALSE(lynsim::PtyPeer::Open(options, &error));
    EXPECT_EQ(error, c.reason);
    char target[256] = {};
    EXPECT_EQ(readlink(link.c_str(), target, sizeof target - 1) > 0, c.stale_link) << "the path as it was";
    unlink(link.c_str());
  }
}

}  // namespace
