// The serial API: each call is one control request with its code and buffer sizes, its
// result and last error are the driver's, and ClearCommError splits the status record.
#include <cstring>
#include <functional>

#include "devmgr_fixture.h"

namespace devmgrtest {
namespace {

using SerialApiTest = OpenPortTest;

// The records a row's call hands over; the row checks the driver saw these very buffers.
struct Buffers {
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  COMMPROP prop{};
  // One DWORD serves every row whose call hands back a single value: the mask, the events, the
  // modem status or the error word.
  DWORD word = 0;
  COMSTAT stat{};
};

// Spells a DWORD lowest byte first, the order in which the driver sees it in memory: 4096 is
// 0x1000 and becomes 00 10 00 00.
std::vector<BYTE> Le32(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

// One row of the table: the call to make and the request the driver must receive for it. The last
// three members are optional, and an empty one skips its check, so a row fills in only what
// applies to its call.
struct ApiCase {
  const char* label;
  // Invoked twice by the test, first with the driver succeeding and then with it refusing, so it
  // must not depend on running once.
  std::function<BOOL(HANDLE, Buffers&)> call;
  DWORD code;
  // The two lengths also say whether a buffer is expected: with 0 the driver must be given a null
  // pointer.
  DWORD in_length;
  DWORD out_length;
  std::vector<BYTE> in_data;                // when the call builds its own input
  std::function<const void*(Buffers&)> in;  // when the caller's record is the input
  std::function<void*(Buffers&)> out;       // the caller's record as the output (null: the API's own)
};

class SerialApiTableTest : public SerialApiTest, public ::testing::WithParamInterface<ApiCase> {};

// Runs the row's call against a driver that accepts it, compares the single recorded request with
// the row, then repeats the call against a driver that refuses it.
TEST_P(SerialApiTableTest, EachCallIsOneRequestWithItsCodeAndSizes) {
  const ApiCase& c = GetParam();
  Buffers b;
  b.dcb.DCBlength = sizeof(DCB);
  b.dcb.BaudRate = CBR_9600;
  b.timeouts.ReadIntervalTimeout = 5;
  // Empties the call record and drops any configured answers or failures, so the count below
  // covers just the row's call.
  streamfixture::Configure({});
  SetLastError(0);
  EXPECT_TRUE(c.call(port_, b));
  std::vector<streamfixture::Call> io = streamfixture::CallsOf(Entry::kIOControl);
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0].code, c.code);
  EXPECT_EQ(io[0].in_length, c.in_length);
  EXPECT_EQ(io[0].out_length, c.out_length);
  EXPECT_EQ(io[0].in != nullptr, c.in_length != 0);
  EXPECT_EQ(io[0].out != nullptr, c.out_length != 0);
  // The returned-length pointer is required even for requests with no output.
  EXPECT_NE(io[0].returned, nullptr);
  if (c.in) {
    // Compares addresses, not contents: passing the driver a copy of the caller's record would
    // fail here even if the bytes were equal.
    EXPECT_EQ(io[0].in, c.in(b));
  }
  if (c.out) {
    EXPECT_EQ(io[0].out, c.out(b));
  }
  if (!c.in_data.empty()) {
    EXPECT_EQ(io[0].in_data, c.in_data);
  }

  // The driver's refusal and its last error come back unchanged.
  streamfixture::Config fail;
  streamfixture::Fail(&fail, Entry::kIOControl, ERROR_INVALID_HANDLE);
  // Configuring again clears the record, which is why the final count is 1 and not 2. It shows
  // that a refused request is not retried.
  streamfixture::Configure(fail);
  SetLastError(0);
  EXPECT_FALSE(c.call(port_, b));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kIOControl).size(), 1u);
}

// Builds a row for one escape function. These requests carry no data either way, so both lengths
// are 0 and the driver must see null buffers.
ApiCase Escape(const char* label, DWORD function, DWORD code) {
  return {
      label, [function](HANDLE h, Buffers&) { return EscapeCommFunction(h, function); }, code, 0, 0, {}, {},
      {}};
}

