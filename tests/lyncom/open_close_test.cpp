// Open and close: the defaults an open sets, the commands each sends on the wire, the close's
// pause after a write, one open at a time (also when two come at once, or one comes during a
// close), and opens and closes whose commands fail.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

using Seq = std::vector<std::pair<BYTE, WORD>>;

const std::vector<BYTE> kOpenRecord = {0x00, 0x60, 0x68, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
namespace wire = lynex::wire;
// Command 6's value as it goes on the wire: sign-extended.
constexpr WORD kOpenOnWire = sim::wire::kOpenValue;
const Seq kOpenSequence = {{wire::kCmdPortConfig, 0},
                           {wire::kCmdOpen, kOpenOnWire},
                           {wire::kCmdOpen2, 0},
                           {wire::kCmdPurge, wire::kPurgeRx},
                           {wire::kCmdPurge, wire::kPurgeTx},
                           {wire::kCmdOpen, kOpenOnWire},
                           {wire::kCmdOpen2, 0}};

class OpenCloseTest : public PluggedTest {};

TEST_F(OpenCloseTest, AnOpenConfiguresTheDefaultsAndStartsThePort) {
  host::usb::ClearTrace(id_);
  HANDLE port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);

  const std::vector<Command> commands = Commands(id_);
  EXPECT_EQ(Sequence(commands), kOpenSequence);
  for (const Command& c : commands) EXPECT_EQ(c.index, 3u) << "command " << int(c.request);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].data, kOpenRecord);
  sim::PortState state = adapter_->Port();
  EXPECT_TRUE(state.open);
  EXPECT_EQ(state.opens, 2u);
  EXPECT_EQ(state.enables, 2u);
  EXPECT_EQ(state.rx_purges, 1u);
  EXPECT_EQ(state.tx_purges, 1u);

  DCB dcb = GetState(port);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
  EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
  EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fDsrSensitivity, 0u);
  EXPECT_EQ(dcb.fTXContinueOnXoff, 0u);
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);
  EXPECT_EQ(dcb.fNull, 0u);
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
  EXPECT_EQ(dcb.ErrorChar, 4);
  EXPECT_EQ(dcb.EofChar, 0);
  EXPECT_EQ(dcb.EvtChar, 0);
  EXPECT_EQ(dcb.XoffLim, 16384u);
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(port, &t));
  EXPECT_EQ(t.ReadIntervalTimeout, 250u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
  DWORD mask = 1;
  EXPECT_TRUE(GetCommMask(port, &mask));
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(CloseHandle(port));
}

// What one opening set up, the next undoes: settings, time-outs and what was received.
TEST_F(OpenCloseTest, EachOpenStartsFromTheDefaults) {
  HANDLE port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  DCB dcb = GetState(port);
  dcb.BaudRate = 57600;
  dcb.ByteSize = 7;
  dcb.fOutX = 1;
  ASSERT_TRUE(SetCommState(port, &dcb));
  ASSERT_TRUE(SetTimeouts(port, 1, 2, 3, 4, 5));
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
  peer_->Inject(Pattern(10));
  ASSERT_TRUE(WaitInQueue(port, 10));
  ASSERT_TRUE(CloseHandle(port));

  port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  dcb = GetState(port);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.fOutX, 0u);
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(port, &t));
  EXPECT_EQ(t.ReadIntervalTimeout, 250u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
  DWORD mask = 1;
  EXPECT_TRUE(GetCommMask(port, &mask));
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(GetStatus(port).stat.cbInQue, 0u);
  EXPECT_EQ(Records(id_).back(), kOpenRecord);
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(OpenCloseTest, ACloseRightAfterTheOpenSendsItsCommandAtOnce) {
  HANDLE port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  host::usb::ClearTrace(id_);
  const ULONGLONG start = host::Now();
  EXPECT_TRUE(CloseHandle(port));
  const std::vector<Command> commands = Commands(id_);
  EXPECT_EQ(Sequence(commands), (Seq{{7, 0}}));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].index, 3u);
  EXPECT_LT(commands[0].issued_ms - start, 900u) << "no write, no pause";
  EXPECT_FALSE(adapter_->Port().open);
  EXPECT_EQ(adapter_->Port().closes, 1u);
}

