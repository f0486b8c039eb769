// The status thread, fed exact interrupt messages by a raw device.
#include <thread>

#include "harness.h"

namespace lyntest {
namespace {

constexpr BYTE kIntr = sim::kInterruptInEndpoint;
namespace wire = lynex::wire;

// The adapter's two status messages: the modem lines that are on, the line's conditions.
std::vector<BYTE> Modem(BYTE lines) {
  return {wire::kTypeModemStatus, lines};
}
std::vector<BYTE> LineStatus(BYTE conditions) {
  return {wire::kTypeLineStatus, conditions};
}

struct StatusState {
  DWORD events;   // EventFlags
  DWORD hold;     // HoldFlags
  DWORD errors;   // ErrorFlags
  DWORD modem;    // ModemStatus
  DWORD pending;  // EventPending
};

struct StatusCase {
  const char* name;
  DWORD mask;
  std::vector<std::vector<BYTE>> messages;
  StatusState expected;
  std::vector<std::u16string> printed;
};

class StatusFixture : public RawPortTest {
 protected:
  StatusFixture() : RawPortTest(kIntr) {}
  StatusState State() { return {View().events, View().hold, View().errors, View().modem, View().pending}; }
};

constexpr DWORD kNoDcdNoDsr = kHoldDsrOff | kHoldRlsdOff;

const StatusCase kStatusCases[] = {
    // CTS and DSR come on: both change; only CTS is awaited. DSR on clears hold bit 1, DCD off
    // sets bit 2, CTS on leaves bit 0 alone.
    {"CtsDsrOn",
     EV_CTS,
     {Modem(wire::kModemCts | wire::kModemDsr)},
     {EV_CTS | EV_DSR, kHoldRlsdOff, 0, MS_CTS_ON | MS_DSR_ON, 1},
     {}},
    {"ChangeNotAwaited",
     EV_RLSD,
     {Modem(wire::kModemCts | wire::kModemDsr)},
     {EV_CTS | EV_DSR, kHoldRlsdOff, 0, MS_CTS_ON | MS_DSR_ON, 0},
     {}},
    // CTS dropped is latched, also when it comes back.
    {"CtsDropLatched",
     EV_CTS,
     {Modem(wire::kModemCts), Modem(0), Modem(wire::kModemCts)},
     {EV_CTS, kHoldCtsOff | kNoDcdNoDsr, 0, MS_CTS_ON, 1},
     {}},
    {"DcdOnOff",
     EV_RLSD,
     {Modem(wire::kModemDcd), Modem(0)},
     {EV_RLSD, kHoldCtsOff | kNoDcdNoDsr, 0, 0, 1},
     {}},
    {"RingIndicatorRaisesNothing",
     0xFFFF,
     {Modem(wire::kModemRi)},
     {0, kHoldCtsOff | kNoDcdNoDsr, 0, MS_RING_ON, 0},
     {}},
    {"BreakNotAwaited", 0, {LineStatus(wire::kLineBreak)}, {EV_BREAK, 0, CE_BREAK, 0, 0}, {}},
    {"BreakAwaited", EV_BREAK, {LineStatus(wire::kLineBreak)}, {EV_BREAK, kHoldBreak, CE_BREAK, 0, 1}, {}},
    {"HighTypeBitsIgnored",
     EV_BREAK,
     {{0x10 | wire::kTypeLineStatus, wire::kLineBreak}},
     {EV_BREAK, kHoldBreak, CE_BREAK, 0, 1},
     {}},
    {"Overrun", 0, {LineStatus(wire::kLineOverrun)}, {0, 0, CE_OVERRUN, 0, 0}, {u"Buffer Over Run \n"}},
    {"ParityAndFraming",
     0,
     {LineStatus(wire::kLineParity | wire::kLineFraming)},
     {0, 0, CE_RXPARITY | CE_FRAME, 0, 0},
     {}},
    {"ErrorAwaited", EV_ERR, {LineStatus(wire::kLineFraming)}, {EV_ERR, 0, CE_FRAME, 0, 1}, {}},
    {"BitsWithoutEffect", EV_ERR, {{0x03, 0x30}}, {0, 0, 0, 0, 0}, {}},
    {"UnknownTypeIgnored", 0xFFFF, {{0x05, 0xFF}, {0x00, 0xFF}}, {0, 0, 0, 0, 0}, {}},
    // A one-byte message would otherwise be taken with the value byte of the one before
    // (0x08: a modem status with CTS, DSR and DCD off).
    {"OneByteMessageIgnored",
     0,
     {LineStatus(wire::kLineBreak), {wire::kTypeModemStatus}},
     {EV_BREAK, 0, CE_BREAK, 0, 0},
     {}},
};
class StatusTest : public StatusFixture, public ::testing::WithParamInterface<StatusCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, StatusTest, ::testing::ValuesIn(kStatusCases), RowName());

TEST_P(StatusTest, Message) {
  const StatusCase& c = GetParam();
  Set_MaskEvent(device_, 0, c.mask, TRUE);
  for (const auto& m : c.messages) Deliver(m);
  StatusState s = State();
  EXPECT_EQ(s.events, c.expected.events);
  EXPECT_EQ(s.hold, c.expected.hold);
  EXPECT_EQ(s.errors, c.expected.errors);
  EXPECT_EQ(s.modem, c.expected.modem);
  EXPECT_EQ(s.pending != 0, c.expected.pending != 0);
  for (const auto& p : c.printed) EXPECT_TRUE(Has(p)) << host::Narrow(p);
  if (c.printed.empty()) {
    EXPECT_FALSE(Has(u"Buffer Over Run \n"));
  }
}

// Hold and error bits are read and cleared in one step.
TEST_F(StatusFixture, ReadingClearsHoldAndErrorBits) {
  Deliver(Modem(0));
  Deliver(LineStatus(wire::kLineOverrun));
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_HOLD, 0), kHoldCtsOff | kNoDcdNoDsr);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_HOLD, 0), 0u);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), CE_OVERRUN);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), 0u);
}