// Sizes are written as plain numbers instead of sizeof, so a record whose layout changes fails its
// row instead of moving the expectation with it. ClearCommError names no output buffer because the
// 16-byte status goes to a record of the API's own, which it then splits for the caller.
const ApiCase kApiCases[] = {
    {"SetCommState",
     [](HANDLE h, Buffers& b) { return SetCommState(h, &b.dcb); },
     IOCTL_SERIAL_SET_DCB,
     28,
     0,
     {},
     [](Buffers& b) -> const void* { return &b.dcb; },
     {}},
    {"GetCommState",
     [](HANDLE h, Buffers& b) { return GetCommState(h, &b.dcb); },
     IOCTL_SERIAL_GET_DCB,
     0,
     28,
     {},
     {},
     [](Buffers& b) -> void* { return &b.dcb; }},
    {"SetCommTimeouts",
     [](HANDLE h, Buffers& b) { return SetCommTimeouts(h, &b.timeouts); },
     IOCTL_SERIAL_SET_TIMEOUTS,
     20,
     0,
     {},
     [](Buffers& b) -> const void* { return &b.timeouts; },
     {}},
    {"GetCommTimeouts",
     [](HANDLE h, Buffers& b) { return GetCommTimeouts(h, &b.timeouts); },
     IOCTL_SERIAL_GET_TIMEOUTS,
     0,
     20,
     {},
     {},
     [](Buffers& b) -> void* { return &b.timeouts; }},
    {"SetCommMask",
     [](HANDLE h, Buffers&) { return SetCommMask(h, EV_RXCHAR | EV_CTS | EV_RLSD); },
     IOCTL_SERIAL_SET_WAIT_MASK,
     4,
     0,
     Le32(EV_RXCHAR | EV_CTS | EV_RLSD),
     {},
     {}},
    {"GetCommMask",
     [](HANDLE h, Buffers& b) { return GetCommMask(h, &b.word); },
     IOCTL_SERIAL_GET_WAIT_MASK,
     0,
     4,
     {},
     {},
     [](Buffers& b) -> void* { return &b.word; }},
    {"WaitCommEvent",
     [](HANDLE h, Buffers& b) { return WaitCommEvent(h, &b.word, nullptr); },
     IOCTL_SERIAL_WAIT_ON_MASK,
     0,
     4,
     {},
     {},
     [](Buffers& b) -> void* { return &b.word; }},
    Escape("EscapeSetDtr", SETDTR, IOCTL_SERIAL_SET_DTR),
    Escape("EscapeClrDtr", CLRDTR, IOCTL_SERIAL_CLR_DTR),
    Escape("EscapeSetRts", SETRTS, IOCTL_SERIAL_SET_RTS),
    Escape("EscapeClrRts", CLRRTS, IOCTL_SERIAL_CLR_RTS),
    Escape("EscapeSetBreak", SETBREAK, IOCTL_SERIAL_SET_BREAK_ON),
    Escape("EscapeClrBreak", CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF),
    Escape("EscapeSetXoff", SETXOFF, IOCTL_SERIAL_SET_XOFF),
    Escape("EscapeSetXon", SETXON, IOCTL_SERIAL_SET_XON),
    Escape("EscapeSetIr", SETIR, IOCTL_SERIAL_ENABLE_IR),
    Escape("EscapeClrIr", CLRIR, IOCTL_SERIAL_DISABLE_IR),
    {"SetCommBreak",
     [](HANDLE h, Buffers&) { return SetCommBreak(h); },
     IOCTL_SERIAL_SET_BREAK_ON,
     0,
     0,
     {},
     {},
     {}},
    {"ClearCommBreak",
     [](HANDLE h, Buffers&) { return ClearCommBreak(h); },
     IOCTL_SERIAL_SET_BREAK_OFF,
     0,
     0,
     {},
     {},
     {}},
    {"PurgeComm",
     [](HANDLE h, Buffers&) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXABORT); },
     IOCTL_SERIAL_PURGE,
     4,
     0,
     Le32(PURGE_RXCLEAR | PURGE_TXABORT),
     {},
     {}},
    {"ClearCommError",
     [](HANDLE h, Buffers& b) { return ClearCommError(h, &b.word, &b.stat); },
     IOCTL_SERIAL_GET_COMMSTATUS,
     0,
     16,
     {},
     {},
     {}},
    {"GetCommProperties",
     [](HANDLE h, Buffers& b) { return GetCommProperties(h, &b.prop); },
     IOCTL_SERIAL_GET_PROPERTIES,
     0,
     64,
     {},
     {},
     [](Buffers& b) -> void* { return &b.prop; }},
    {"GetCommModemStatus",
     [](HANDLE h, Buffers& b) { return GetCommModemStatus(h, &b.word); },
     IOCTL_SERIAL_GET_MODEMSTATUS,
     0,
     4,
     {},
     {},
     [](Buffers& b) -> void* { return &b.word; }},
    {"SetupComm",
     [](HANDLE h, Buffers&) { return SetupComm(h, 4096, 2048); },
     IOCTL_SERIAL_SET_QUEUE_SIZE,
     8,
     0,
     [] {
       // The input is two DWORDs back to back, the receive queue size first and the transmit size
       // after it: 00 10 00 00 00 08 00 00, which makes the 8 bytes of this row.
       std::vector<BYTE> v = Le32(4096);
       std::vector<BYTE> out = Le32(2048);
       v.insert(v.end(), out.begin(), out.end());
       return v;
     }(),
     {},
     {}},
    {"TransmitCommChar",
     [](HANDLE h, Buffers&) { return TransmitCommChar(h, 'Z'); },
     IOCTL_SERIAL_IMMEDIATE_CHAR,
     1,
     0,
     std::vector<BYTE>{'Z'},
     {},
     {}},
};

