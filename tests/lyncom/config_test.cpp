// Line configuration as the adapter gets it: the port-configuration record for a table of DCBs,
// the divisor of every rate in the table and of rates the formula computes, rates the adapter
// cannot run, and what a refused or failed configuration leaves behind.
#include <cstring>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

using Record = std::vector<BYTE>;

// Applies one change at a time to the open port and hands back the record it caused. The settings
// belong to the port, so successive changes in one test add up: a later call starts from whatever
// the earlier ones left in force.
class ConfigTest : public OpenPortTest {
 protected:
  // SetCommState with the port's DCB after `change`; the record it sent (empty when none).
  Record Apply(const std::function<void(DCB&)>& change, BOOL* ok = nullptr) {
    // Starting from the port's current DCB keeps every field that the change does not touch at its
    // accepted value, so a difference in the record comes from the change alone.
    DCB dcb = GetState(port_);
    change(dcb);
    // The log already holds earlier records, such as the one from the open. Comparing counts keeps
    // an old record from being returned as the answer to a request that sent nothing.
    const size_t before = Records(id_).size();
    const BOOL result = SetCommState(port_, &dcb);
    if (ok) *ok = result;
    const auto records = Records(id_);
    // If one call sent several records, only the last would be returned; an empty result means
    // that none was logged.
    return records.size() > before ? records.back() : Record{};
  }
};

// ---- the record ------------------------------------------------------------------------------