// An error still unread makes a later clean line status raise EV_ERR again.
TEST_F(StatusFixture, UnreadErrorRaisesAgain) {
  Set_MaskEvent(device_, 0, EV_ERR, TRUE);
  Deliver(LineStatus(wire::kLineParity));
  DWORD events = 0;
  ASSERT_TRUE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(events, EV_ERR);
  EXPECT_FALSE(View().pending);
  Deliver(LineStatus(0));
  EXPECT_TRUE(View().pending);
  USBPortSatus(device_, PORT_STATUS_ERRORS, 0);
  ASSERT_TRUE(WaitComPortEvent(device_, 0, &events));
  Deliver(LineStatus(0));  // nothing unread any more
  EXPECT_FALSE(View().pending);
}

// A waiter gets the awaited part of what happened, and is woken by the status thread.
TEST_F(StatusFixture, WakesAWaiter) {
  Set_MaskEvent(device_, 0, EV_CTS, TRUE);
  DWORD events = 0;
  std::thread waiter([&] { EXPECT_TRUE(WaitComPortEvent(device_, 0, &events)); });
  ASSERT_TRUE(host::WaitForWaiters(Handles().comm, 1, 20000));  // blocked in the wait
  Deliver(Modem(wire::kModemCts | wire::kModemDsr));
  waiter.join();
  EXPECT_EQ(events, EV_CTS);
}

// A waiter woken by a line's change reads the line as it now is: the new state is stored before
// the event is raised. The window is short, so the lines are changed many times.
TEST_F(StatusFixture, AWokenWaiterReadsTheNewLines) {
  Set_MaskEvent(device_, 0, EV_CTS, TRUE);
  for (int i = 0; i < 300; ++i) {
    const BYTE m = (i % 2) ? 0 : wire::kModemCts;
    DWORD events = 0;
    DWORD seen = 0xFFFF;
    std::thread waiter([&] {
      if (WaitComPortEvent(device_, 0, &events)) seen = USBPortSatus(device_, PORT_STATUS_MODEM, 0);
    });
    ASSERT_TRUE(host::WaitForWaiters(Handles().comm, 1, 20000));
    Deliver({0x04, m});
    waiter.join();
    ASSERT_EQ(events, DWORD{EV_CTS}) << "change " << i;
    ASSERT_EQ(seen, DWORD{m}) << "change " << i;
  }
}

}  // namespace
}  // namespace lyntest