// The close gives the bytes of the last write the time they need on the line at the port's
// rate and framing (start, data, parity and stop bits per character), plus one USB frame, before
// it tells the adapter.
struct PauseCase {
  const char* name;
  DWORD rate;
  BYTE byte_size;
  BYTE parity;
  BYTE stop_bits;
  DWORD bytes;
  DWORD pause_ms;  // what the line needs, rounded up, plus 1 ms
};
void PrintTo(const PauseCase& c, std::ostream* os) {
  *os << c.name;
}
class ClosePauseTest : public OpenCloseTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(ClosePauseTest, TheClosePausesAsLongAsTheLineNeeds) {
  const PauseCase& c = GetParam();
  HANDLE port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  DCB dcb = GetState(port);
  dcb.BaudRate = c.rate;
  dcb.ByteSize = c.byte_size;
  dcb.Parity = c.parity;
  dcb.StopBits = c.stop_bits;
  ASSERT_TRUE(SetCommState(port, &dcb));
  ASSERT_TRUE(Write(port, Pattern(600)));
  ASSERT_TRUE(Write(port, Pattern(c.bytes, 2)));
  ASSERT_TRUE(peer_->WaitReceived(600 + c.bytes, kBound));
  host::usb::ClearTrace(id_);
  const ULONGLONG start = host::Now();
  EXPECT_TRUE(CloseHandle(port));
  const std::vector<Command> commands = Commands(id_);
  ASSERT_EQ(Sequence(commands), (Seq{{7, 0}}));
  // Sleep never ends early; the last write counts, not the sum.
  EXPECT_GE(commands[0].issued_ms - start, c.pause_ms);
  EXPECT_LT(commands[0].issued_ms - start, c.pause_ms + 900u);

  // A new opening starts its count again.
  port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  host::usb::ClearTrace(id_);
  const ULONGLONG again = host::Now();
  EXPECT_TRUE(CloseHandle(port));
  ASSERT_EQ(Commands(id_).size(), 1u);
  EXPECT_LT(Commands(id_)[0].issued_ms - again, 900u) << "no write, no pause";
}

INSTANTIATE_TEST_SUITE_P(Lines, ClosePauseTest,
                         ::testing::Values(
                             // 1000 x 10 bits at 9600: 1041.7 ms.
                             PauseCase{"Rate9600With8N1", 9600, 8, NOPARITY, ONESTOPBIT, 1000, 1043},
                             // 4096 x 10 bits at 921600: 44.4 ms, where one millisecond a byte made it 4 s.
                             PauseCase{"Rate921600With8N1", 921600, 8, NOPARITY, ONESTOPBIT, 4096, 46},
                             // 100 x 11 bits at 1200: 916.7 ms, where one millisecond a byte cut it at 100.
                             PauseCase{"Rate1200With7E2", 1200, 7, EVENPARITY, TWOSTOPBITS, 100, 918},
                             // 40 x 7.5 bits at 300: exactly 1000 ms.
                             PauseCase{"Rate300With5N1AndAHalf", 300, 5, NOPARITY, ONE5STOPBITS, 40, 1001}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                           return std::string(info.param.name);
                         });

// An open that comes while a close is under way waits for the close to finish (its command and
// the transport's close), then opens as usual: the close cannot end it.
TEST_F(OpenCloseTest, AnOpenDuringACloseWaitsForItAndIsNotClosedUnderItself) {
  static thread_local bool closer = false;
  static thread_local bool opener = false;
  std::mutex mu;
  std::condition_variable cv;
  bool opener_at_lock = false;
  bool timed_out = false;
  std::unique_ptr<AppCall> open;
  HANDLE second = INVALID_HANDLE_VALUE;
  HANDLE first = Open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  host::usb::ClearTrace(id_);
  intercept::Arm();
  intercept::OnCall(intercept::Api::kEnterSection, [&](const intercept::CallInfo&) {
    if (!opener) return;
    opener = false;  // the open's first lock
    std::lock_guard<std::mutex> lock(mu);
    opener_at_lock = true;
    cv.notify_all();
  });
  // The close is past its state change (the port shows closed) and has its command still to send.
  intercept::OnCall(intercept::Api::kVendor, [&](const intercept::CallInfo& info) {
    if (!closer || info.request != lynex::wire::kCmdClose) return;
    closer = false;
    open = std::make_unique<AppCall>([&] {
      opener = true;
      second = Open();
      opener = false;
      return static_cast<DWORD>(second != INVALID_HANDLE_VALUE);
    });
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return opener_at_lock; })) timed_out = true;
  });
  AppCall close([&] {
    closer = true;
    const BOOL ok = CloseHandle(first);
    closer = false;
    return static_cast<DWORD>(ok);
  });
  ASSERT_TRUE(close.Done());
  EXPECT_TRUE(close.Result());
  ASSERT_TRUE(open) << "the close sent no command 7";
  ASSERT_TRUE(open->Done());
  intercept::Disarm();
  EXPECT_FALSE(timed_out) << "the open never reached the port's locks";
  ASSERT_EQ(open->Result(), 1u) << "the open after the close failed";

  // On the wire: the close's command, then the whole open; the adapter's port is open.
  Seq expected = {{7, 0}};
  expected.insert(expected.end(), kOpenSequence.begin(), kOpenSequence.end());
  EXPECT_EQ(Sequence(Commands(id_)), expected);
  EXPECT_TRUE(adapter_->Port().open);
  DWORD written = 0;
  EXPECT_TRUE(Write(second, Pattern(20), &written));
  EXPECT_EQ(written, 20u) << "the opening was closed under itself";
  ASSERT_TRUE(peer_->WaitReceived(20, kBound));
  EXPECT_EQ(peer_->Received(), Pattern(20));
  EXPECT_TRUE(CloseHandle(second));
}