// The label becomes part of the test's name, so each one must be unique and use only letters,
// digits and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Calls, SerialApiTableTest, ::testing::ValuesIn(kApiCases),
                         [](const ::testing::TestParamInfo<ApiCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(SerialApiTest, ClearCommErrorSplitsTheStatusIntoTheErrorWordAndComstat) {
  // Starts from zero and sets only some flags, so fDsrHold, which stays 0 between two set flags,
  // would show a status copied with its bits shifted.
  SERIAL_DEV_STATUS status{};
  status.Errors = CE_FRAME | CE_OVERRUN;
  status.ComStat.fCtsHold = 1;
  status.ComStat.fXoffSent = 1;
  status.ComStat.cbInQue = 700;
  status.ComStat.cbOutQue = 33;
  streamfixture::Config c;
  // The fixture returns configured answers byte for byte, so the status record is copied in whole
  // under its control code.
  c.answers[IOCTL_SERIAL_GET_COMMSTATUS].resize(sizeof status);
  std::memcpy(c.answers[IOCTL_SERIAL_GET_COMMSTATUS].data(), &status, sizeof status);
  streamfixture::Configure(c);

  DWORD errors = 0;
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
  EXPECT_EQ(errors, CE_FRAME | CE_OVERRUN);
  EXPECT_EQ(stat.fCtsHold, 1u);
  EXPECT_EQ(stat.fDsrHold, 0u);
  EXPECT_EQ(stat.fXoffSent, 1u);
  EXPECT_EQ(stat.cbInQue, 700u);
  EXPECT_EQ(stat.cbOutQue, 33u);
  // Either part may be left out; the request is made all the same.
  errors = 0;
  // The error word is zeroed first, so the value checked next must come from this call and not
  // from the one before.
  EXPECT_TRUE(ClearCommError(port_, &errors, nullptr));
  EXPECT_EQ(errors, CE_FRAME | CE_OVERRUN);
  stat = {};
  EXPECT_TRUE(ClearCommError(port_, nullptr, &stat));
  EXPECT_EQ(stat.cbInQue, 700u);
  EXPECT_TRUE(ClearCommError(port_, nullptr, nullptr));
  // One full call and three with a part left out make four requests. Even the call with both
  // pointers null has to reach the driver.
  EXPECT_EQ(streamfixture::CallsOf(Entry::kIOControl).size(), 4u);
}

// Gives the driver distinctive answers and checks that the caller receives them unaltered.
TEST_F(SerialApiTest, OutputsAreTheDriversBytes) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = CBR_57600;
  dcb.ByteSize = 7;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  streamfixture::Config c;
  c.answers[IOCTL_SERIAL_GET_DCB].resize(sizeof dcb);
  std::memcpy(c.answers[IOCTL_SERIAL_GET_DCB].data(), &dcb, sizeof dcb);
  // A configured answer takes precedence over the fixture's own, which would report no events here
  // because nothing has been written.
  c.answers[IOCTL_SERIAL_WAIT_ON_MASK] = Le32(EV_CTS | EV_BREAK);
  streamfixture::Configure(c);
  DCB got{};
  ASSERT_TRUE(GetCommState(port_, &got));
  // The whole record is compared, including DCBlength: it is 0 in the caller's record before the
  // call and must end up as the driver's value.
  EXPECT_EQ(std::memcmp(&got, &dcb, sizeof dcb), 0);
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, EV_CTS | EV_BREAK);
}

// The API has to reject these values by itself. The last error is reset for each one, so an error
// left by the previous value cannot satisfy the check.
TEST_F(SerialApiTest, AnUnknownEscapeFunctionIsRefusedBeforeTheDriver) {
  for (DWORD f : {0u, 7u, 12u, 0xFFFFFFFFu}) {
    SetLastError(0);
    EXPECT_FALSE(EscapeCommFunction(port_, f)) << f;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(streamfixture::CallsOf(Entry::kIOControl).empty());
}

}  // namespace
}  // namespace devmgrtest