struct RecordCase {
  // Also becomes the suffix of the generated test name, so it must be unique within the table and
  // made of characters GoogleTest accepts there.
  const char* name;
  std::function<void(DCB&)> change;  // from the open's defaults
  // Bytes 0 and 1 are the divisor, high byte first. Byte 2 holds break (0x80), DTR (0x08 up, 0x10
  // down) and XON/XOFF output (0x01). Byte 3 holds XON/XOFF input (0x40), RTS (0x01 up, 0x02 down,
  // 0x21 handshake) and parity in use (0x08). Byte 4 is the data bits less five, byte 5 the
  // parity, byte 6 the stop bits, and bytes 7 and 8 the XON and XOFF characters.
  Record record;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside the
// struct; failures then show the case name instead of a dump of the object.
void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordTest : public ConfigTest, public ::testing::WithParamInterface<RecordCase> {};

// Checks the same ten bytes at both ends, as logged on the way out and as held by the simulated
// adapter, so a record that was sent but not accepted also fails.
TEST_P(RecordTest, TheDcbBecomesTheseTenBytes) {
  BOOL ok = FALSE;
  EXPECT_EQ(Apply(GetParam().change, &ok), GetParam().record);
  EXPECT_TRUE(ok);
  const sim::LineState line = adapter_->Line();
  EXPECT_TRUE(line.configured);
  EXPECT_EQ(Record(line.record.begin(), line.record.end()), GetParam().record) << "the adapter took it";
}

INSTANTIATE_TEST_SUITE_P(
    Dcbs, RecordTest,
    ::testing::Values(
        RecordCase{"OpenDefaults", [](DCB&) {}, {0x00, 0x60, 0x68, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"RtsCts115200",
                   [](DCB& d) {
                     d.BaudRate = 115200;
                     d.fRtsControl = RTS_CONTROL_HANDSHAKE;
                   },
                   {0x00, 0x08, 0x68, 0x21, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"SevenEvenLinesLow",
                   [](DCB& d) {
                     d.ByteSize = 7;
                     d.Parity = EVENPARITY;
                     d.fDtrControl = DTR_CONTROL_DISABLE;
                     d.fRtsControl = RTS_CONTROL_DISABLE;
                   },
                   {0x00, 0x60, 0x70, 0x0A, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"FiveOddTwoStops300",
                   [](DCB& d) {
                     d.BaudRate = 300;
                     d.ByteSize = 5;
                     d.Parity = ODDPARITY;
                     d.StopBits = TWOSTOPBITS;
                   },
                   {0x0C, 0x05, 0x68, 0x09, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00}},
        RecordCase{"SixMarkOneAndAHalf",
                   [](DCB& d) {
                     d.ByteSize = 6;
                     d.Parity = MARKPARITY;
                     d.StopBits = ONE5STOPBITS;
                   },
                   {0x00, 0x60, 0x68, 0x09, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00}},
        RecordCase{"SpaceParity", [](DCB& d) { d.Parity = SPACEPARITY; },
                   {0x00, 0x60, 0x68, 0x09, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"FiveDataBitsTwoStopBits",
                   [](DCB& d) {
                     d.ByteSize = 5;
                     d.StopBits = TWOSTOPBITS;
                   },
                   {0x00, 0x60, 0x68, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
        // Without XON/XOFF the two characters are not used, so they may be equal.
        RecordCase{"EqualXonXoffWithoutXonXoff",
                   [](DCB& d) {
                     d.XonChar = 0x20;
                     d.XoffChar = 0x20;
                   },
                   {0x00, 0x60, 0x68, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"XonXoffBothWays",
                   [](DCB& d) {
                     d.fOutX = 1;
                     d.fInX = 1;
                   },
                   {0x00, 0x60, 0x69, 0x41, 0x03, 0x00, 0x00, 0x11, 0x13, 0x00}},
        RecordCase{"XonXoffOutWithItsOwnCharacters",
                   [](DCB& d) {
                     d.fOutX = 1;
                     d.XonChar = 0x51;
                     d.XoffChar = 0x53;
                   },
                   {0x00, 0x60, 0x69, 0x01, 0x03, 0x00, 0x00, 0x51, 0x53, 0x00}},
        RecordCase{"XonXoffInOnly", [](DCB& d) { d.fInX = 1; },
                   {0x00, 0x60, 0x68, 0x41, 0x03, 0x00, 0x00, 0x11, 0x13, 0x00}},
        RecordCase{"CharactersWithoutXonXoffAreNotSent",
                   [](DCB& d) {
                     d.XonChar = 0x51;
                     d.XoffChar = 0x53;
                   },
                   {0x00, 0x60, 0x68, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"RtsToggleSendsNoRtsLevel", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; },
                   {0x00, 0x60, 0x68, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"DtrHandshakeWithRoomRaisesDtr", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; },
                   {0x00, 0x60, 0x68, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"OutputFlowBitsAndLimitsAreNotConsulted",
                   [](DCB& d) {
                     d.fOutxCtsFlow = 1;
                     d.fOutxDsrFlow = 1;
                     d.fDsrSensitivity = 1;
                     d.XonLim = 10;
                     d.XoffLim = 20;
                   },
                   {0x00, 0x60, 0x68, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        RecordCase{"BothHandshakes",
                   [](DCB& d) {
                     d.BaudRate = 921600;
                     d.fDtrControl = DTR_CONTROL_HANDSHAKE;
                     d.fRtsControl = RTS_CONTROL_HANDSHAKE;
                   },
                   {0x00, 0x01, 0x68, 0x21, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// The framing goes into every record, whatever request sends it.
TEST_F(ConfigTest, EveryRecordCarriesTheFramingAndTheBreak) {
  Apply([](DCB& d) {
    d.ByteSize = 7;
    d.Parity = EVENPARITY;
  });
  // This request carries no DCB, yet its record must repeat seven bits and even parity; only the
  // DTR bits change, from 0x68 to 0x70.
  ASSERT_TRUE(EscapeCommFunction(port_, CLRDTR));
  EXPECT_EQ(Records(id_).back(), (Record{0x00, 0x60, 0x70, 0x09, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00}));
  // Break adds 0x80 to byte 2: 0x70 becomes 0xF0, with DTR still down.
  ASSERT_TRUE(SetCommBreak(port_));
  EXPECT_EQ(Records(id_).back(), (Record{0x00, 0x60, 0xF0, 0x09, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(adapter_->Line().brk);
  // A new rate changes only the divisor, to 48 (0x30). Byte 2 stays 0xF0, so configuring the port
  // neither ends the break nor raises DTR.
  EXPECT_EQ(Apply([](DCB& d) { d.BaudRate = 19200; }),
            (Record{0x00, 0x30, 0xF0, 0x09, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(ClearCommBreak(port_));
  EXPECT_EQ(Records(id_).back(), (Record{0x00, 0x30, 0x70, 0x09, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(adapter_->Line().brk);
}

// A break left on at the close goes out again with the next open's configuration.
TEST_F(ConfigTest, ABreakLeftOnOutlivesTheClose) {
  ASSERT_TRUE(SetCommBreak(port_));
  ASSERT_TRUE(ClosePort());
  port_ = Open();
  ASSERT_NE(port_, INVALID_HANDLE_VALUE);
  // 0xE8 is the default 0x68 plus the break bit 0x80.
  EXPECT_EQ(Records(id_).back(), (Record{0x00, 0x60, 0xE8, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(ClearCommBreak(port_));
  EXPECT_EQ(Records(id_).back(), (Record{0x00, 0x60, 0x68, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// ---- divisors --------------------------------------------------------------------------------

struct RateCase {
  DWORD rate;
  // Sixteen bits wide, like the two record bytes that carry it, which sets the lowest rate that
  // can be expressed.
  WORD divisor;
};

class DivisorTest : public ConfigTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(DivisorTest, TheRateGoesOutAsItsDivisor) {
  const RateCase& c = GetParam();
  BOOL ok = FALSE;
  const Record record = Apply([&](DCB& d) { d.BaudRate = c.rate; }, &ok);
  EXPECT_TRUE(ok);
  // Must be fatal: a refused rate gives an empty record, and the indexing below would read past
  // its end.
  ASSERT_EQ(record.size(), 10u);
  // For 50 baud the bytes are 0x48 and 0x0E: 72 x 256 + 14 = 18446.
  EXPECT_EQ(record[0] << 8 | record[1], c.divisor);
  EXPECT_EQ(adapter_->Line().divisor, c.divisor);
  // The port reports the rate asked for, not the one the divisor yields: 250000 and 256000 share
  // divisor 4 but read back differently.
  EXPECT_EQ(GetState(port_).BaudRate, c.rate);
  // Keep this spelling in step with the driver's message; with any other text the check would pass
  // whatever was logged.
  EXPECT_TRUE(Starting(u"Invalid buad rate").empty());
}

// The table, in its own order; its divisors win over the formula (50, 134, 135 and 1800 baud).
INSTANTIATE_TEST_SUITE_P(Table, DivisorTest,
                         ::testing::Values(RateCase{50, 18446}, RateCase{75, 12308}, RateCase{134, 6864},
                                           RateCase{135, 6864}, RateCase{150, 6154}, RateCase{110, 8392},
                                           RateCase{300, 3077}, RateCase{600, 1538}, RateCase{1200, 769},
                                           RateCase{1800, 512}, RateCase{2000, 462}, RateCase{2400, 385},
                                           RateCase{3600, 256}, RateCase{4800, 192}, RateCase{7200, 128},
                                           RateCase{9600, 96}, RateCase{19200, 48}, RateCase{38400, 24},
                                           RateCase{57600, 16}, RateCase{115200, 8}, RateCase{230400, 4},
                                           RateCase{460800, 2}, RateCase{921600, 1}));

// Rates outside the table: 14769230 / (16 x rate), rounded to the nearer divisor.
INSTANTIATE_TEST_SUITE_P(Formula, DivisorTest,
                         ::testing::Values(RateCase{15, 61538}, RateCase{100, 9231}, RateCase{1000, 923},
                                           RateCase{14400, 64}, RateCase{31250, 30}, RateCase{56000, 16},
                                           RateCase{128000, 7}, RateCase{250000, 4}, RateCase{256000, 4},
                                           RateCase{500000, 2}, RateCase{600000, 2}, RateCase{921599, 1}));

// A rate the adapter cannot run is refused before anything is sent: otherwise the line would
// run at some other speed while the application believes its setting took.
class RefusedRateTest : public ConfigTest, public ::testing::WithParamInterface<DWORD> {};

// The settings and the adapter's divisor are captured before the attempt, so the test holds
// whatever values the open chose.
TEST_P(RefusedRateTest, NothingIsSentAndTheSettingsStay) {
  const DWORD rate = GetParam();
  const DCB before = GetState(port_);
  const auto line = adapter_->Line();
  BOOL ok = TRUE;
  // Cleared so that an error code left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  EXPECT_TRUE(Apply([&](DCB& d) { d.BaudRate = rate; }, &ok).empty()) << "a record went out";
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A rate of zero is refused like the others but without a message.
  if (rate != 0) {
    EXPECT_EQ(Count(u"Invalid buad rate " + host::Widen(std::to_string(rate)) + u"\n"), 1u);
  } else {
    EXPECT_TRUE(Starting(u"Invalid buad rate").empty());
  }
  const DCB after = GetState(port_);
  EXPECT_EQ(after.BaudRate, before.BaudRate);
  EXPECT_EQ(adapter_->Line().divisor, line.divisor);
}

// Both edges are covered. At 14 baud the formula gives 65934, too big for 16 bits, while 15 gives
// 61538 and is accepted. 921601 would still round to divisor 1, so the upper limit applies to the
// rate itself.
INSTANTIATE_TEST_SUITE_P(Rates, RefusedRateTest,
                         ::testing::Values(0u, 1u, 7u, 14u, 921601u, 1000000u, 3000000u));

// Framing and control values the adapter has no setting for are refused like the rates: the
// line would otherwise run 8N1 while GetCommState reported what was asked.
struct RefusedCase {
  const char* name;
  std::function<void(DCB&)> change;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}
class RefusedSettingTest : public ConfigTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSettingTest, NothingIsSentAndTheSettingsStay) {
  // Settings of its own first, so that "kept" is not the same as "back to the defaults".
  DCB start = GetState(port_);
  start.BaudRate = 19200;
  start.ByteSize = 7;
  start.Parity = EVENPARITY;
  ASSERT_TRUE(SetCommState(port_, &start));
  const DCB before = GetState(port_);
  const auto line = adapter_->Line();
  BOOL ok = TRUE;
  SetLastError(0);
  EXPECT_TRUE(Apply(GetParam().change, &ok).empty()) << "a record went out";
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  const DCB after = GetState(port_);
  EXPECT_EQ(std::memcmp(&after, &before, sizeof(DCB)), 0) << "the refused values were stored";
  EXPECT_EQ(adapter_->Line().record, line.record);
}

INSTANTIATE_TEST_SUITE_P(Settings, RefusedSettingTest,
                         ::testing::Values(RefusedCase{"ByteSize4", [](DCB& d) { d.ByteSize = 4; }},
                                           RefusedCase{"ByteSize9", [](DCB& d) { d.ByteSize = 9; }},
                                           RefusedCase{"ByteSize255", [](DCB& d) { d.ByteSize = 255; }},
                                           RefusedCase{"Parity5", [](DCB& d) { d.Parity = 5; }},
                                           RefusedCase{"Parity255", [](DCB& d) { d.Parity = 255; }},
                                           RefusedCase{"StopBits3", [](DCB& d) { d.StopBits = 3; }},
                                           RefusedCase{"DtrControl3", [](DCB& d) { d.fDtrControl = 3; }},
                                           RefusedCase{"EqualXonXoffOut",
                                                       [](DCB& d) {
                                                         d.fOutX = 1;
                                                         d.XoffChar = d.XonChar;
                                                       }},
                                           RefusedCase{"EqualXonXoffIn",
                                                       [](DCB& d) {
                                                         d.fInX = 1;
                                                         d.XonChar = d.XoffChar;
                                                       }}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ConfigTest, ANullByteSizeIsRefusedWithoutAWord) {
  BOOL ok = TRUE;
  SetLastError(0);
  // Zero is a special case: another unsupported size, such as 4, is accepted and sent as eight
  // bits.
  EXPECT_TRUE(Apply([](DCB& d) { d.ByteSize = 0; }, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetState(port_).ByteSize, 8);
  EXPECT_TRUE(Starting(u"Invalid buad rate").empty());
}

// The adapter refuses the record: the application's new rate does not become the port's, and
// the next record (here from a modem-line request) still carries the old divisor.
TEST_F(ConfigTest, ARecordTheAdapterRefusesChangesNothing) {
  host::usb::Fault stall;
  stall.kind = host::usb::Fault::kStall;
  // Armed just before the request so that the stall hits this configuration; the modem-line
  // request further down has to succeed.
  host::usb::InjectFault(id_, stall);
  BOOL ok = TRUE;
  SetLastError(0);
  Apply(
      [](DCB& d) {
        d.BaudRate = 19200;
        d.ByteSize = 7;
      },
      &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Count(u"Set configport0  error:\n"), 1u);
  DCB dcb = GetState(port_);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  ASSERT_TRUE(EscapeCommFunction(port_, CLRDTR));
  // The old divisor 96 (0x60) and eight data bits (0x03) remain; 0x70 shows only the DTR drop just
  // requested.
  EXPECT_EQ(Records(id_).back(), (Record{0x00, 0x60, 0x70, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// The transport strips NULs by the DCB it was handed last; a refused DCB must not stay there.
TEST_F(ConfigTest, ARefusedDcbDoesNotReachTheReceiver) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 200));
  BOOL ok = TRUE;
  Apply(
      [](DCB& d) {
        // The zero byte size gets the DCB refused, so its NUL stripping must not take effect
        // either.
        d.fNull = 1;
        d.ByteSize = 0;
      },
      &ok);
  ASSERT_FALSE(ok);
  const std::vector<BYTE> text = {'A', 0, 'B'};
  peer_->Inject(text);
  // Three queued bytes mean the NUL was kept; stripping would leave two and the wait would fail.
  ASSERT_TRUE(WaitInQueue(port_, 3)) << "NULs were stripped by a DCB that was refused";
  EXPECT_EQ(Read(port_, 3), text);

  // The counterpart: the same flag in an accepted DCB does strip the NUL, which shows that the
  // first half could have detected a leaked setting.
  Apply([](DCB& d) { d.fNull = 1; }, &ok);
  ASSERT_TRUE(ok);
  peer_->Inject(text);
  ASSERT_TRUE(WaitInQueue(port_, 2));
  EXPECT_EQ(Read(port_, 2), (std::vector<BYTE>{'A', 'B'}));
}

}  // namespace
}  // namespace lyncomtest