TEST_F(OpenCloseTest, ASecondOpenIsRefusedAndTheFirstCarriesOn) {
  HANDLE first = Open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  const size_t commands = Commands(id_).size();
  SetLastError(0);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the port is in use";
  EXPECT_EQ(Commands(id_).size(), commands) << "the refused open sends nothing";
  ASSERT_TRUE(Write(first, Pattern(20)));
  ASSERT_TRUE(peer_->WaitReceived(20, kBound));
  EXPECT_EQ(peer_->Received(), Pattern(20));
  EXPECT_TRUE(CloseHandle(first));
  HANDLE again = Open();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(again));
}

// Two opens that both found the port closed meet at its open lock: only one may open it.
TEST_F(OpenCloseTest, TwoOpensAtTheSameMomentOpenOnce) {
  static thread_local bool racer = false;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool timed_out = false;
  intercept::Arm();
  intercept::OnCall(intercept::Api::kEnterSection, [&](const intercept::CallInfo&) {
    if (!racer) return;
    racer = false;  // only the first lock of the open
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; })) timed_out = true;
  });
  HANDLE handles[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  auto open = [&](int slot) {
    return [&, slot] {
      racer = true;
      handles[slot] = Open();
      racer = false;
      return static_cast<DWORD>(handles[slot] != INVALID_HANDLE_VALUE);
    };
  };
  {
    AppCall a(open(0));
    AppCall b(open(1));
    ASSERT_TRUE(a.Done());
    ASSERT_TRUE(b.Done());
    EXPECT_EQ(a.Result() + b.Result(), 1u) << "both opens succeeded";
  }
  intercept::Disarm();
  EXPECT_FALSE(timed_out) << "the two opens never met at the lock";
  // Whichever won holds the port: a third open is refused until the winner's handle is gone.
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  for (HANDLE h : handles) {
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
  }
  HANDLE again = Open();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

// The open sends seven commands; only the last one's failure fails the open, and such a failed
// open is undone, so that the port opens once the adapter answers again.
class StartCommandFaultTest : public PluggedTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(StartCommandFaultTest, OnlyTheLastCommandDecidesAndAFailureIsUndone) {
  const DWORD failing = GetParam();  // 1..7
  host::usb::ClearTrace(id_);
  host::usb::Fault fault;
  fault.kind = host::usb::Fault::kStall;
  fault.endpoint = 0;
  fault.skip = failing - 1;
  fault.count = 1;
  host::usb::InjectFault(id_, fault);
  HANDLE port = Open();
  EXPECT_EQ(Sequence(Commands(id_)), kOpenSequence);
  if (failing < 7) {
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
  } else {
    EXPECT_EQ(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE)) << "the failure names no cause";
  }
  host::usb::ClearFaults(id_);
  host::usb::ClearTrace(id_);
  port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << "the port stays refused after a failed open";
  EXPECT_EQ(Sequence(Commands(id_)), kOpenSequence);
  ASSERT_TRUE(Write(port, Pattern(8)));
  ASSERT_TRUE(peer_->WaitReceived(8, kBound));
  EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Commands, StartCommandFaultTest, ::testing::Range<DWORD>(1, 8));

// A close whose command fails leaves the transport's port open; the next open opens it again.
TEST_F(OpenCloseTest, ACloseWhoseCommandFailsStillLetsThePortOpenAgain) {
  HANDLE port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  host::usb::Fault fault;
  fault.kind = host::usb::Fault::kStall;
  host::usb::InjectFault(id_, fault);
  CloseHandle(port);
  host::usb::ClearFaults(id_);
  port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  peer_->Inject(Pattern(12));
  ASSERT_TRUE(WaitInQueue(port, 12));
  EXPECT_EQ(Read(port, 12), Pattern(12));
  EXPECT_TRUE(CloseHandle(port));
}

// The close entry refuses what is not one of its contexts, and says so only in a zone that is off.
TEST_F(OpenCloseTest, ACloseOfSomethingElseIsRefused) {
  auto close = Entry<BOOL (*)(DWORD_PTR)>(u"COM_Close");
  auto deinit = Entry<BOOL (*)(DWORD_PTR)>(u"COM_Deinit");
  ASSERT_TRUE(close && deinit);
  std::vector<BYTE> stranger(4096, 0);
  for (DWORD_PTR context : {DWORD_PTR{0}, reinterpret_cast<DWORD_PTR>(stranger.data())}) {
    SetLastError(0);
    EXPECT_FALSE(close(context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(deinit(context));
  }
  EXPECT_FALSE(Has(u"LYN_Close: ERROR_INVALID_HANDLE\n"));
}

}  // namespace
}  // namespace lyncomtest
