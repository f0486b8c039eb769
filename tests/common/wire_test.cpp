// The drivers' wire header against the simulated adapter's own copy: the two are written apart
// on purpose, and this is where they must agree.
#include <gtest/gtest.h>

#include "lynex.h"
#include "lynex_wire.h"
#include "sim/wire.h"

namespace {

namespace dw = lynex::wire;
namespace aw = sim::wire;

// What a one-byte command argument becomes in the setup packet.
constexpr WORD OnWire(BYTE b) {
  // The signed char step makes the widening copy bit 7 into the whole high byte: 0x7F becomes
  // 0x007F, but 0x80 becomes -128 and then 0xFF80. Casting the BYTE straight to WORD would give
  // 0x0080 instead.
  return static_cast<WORD>(static_cast<SHORT>(static_cast<signed char>(b)));
}

// One row of the comparison. Both sides are held as DWORD so that constants of different widths
// fit one table. The rows are brace-initialized, so a constant that does not fit a DWORD stops the
// build instead of being cut short.
struct Pair {
  // Takes no part in the comparison; it is printed when the row fails, to tell which of the many
  // values differs.
  const char* name;
  // Taken from lynex::wire, through OnWire where the driver keeps a one-byte argument.
  DWORD driver;
  // Taken from sim::wire as it stands, never converted.
  DWORD adapter;
};

// The table is kept by hand: a constant added to both headers is compared only once it has a row
// here. The open and purge rows pass the driver's side through OnWire, because the adapter's copy
// holds the 16-bit value as it arrives.
const Pair kPairs[] = {
    {"vendor", dw::kVendorId, aw::kVendorId},
    {"Lynex 720", dw::kLynex720, aw::kLynex720},
    {"Lynex 740", dw::kLynex740, aw::kLynex740},
    {"Lynex 760", dw::kLynex760, aw::kLynex760},
    {"Lynex 760I", dw::kLynex760I, aw::kLynex760I},
    {"boot configuration", dw::kBootConfigValue, aw::kBootConfigValue},
    {"bulk OUT endpoint", dw::kBulkOutEndpoint, aw::kBulkOutEndpoint},
    {"bulk IN endpoint", dw::kBulkInEndpoint, aw::kBulkInEndpoint},
    {"interrupt IN endpoint", dw::kInterruptInEndpoint, aw::kInterruptInEndpoint},
    {"bulk IN transfer", dw::kBulkTransferMax, aw::kBulkInTransferMax},
    {"vendor request type", dw::kVendorRequestOut, aw::kVendorRequestOut},
    {"port index base", dw::kPortIndexBase, aw::kPortIndexBase},
    {"RTS toggle", dw::kCmdRtsToggle, aw::kCmdRtsToggle},
    {"port configuration", dw::kCmdPortConfig, aw::kCmdPortConfig},
    {"open", dw::kCmdOpen, aw::kCmdOpen},
    {"close", dw::kCmdClose, aw::kCmdClose},
    {"second open", dw::kCmdOpen2, aw::kCmdOpen2},
    {"purge", dw::kCmdPurge, aw::kCmdPurge},
    {"start firmware", dw::kCmdStartFirmware, aw::kCmdStartFirmware},
    {"hold", dw::kCmdHold, aw::kCmdHold},
    {"open value on the wire", OnWire(dw::kOpenValue), aw::kOpenValue},
    {"RX purge value on the wire", OnWire(dw::kPurgeRx), aw::kPurgeRx},
    {"TX purge value on the wire", OnWire(dw::kPurgeTx), aw::kPurgeTx},
    {"record size", dw::kPortConfigRecordSize, aw::kPortConfigRecordSize},
    {"record divisor", dw::kRecordDivisor, aw::kRecordDivisor},
    {"record flags", dw::kRecordFlags, aw::kRecordFlags},
    {"record data bits", dw::kRecordDataBits, aw::kRecordDataBits},
    {"record parity", dw::kRecordParity, aw::kRecordParity},
    {"record stop bits", dw::kRecordStopBits, aw::kRecordStopBits},
    {"record XON", dw::kRecordXon, aw::kRecordXon},
    {"record XOFF", dw::kRecordXoff, aw::kRecordXoff},
    {"record interface mode", dw::kRecordInterfaceMode, aw::kRecordInterfaceMode},
    {"baud clock", dw::kBaudClock, aw::kBaudClock},
    {"flag RTS on", dw::kFlagRtsOn, aw::kFlagRtsOn},
    {"flag RTS off", dw::kFlagRtsOff, aw::kFlagRtsOff},
    {"flag parity", dw::kFlagParity, aw::kFlagParity},
    {"flag RTS/CTS", dw::kFlagRtsCtsHandshake, aw::kFlagRtsCtsHandshake},
    {"flag XON/XOFF in", dw::kFlagXonXoffIn, aw::kFlagXonXoffIn},
    {"flag XON/XOFF out", dw::kFlagXonXoffOut, aw::kFlagXonXoffOut},
    {"flag DTR on", dw::kFlagDtrOn, aw::kFlagDtrOn},
    {"flag DTR off", dw::kFlagDtrOff, aw::kFlagDtrOff},
    {"flag always", dw::kFlagAlways, aw::kFlagAlways},
    {"flag break", dw::kFlagBreak, aw::kFlagBreak},
    {"status message size", dw::kStatusMessageSize, aw::kStatusMessageSize},
    {"line status type", dw::kTypeLineStatus, aw::kTypeLineStatus},
    {"modem status type", dw::kTypeModemStatus, aw::kTypeModemStatus},
    {"line overrun", dw::kLineOverrun, aw::kLineOverrun},
    {"line parity", dw::kLineParity, aw::kLineParity},
    {"line framing", dw::kLineFraming, aw::kLineFraming},
    {"line break", dw::kLineBreak, aw::kLineBreak},
    {"modem CTS", dw::kModemCts, aw::kModemCts},
    {"modem DSR", dw::kModemDsr, aw::kModemDsr},
    {"modem RI", dw::kModemRi, aw::kModemRi},
    {"modem DCD", dw::kModemDcd, aw::kModemDcd},
    {"firmware image size", dw::kFirmwareImageSize, aw::kFirmwareImageSize},
    {"download size", dw::kDownloadSize, aw::kDownloadSize},
    {"download header", dw::kDownloadHeaderSize, aw::kDownloadHeaderSize},
    {"download checksum offset", dw::kDownloadChecksumOffset, aw::kDownloadChecksumOffset},
    {"download length field", dw::kDownloadLengthField, aw::kDownloadLengthField},
    {"download fill", dw::kDownloadFill, aw::kDownloadFill},
};

// EXPECT_EQ rather than an assertion lets the loop go on after a mismatch, so one run reports
// every row that disagrees.
TEST(WireFormat, DriversAndAdapterAgreeOnEveryValue) {
  for (const Pair& p : kPairs) EXPECT_EQ(p.driver, p.adapter) << p.name;
}

TEST(WireFormat, TheModelTableHoldsExactlyTheAdaptersProducts) {
  // The order counts, since the loop below compares by position: two models swapped in kModels
  // fail at both indexes even though the set of products is the same.
  const WORD adapters[] = {aw::kLynex720, aw::kLynex740, aw::kLynex760, aw::kLynex760I};
  // This must stop the test on a mismatch, because the loop runs to kModelCount and also indexes
  // adapters. With five models, i = 4 would read past the four entries here.
  ASSERT_EQ(lynex::kModelCount, std::size(adapters));
  for (size_t i = 0; i < lynex::kModelCount; ++i) {
    EXPECT_EQ(lynex::kModels[i].ProductId, adapters[i]) << i;
  }
  // The firmware's own configuration is not the boot code's.
  EXPECT_NE(dw::kBootConfigValue, aw::kOperatingConfigValue);
}

}  // namespace
