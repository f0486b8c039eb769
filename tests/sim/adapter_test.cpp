// The simulated adapters seen from the host side of the real bus, through the plain test client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "fixture.h"
#include "usb_link.h"

namespace {

using sim::Adapter;
namespace wire = sim::wire;

// A flag word with RTS and DTR on and nothing else asked for.
constexpr WORD kRtsDtrOn = wire::kFlagAlways | wire::kFlagRtsOn | wire::kFlagDtrOn;
using sim::Mode;
using simtest::UsbLink;

// Upper bound handed to the waits in these tests. A wait that succeeds is meant to return early,
// so the size matters for failing runs rather than for passing ones.
constexpr DWORD kWait = 5000;  // platform ms; generous for loaded sanitizer runs

// Builds the ten-byte configuration record. Divisor and flags go high byte first, so a divisor of
// 96 becomes 0x00 0x60; the other six bytes are passed through as given. The default data code 3
// means 8 data bits, since the code counts up from 5. Nothing is checked here, which lets the
// tests build records that the adapter must refuse.
std::vector<BYTE> Record(WORD divisor, WORD flags, BYTE data = 3, BYTE parity = 0, BYTE stop = 0,
                         BYTE xon = 0, BYTE xoff = 0, BYTE mode = 0) {
  return {static_cast<BYTE>(divisor >> 8),
          static_cast<BYTE>(divisor),
          static_cast<BYTE>(flags >> 8),
          static_cast<BYTE>(flags),
          data,
          parity,
          stop,
          xon,
          xoff,
          mode};
}

// The fixed seed makes each run send the same bytes, so a failure can be repeated. With
// avoid_xonxoff set, the result holds neither 0x11 nor 0x13.
std::vector<BYTE> RandomBytes(size_t n, unsigned seed, bool avoid_xonxoff = false) {
  std::mt19937 gen(seed);
  std::vector<BYTE> v(n);
  for (BYTE& b : v) {
    // The body runs at least once, so each byte is drawn even without the filter; with it, a drawn
    // XON or XOFF is thrown away and drawn again.
    do b = static_cast<BYTE>(gen());
    while (avoid_xonxoff && (b == 0x11 || b == 0x13));
  }
  return v;
}

// Text for failure messages: each message the adapter has sent as type/value in decimal, separated
// by spaces.
std::string StatusText(const Adapter& a) {
  std::string t = "status sent:";
  for (const auto& m : a.StatusSent()) t += " " + std::to_string(m[0]) + "/" + std::to_string(m[1]);
  return t;
}

// Shared fixture. Operating brings an adapter and a link to the point where vendor requests work,
// Configure sets the line, and AwaitStatus looks for a status message. The tests own their
// adapters and links as locals.
class SimTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    // The base class sets the platform up first, because the client is installed on top of it. A
    // failed ASSERT in SetUp keeps the test body from running.
    lyntest::PlatformTest::SetUp();
    ASSERT_TRUE(simtest::InstallClient());
  }
  // Plugs the adapter in operating mode and opens the link on its attach.
  void Operating(Adapter& a, UsbLink& link, size_t attach_index = 0) {
    // The order matters: the link can open the operating configuration only after the adapter has
    // come up in it. attach_index picks the attach by its position in the client's records, so a
    // test that has not cleared them must count earlier attaches.
    ASSERT_TRUE(a.Plug(Mode::kOperating));
    ASSERT_TRUE(a.WaitOperating(kWait));
    ASSERT_TRUE(link.Open(attach_index, kWait));
  }
  // Sends the record in the data stage of a vendor request and requires success. Records that
  // should stall have to go through link.Vendor or link.VendorRaw instead.
  void Configure(UsbLink& link, const std::vector<BYTE>& record) {
    simtest::Result r = link.Vendor(sim::wire::kCmdPortConfig, 0, sim::wire::kPortIndexBase, record);
    ASSERT_TRUE(r.completed);
    ASSERT_EQ(r.status, USB_NO_ERROR);
  }
  // Reads status messages until one of `type` with `bits` set arrives (bounded).
  bool AwaitStatus(UsbLink& link, BYTE type, BYTE bits, bool exact = false) {
    // Messages that do not match are read and dropped, so a later call cannot find them again. The
    // limit of 64 ends the search even if the adapter keeps sending.
    for (int i = 0; i < 64; ++i) {
      BYTE m[2] = {};
      simtest::Result r = link.ReadStatus(m, kWait);
      if (!r.completed || r.status != USB_NO_ERROR) return false;
      // Without exact, other bits may be set besides those asked for, and bits of 0 would match
      // any message of the type. To wait for all lines off, a caller must therefore pass 0 with
      // exact set.
      if (r.bytes == 2 && m[0] == type && (exact ? m[1] == bits : (m[1] & bits) == bits)) return true;
    }
    return false;
  }
};

// ---- boot mode and the download -----------------------------------------------------------

TEST_F(SimTest, EveryModelAcceptsItsOwnDownloadAndRestartsInOperatingMode) {
  // Index of the next attach in the client's records. Each model attaches twice, once in boot mode
  // and once after the restart, so the first model uses 0 and 1, the second 2 and 3.
  size_t attach = 0;
  for (WORD pid : sim::kProducts) {
    SCOPED_TRACE(pid);
    Adapter a(pid);
    UsbLink boot;
    ASSERT_TRUE(a.Plug(Mode::kBoot));
    ASSERT_TRUE(a.WaitAttached(Mode::kBoot, kWait));
    ASSERT_TRUE(boot.Open(attach, kWait));
    EXPECT_EQ(boot.ConfigValue(), sim::wire::kBootConfigValue);
    // The boot configuration offers no bulk IN endpoint; it appears in the operating
    // configuration, checked further down.
    EXPECT_FALSE(boot.HasIn());
    const std::vector<BYTE> dl = simtest::BuildDownload(sim::ModelImage(pid));
    ASSERT_TRUE(boot.WriteAll(dl.data(), dl.size(), 64));
    simtest::Result r = boot.Vendor(sim::wire::kCmdStartFirmware, 0, 0);
    ASSERT_TRUE(r.completed);
    // Success here says that the start request was taken, not that the image was good. The verdict
    // is read from Downloads(), and a spoiled image gets the same status in the test of bad
    // downloads.
    EXPECT_EQ(r.status, USB_NO_ERROR);
    ASSERT_TRUE(a.WaitDownloads(1, kWait));
    EXPECT_EQ(a.Downloads()[0].result, sim::DownloadResult::kAccepted);
    EXPECT_EQ(a.Downloads()[0].bytes, sim::wire::kDownloadSize);
    // Arrival 1 was the plug in boot mode and arrival 2 is the restart, so waiting for two proves
    // that the adapter left the bus and came back.
    ASSERT_TRUE(a.WaitArrivals(2, kWait));
    ASSERT_TRUE(a.WaitOperating(kWait));
    // The boot device has to be reported as removed before its link is closed, which shows that
    // the restart reached the client as a real detach.
    EXPECT_TRUE(usbclient::WaitRemovalNotified(usbclient::Attaches()[attach].device, kWait));
    boot.Close();
    UsbLink op;
    ASSERT_TRUE(op.Open(attach + 1, kWait));
    EXPECT_EQ(op.ConfigValue(), sim::wire::kOperatingConfigValue);
    EXPECT_TRUE(op.HasIn());
    EXPECT_TRUE(op.HasInterrupt());
    op.Close();
    attach += 2;
  }
}

// Cuts some of the bulk OUT transfers short in the middle of a download. The image must still
// arrive whole and in order, so the adapter may not rely on chunks of 64 bytes.
TEST_F(SimTest, PartialAcceptanceMovesChunkBoundariesWithoutSpoilingTheDownload) {
  Adapter a(0x0760);
  UsbLink boot;
  ASSERT_TRUE(a.Plug(Mode::kBoot));
  ASSERT_TRUE(a.WaitAttached(Mode::kBoot, kWait));
  host::usb::Fault f;
  f.kind = host::usb::Fault::kPartial;
  f.endpoint = sim::wire::kBulkOutEndpoint;
  f.skip = 3;
  f.count = 7;
  // 17 does not divide 64, so a transfer cut there shifts the chunks after it off the 64-byte
  // grid.
  f.partial_bytes = 17;
  // The fault needs the attached device, and it is set before the link opens so that it is in
  // place for the first write of the download.
  host::usb::InjectFault(a.Device(), f);
  ASSERT_TRUE(boot.Open(0, kWait));
  const std::vector<BYTE> dl = simtest::BuildDownload(sim::ModelImage(0x0760));
  ASSERT_TRUE(boot.WriteAll(dl.data(), dl.size(), 64));
  ASSERT_TRUE(boot.Vendor(sim::wire::kCmdStartFirmware, 0, 0).completed);
  ASSERT_TRUE(a.WaitDownloads(1, kWait));
  EXPECT_EQ(a.Downloads()[0].result, sim::DownloadResult::kAccepted);
  EXPECT_TRUE(a.WaitOperating(kWait));
}

// One way to damage a good download and the verdict it must lead to. spoil is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct BadDownload {
  const char* name;
  void (*spoil)(std::vector<BYTE>&);
  sim::DownloadResult expected;
};

// Recomputes the checksum after a change: byte 2 holds the sum, modulo 256, of byte 3 up to the
// end of the download. The vector must hold at least kDownloadSize bytes. Without this step, a
// change inside the summed range would be refused for its checksum and never reach the check the
// row is aimed at.
void Resum(std::vector<BYTE>& d) {
  BYTE sum = 0;
  for (DWORD i = 3; i < sim::wire::kDownloadSize; ++i) sum = static_cast<BYTE>(sum + d[i]);
  d[2] = sum;
}

// Each row changes a fresh, valid download. The row with the other model's image brings that
// image's own checksum along, so it has to fail on the content; the checksum row flips bits of
// byte 2 alone, leaving the rest intact.
const BadDownload kBadDownloads[] = {
    {"checksum", [](std::vector<BYTE>& d) { d[2] ^= 0x5A; }, sim::DownloadResult::kBadChecksum},
    {"other model's image", [](std::vector<BYTE>& d) { d = simtest::BuildDownload(sim::ModelImage(0x0761)); },
     sim::DownloadResult::kWrongImage},
    {"short", [](std::vector<BYTE>& d) { d.resize(sim::wire::kDownloadSize - 31); },
     sim::DownloadResult::kShort},
    {"too long", [](std::vector<BYTE>& d) { d.push_back(0xFF); }, sim::DownloadResult::kTooLong},
    {"length field",
     [](std::vector<BYTE>& d) {
       d[0] = 0x9B;
       Resum(d);
     },
     sim::DownloadResult::kBadLength},
    {"fill",
     [](std::vector<BYTE>& d) {
       // Alters one byte of the fill behind the firmware. The sum is made right again, so the
       // expected verdict is kBadFill and not kBadChecksum.
       d[16000] = 0x00;
       Resum(d);
     },
     sim::DownloadResult::kBadFill},
    {"one firmware byte",
     [](std::vector<BYTE>& d) {
       // Flipping the lowest bit moves the sum by one, which Resum absorbs. That leaves a single
       // wrong firmware byte under a valid checksum, and comparing the image itself has to find
       // it.
       d[5000] ^= 1;
       Resum(d);
     },
     sim::DownloadResult::kWrongImage},
};

// Runs each spoiled download on a new adapter. As in the test of good downloads, a pass uses two
// attaches, but here the second one is in boot mode again.
TEST_F(SimTest, BadDownloadIsRefusedAndTheAdapterBootsAgain) {
  size_t attach = 0;
  for (const BadDownload& c : kBadDownloads) {
    SCOPED_TRACE(c.name);
    Adapter a(0x0760);
    UsbLink boot;
    ASSERT_TRUE(a.Plug(Mode::kBoot));
    ASSERT_TRUE(boot.Open(attach, kWait));
    std::vector<BYTE> dl = simtest::BuildDownload(sim::ModelImage(0x0760));
    c.spoil(dl);
    ASSERT_TRUE(boot.WriteAll(dl.data(), dl.size(), 64));
    // The start request succeeds even for a bad download; the refusal shows in the recorded result
    // and in the mode of the next arrival.
    ASSERT_EQ(boot.Vendor(sim::wire::kCmdStartFirmware, 0, 0).status, USB_NO_ERROR);
    ASSERT_TRUE(a.WaitDownloads(1, kWait));
    EXPECT_EQ(a.Downloads()[0].result, c.expected) << sim::ToString(a.Downloads()[0].result);
    // Waiting for the second arrival first keeps the next wait from being satisfied by the
    // original boot attach.
    ASSERT_TRUE(a.WaitArrivals(2, kWait));
    ASSERT_TRUE(a.WaitAttached(Mode::kBoot, kWait));
    boot.Close();
    UsbLink again;
    ASSERT_TRUE(again.Open(attach + 1, kWait));
    EXPECT_EQ(again.ConfigValue(), sim::wire::kBootConfigValue);
    again.Close();
    attach += 2;
  }
}

// In boot mode the adapter answers a port configuration with a stall, although the record is
// valid, and also stalls the start request when its value is not 0.
TEST_F(SimTest, BootCodeStallsEverythingButTheStartRequest) {
  Adapter a(0x0720);
  UsbLink boot;
  ASSERT_TRUE(a.Plug(Mode::kBoot));
  ASSERT_TRUE(boot.Open(0, kWait));
  EXPECT_EQ(boot.Vendor(sim::wire::kCmdPortConfig, 0, 3, Record(96, kRtsDtrOn)).status, USB_STALL_ERROR);
  EXPECT_EQ(boot.Vendor(sim::wire::kCmdStartFirmware, 1, 0).status, USB_STALL_ERROR);
  // Still on the first arrival and with no download recorded: the stalled start request neither
  // restarted the adapter nor had it judge an image.
  EXPECT_EQ(a.Arrivals(), 1u);
  EXPECT_TRUE(a.Downloads().empty());
}

// ---- device commands ----------------------------------------------------------------------

struct ConfigCase {
  const char* name;
  std::vector<BYTE> record;
  DWORD baud;
  WORD divisor;
  BYTE data_bits, parity, stop_bits, xon, xoff, mode;
  bool rts_on, rts_off, handshake, xin, xout, dtr_on, dtr_off, brk;
};

// Each row pairs a record with the line state it must decode to. The rate follows the divisor and
// is rounded to the nearest integer: divisor 1 gives 923077, so 8 gives 115384.6, listed as
// 115385, and 96 gives 9615. The first record is spelled out as bytes, so it checks the wire
// layout independently of Record.
const ConfigCase kConfigs[] = {
    {"9600 8N1 DTR RTS on",
     {0x00, 0x60, 0x68, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
     9615,
     96,
     8,
     0,
     0,
     0,
     0,
     0,
     true,
     false,
     false,
     false,
     false,
     true,
     false,
     false},
    {"115200 7E1 RTS/CTS",
     Record(8,
            wire::kFlagAlways | wire::kFlagRtsCtsHandshake | wire::kFlagRtsOn | wire::kFlagParity |
                wire::kFlagDtrOn,
            2, 2, 0),
     115385, 8, 7, 2, 0, 0, 0, 0, true, false, true, false, false, true, false, false},
    {"921600 5O1.5 XON/XOFF both, RS-485",
     Record(1,
            wire::kFlagAlways | wire::kFlagXonXoffIn | wire::kFlagXonXoffOut | wire::kFlagRtsOff |
                wire::kFlagDtrOff | wire::kFlagParity,
            0, 1, 1, 0x11, 0x13, 1),
     923077, 1, 5, 1, 1, 0x11, 0x13, 1, false, true, false, true, true, false, true, false},
    {"50 baud 6M2 break, four-wire",
     Record(18446, wire::kFlagAlways | wire::kFlagBreak | wire::kFlagParity, 1, 3, 2, 0, 0, 2), 50, 18446, 6,
     3, 2, 0, 0, 2, false, false, false, false, false, false, false, true},
    {"invalid rate 0xFFFF, space parity", Record(0xFFFF, wire::kFlagAlways | wire::kFlagParity, 3, 4, 0), 14,
     0xFFFF, 8, 4, 0, 0, 0, 0, false, false, false, false, false, false, false, false},
};

// One adapter takes the rows in turn, so each record must replace the previous state completely.
// The third row, for example, turns DTR off and the fourth expects dtr_off to be false again.
TEST_F(SimTest, ConfigurationRecordIsDecoded) {
  Adapter a(0x0760);
  UsbLink link;
  Operating(a, link);
  for (const ConfigCase& c : kConfigs) {
    SCOPED_TRACE(c.name);
    Configure(link, c.record);
    const sim::LineState s = a.Line();
    EXPECT_TRUE(s.configured);
    EXPECT_TRUE(std::equal(c.record.begin(), c.record.end(), s.record.begin()));
    EXPECT_EQ(s.divisor, c.divisor);
    EXPECT_EQ(s.baud, c.baud);
    // The exact rate is compared before rounding, as the integer one cannot tell neighbouring
    // fractions apart.
    EXPECT_NEAR(s.baud_exact, sim::wire::kBaudClock / (16.0 * c.divisor), 1e-6);
    // Joins the flag bytes high byte first: 0x68 and 0x01 in the first row make 0x6801.
    EXPECT_EQ(s.flags, static_cast<WORD>(c.record[2] << 8 | c.record[3]));
    EXPECT_EQ(s.data_bits, c.data_bits);
    EXPECT_EQ(s.parity, c.parity);
    // This comparison needs a table in which the rows with a parity code other than 0 also set
    // kFlagParity. A new row that separates the two would need its own expected value.
    EXPECT_EQ(s.parity_flag, c.parity != 0);
    EXPECT_EQ(s.stop_bits, c.stop_bits);
    EXPECT_EQ(s.xon, c.xon);
    EXPECT_EQ(s.xoff, c.xoff);
    EXPECT_EQ(s.interface_mode, c.mode);
    EXPECT_EQ(s.rts_on, c.rts_on);
    EXPECT_EQ(s.rts_off, c.rts_off);
    EXPECT_EQ(s.handshake, c.handshake);
    EXPECT_EQ(s.xonxoff_in, c.xin);
    EXPECT_EQ(s.xonxoff_out, c.xout);
    EXPECT_EQ(s.dtr_on, c.dtr_on);
    EXPECT_EQ(s.dtr_off, c.dtr_off);
    EXPECT_EQ(s.brk, c.brk);
  }
}

// A complete setup packet with its data. The request type is a field of its own so that a row can
// send something other than a vendor request.
struct Refused {
  const char* name;
  BYTE type, request;
  WORD value, index;
  std::vector<BYTE> data;
};

// Sends requests that differ from valid ones in one respect, such as the port index, the value or
// the record length, and expects a stall for each.
TEST_F(SimTest, RequestsTheAdapterDoesNotKnowStall) {
  const Refused cases[] = {
      {"0x80 (0x51 as sent)", wire::kVendorRequestOut, 0x80, 0, 3, {}},
      {"open without sign extension", wire::kVendorRequestOut, wire::kCmdOpen, 0x0089, 3, {}},
      {"start firmware in operating mode", wire::kVendorRequestOut, wire::kCmdStartFirmware, 0, 0, {}},
      {"hold request sent as such", wire::kVendorRequestOut, wire::kCmdHold, 2, 0, {}},
      {"purge with an unknown side", wire::kVendorRequestOut, wire::kCmdPurge, 0x52, 3, {}},
      {"RTS toggle on the wrong port", wire::kVendorRequestOut, wire::kCmdRtsToggle, 1, 3, {}},
      {"configure on the wrong port", wire::kVendorRequestOut, wire::kCmdPortConfig, 0, 0,
       Record(96, kRtsDtrOn)},
      {"record of 9 bytes", wire::kVendorRequestOut, wire::kCmdPortConfig, 0, 3, std::vector<BYTE>(9, 0)},
      {"record of 11 bytes", wire::kVendorRequestOut, wire::kCmdPortConfig, 0, 3, std::vector<BYTE>(11, 0)},
      {"divisor 0", wire::kVendorRequestOut, wire::kCmdPortConfig, 0, 3, Record(0, kRtsDtrOn)},
      {"data bits code 4", wire::kVendorRequestOut, wire::kCmdPortConfig, 0, 3, Record(96, kRtsDtrOn, 4)},
      {"class request", 0x21, wire::kCmdPortConfig, 0, 3, Record(96, kRtsDtrOn)},
      {"unknown code", wire::kVendorRequestOut, 0x33, 0, 3, {}},
  };
  Adapter a(0x0760);
  UsbLink link;
  Operating(a, link);
  // Sets a divisor that none of the refused records uses; they carry 96 or 0. If one of them took
  // effect, the check for 48 after the loop would show it.
  Configure(link, Record(48, kRtsDtrOn));
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    // The length field follows the data, so the records of 9 and 11 bytes announce their true size
    // and are refused for that size, not for a mismatch between setup and data.
    USB_DEVICE_REQUEST setup{c.type, c.request, c.value, c.index, static_cast<WORD>(c.data.size())};
    std::vector<BYTE> data = c.data;
    simtest::Result r = link.VendorRaw(setup, data);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status, USB_STALL_ERROR);
    EXPECT_TRUE(a.Commands().back().stalled);
  }
  EXPECT_EQ(a.Line().divisor, 48);  // refused records change nothing
  // The open request with the unexpected value must not have been counted as an open.
  EXPECT_EQ(a.Port().opens, 0u);
}

// Runs the open sequence, then both purges against FIFOs known to hold data, then close and the
// RTS toggle. Each purge is preceded by a wait, since purging an empty FIFO would prove nothing.
TEST_F(SimTest, OpenSequenceAndPurgeHaveTheirEffects) {
  Adapter a(0x0740);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  // CTS, DSR and DCD are on and the third line stays off. They are set before the peer is
  // connected, so the open below already finds them.
  peer->SetLines({true, true, false, true});
  a.Connect(peer);
  // The open sequence the serial driver sends.
  Configure(link, Record(96, kRtsDtrOn));
  // Open and enable appear twice with one purge of each side between them, hence the counts of 2,
  // 2, 1 and 1 expected after the loop.
  const std::pair<BYTE, WORD> open[] = {{wire::kCmdOpen, wire::kOpenValue}, {wire::kCmdOpen2, 0},
                                        {wire::kCmdPurge, wire::kPurgeRx},  {wire::kCmdPurge, wire::kPurgeTx},
                                        {wire::kCmdOpen, wire::kOpenValue}, {wire::kCmdOpen2, 0}};
  for (auto [req, value] : open)
    ASSERT_EQ(link.Vendor(req, value, wire::kPortIndexBase).status, USB_NO_ERROR);
  sim::PortState p = a.Port();
  EXPECT_TRUE(p.open);
  EXPECT_EQ(p.opens, 2u);
  EXPECT_EQ(p.enables, 2u);
  EXPECT_EQ(p.rx_purges, 1u);
  EXPECT_EQ(p.tx_purges, 1u);
  // The open tells the driver the modem lines: CTS, DSR and DCD on.
  EXPECT_TRUE(AwaitStatus(link, sim::wire::kTypeModemStatus,
                          sim::wire::kModemCts | sim::wire::kModemDsr | sim::wire::kModemDcd, true));

  // Receive purge drops what the RX FIFO holds.
  const std::vector<BYTE> in = RandomBytes(300, 1);
  peer->Inject(in);
  // Injected bytes reach the FIFO in their own time. A purge sent before all 300 are in would miss
  // the late ones and leave the level above 0.
  ASSERT_TRUE(a.WaitUntil([&] { return a.Fifos().rx_level == 300; }, kWait));
  ASSERT_EQ(link.Vendor(sim::wire::kCmdPurge, sim::wire::kPurgeRx, 3).status, USB_NO_ERROR);
  EXPECT_EQ(a.Fifos().rx_level, 0u);

  // Transmit purge drops what waits for the line (held here by CTS low with handshake).
  Configure(link,
            Record(96, wire::kFlagAlways | wire::kFlagRtsCtsHandshake | wire::kFlagRtsOn | wire::kFlagDtrOn));
  peer->SetLines({false, true, false, true});
  // The adapter must have seen CTS drop before the write, or some of the 200 bytes could go out to
  // the peer.
  ASSERT_TRUE(a.WaitUntil([&] { return !a.InputLines().cts; }, kWait));
  const std::vector<BYTE> out = RandomBytes(200, 2);
  ASSERT_TRUE(link.Write(out.data(), 200).completed);
  ASSERT_TRUE(a.WaitUntil([&] { return a.Fifos().tx_held_cts && a.Fifos().tx_level == 200; }, kWait));
  ASSERT_EQ(link.Vendor(sim::wire::kCmdPurge, sim::wire::kPurgeTx, 3).status, USB_NO_ERROR);
  EXPECT_EQ(a.Fifos().tx_level, 0u);
  peer->SetLines({true, true, false, true});
  // With CTS back on, the transmitter is free again. Bytes that had survived the purge could now
  // reach the peer, whose count must stay at 0.
  ASSERT_TRUE(a.WaitUntil([&] { return !a.Fifos().tx_held_cts; }, kWait));
  EXPECT_EQ(peer->ReceivedCount(), 0u);

  ASSERT_EQ(link.Vendor(sim::wire::kCmdClose, 0, 3).status, USB_NO_ERROR);
  EXPECT_FALSE(a.Port().open);
  // The toggle is addressed to index 0, unlike the port requests above; the table of refused
  // requests shows it stalling on index 3.
  ASSERT_EQ(link.Vendor(sim::wire::kCmdRtsToggle, 1, 0).status, USB_NO_ERROR);
  EXPECT_TRUE(a.Port().rts_toggle);
}

// ---- data paths ---------------------------------------------------------------------------

TEST_F(SimTest, LoopbackCarriesRandomDataBothWaysAndLoopsTheModemLines) {
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "unpaced");
    // Lets the bus settle from the previous pass, then clears the client's records so that the new
    // adapter is attach 0 again, the index Operating uses by default.
    host::usb::WaitIdle(kWait);
    usbclient::ClearRecords();
    sim::AdapterOptions opt;
    opt.paced = paced;
    Adapter a(0x0761, opt);
    UsbLink link;
    Operating(a, link);
    a.Connect(std::make_shared<sim::Loopback>());
    // 921600 8N1, RTS and DTR on. Paced, the looped RTS/CTS handshake keeps the RX FIFO from
    // overflowing while the reader lags behind the line.
    Configure(link, Record(1, wire::kFlagAlways | wire::kFlagRtsOn | wire::kFlagDtrOn |
                                  (paced ? wire::kFlagRtsCtsHandshake : 0)));
    ASSERT_EQ(link.Vendor(sim::wire::kCmdOpen, sim::wire::kOpenValue, 3).status, USB_NO_ERROR);
    EXPECT_TRUE(AwaitStatus(link, sim::wire::kTypeModemStatus,
                            sim::wire::kModemCts | sim::wire::kModemDsr | sim::wire::kModemDcd, true))
        << StatusText(a) << " inputs cts " << a.InputLines().cts << " outputs rts " << a.OutputLines().rts;

    // The paced pass sends less because it takes line time: 20000 characters at about 92308 per
    // second last some 217 platform ms.
    const size_t n = paced ? 20000 : 200000;
    const std::vector<BYTE> out = RandomBytes(n, 7);
    std::vector<BYTE> in(n);
    std::atomic<bool> wrote{false};
    // Writing and reading must overlap. The data comes back through the loop, so writing
    // everything first would fill the FIFOs and stop the writer. The thread leaves its result in
    // an atomic, which is checked after the join.
    std::thread writer([&] { wrote = link.WriteAll(out.data(), out.size(), 512); });
    const bool read = link.ReadAll(in.data(), in.size());
    // Join before the ASSERT lines: they return from the test on failure, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(wrote);
    ASSERT_TRUE(read) << "overruns " << a.Fifos().overruns;
    EXPECT_TRUE(in == out);
    EXPECT_EQ(a.Fifos().overruns, 0u);

    // RTS and DTR off: CTS, DSR and DCD follow.
    Configure(link, Record(1, wire::kFlagAlways | wire::kFlagRtsOff | wire::kFlagDtrOff));
    EXPECT_TRUE(AwaitStatus(link, sim::wire::kTypeModemStatus, 0, true)) << StatusText(a);
    // The status message told the host; this checks the adapter's own inputs. A default PeerLines
    // has each line off.
    EXPECT_EQ(a.InputLines(), sim::PeerLines{});
    link.Close();
  }
}

TEST_F(SimTest, BulkInGivesAtMost512BytesPerTransfer) {
  Adapter a(0x0760);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  a.Connect(peer);
  const std::vector<BYTE> data = RandomBytes(1000, 3);
  peer->Inject(data);
  // All 1000 bytes are held before the read, so a result of 512 comes from the transfer limit and
  // not from a lack of data.
  ASSERT_TRUE(a.WaitUntil([&] { return a.Fifos().rx_level == 1000; }, kWait));
  std::vector<BYTE> buf(4096);
  simtest::Result r = link.Read(buf.data(), 4096);
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.bytes, sim::wire::kBulkInTransferMax);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, data.begin()));
  // Nothing to give: the transfer waits (NAK) until data comes.
  ASSERT_TRUE(link.Read(buf.data(), 512).completed);
  // The second read took the remaining 1000 - 512 = 488 bytes, so this one finds the FIFO empty
  // and runs into its limit of 200 ms.
  r = link.Read(buf.data(), 512, 200);
  EXPECT_FALSE(r.completed);
}

// The six bytes pass unchanged from bulk OUT to the line: the peer receives the leading zeros too,
// and the adapter's record of bulk OUT matches.
TEST_F(SimTest, ImmediateCharacterPacketGoesToTheLineAsItIs) {
  Adapter a(0x0720);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  a.Connect(peer);
  const std::vector<BYTE> packet = {0x00, 0x00, 0x00, 0x02, 0x41, 0x42};
  ASSERT_EQ(link.Write(packet.data(), 6).status, USB_NO_ERROR);
  ASSERT_TRUE(peer->WaitReceived(6, kWait));
  EXPECT_EQ(peer->Received(), packet);
  EXPECT_EQ(a.BulkOut(), packet);
}

TEST_F(SimTest, LineErrorsAndBreaksAreReported) {
  Adapter a(0x0760);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  a.Connect(peer);
  // Each error is injected only after the previous one has been reported, so the messages cannot
  // merge or arrive in another order.
  peer->InjectError('P', sim::kCharParityError);
  EXPECT_TRUE(AwaitStatus(link, sim::wire::kTypeLineStatus, sim::wire::kLineParity));
  peer->InjectError('F', sim::kCharFramingError);
  EXPECT_TRUE(AwaitStatus(link, sim::wire::kTypeLineStatus, sim::wire::kLineFraming));
  peer->SendBreak();
  EXPECT_TRUE(AwaitStatus(link, sim::wire::kTypeLineStatus, sim::wire::kLineBreak));
  // Bytes with errors are kept, as a UART does; the break carries none.
  BYTE buf[8];
  simtest::Result r = link.Read(buf, 8);
  ASSERT_TRUE(r.completed);
  ASSERT_EQ(r.bytes, 2u);
  EXPECT_EQ(buf[0], 'P');
  EXPECT_EQ(buf[1], 'F');
}

// Forces far more status messages than the queue can hold while nobody reads. The queue may drop
// old modem states, but the last state and the break must survive.
TEST_F(SimTest, StatusQueueIsBoundedAndKeepsTheLatestModemState) {
  sim::AdapterOptions opt;
  opt.status_queue = 4;
  Adapter a(0x0760, opt);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  a.Connect(peer);
  for (int i = 0; i < 40; ++i) {
    const bool on = i % 2 == 0;
    peer->SetLines({on, false, false, false});
    // Waiting for each change makes the adapter see 40 separate ones; set back to back, an on and
    // the following off could pass unnoticed.
    ASSERT_TRUE(a.WaitUntil([&] { return a.InputLines().cts == on; }, kWait));
    // Sent halfway on purpose: 19 more modem changes follow, far more than the queue's 4 places,
    // so the break remains only if modem messages do not push it out.
    if (i == 20) peer->SendBreak();
  }
  // 40 modem changes and one break make 41 messages. StatusSent counts them although none has been
  // read yet.
  ASSERT_TRUE(a.WaitUntil([&] { return a.StatusSent().size() >= 41; }, kWait));
  EXPECT_LE(a.Fifos().status_level, 4u);
  // Starts at a value other than the expected 0, so a queue without any modem message fails the
  // check.
  BYTE last_modem = 0xFF;
  bool saw_break = false;
  // Nothing changes any more: what is queued is all there is to read.
  const size_t queued = a.Fifos().status_level;
  // Reads exactly the number queued, since one read more would wait for a message that never
  // comes.
  for (size_t i = 0; i < queued; ++i) {
    BYTE m[2];
    simtest::Result r = link.ReadStatus(m, kWait);
    ASSERT_TRUE(r.completed) << "message " << i << " of " << queued;
    if (m[0] == sim::wire::kTypeModemStatus) last_modem = m[1];
    if (m[0] == sim::wire::kTypeLineStatus && (m[1] & sim::wire::kLineBreak)) saw_break = true;
  }
  EXPECT_EQ(last_modem, 0);  // CTS was last set off
  EXPECT_TRUE(saw_break);
}

// ---- pacing -------------------------------------------------------------------------------

// Least-squares slope of characters over platform time (characters per ms).
double Slope(const std::vector<std::pair<ULONGLONG, size_t>>& pts) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  // Skips the first tenth of the points, where the start of the transfer would bend the line: of
  // 100 points, the fit uses 10 to 99.
  for (size_t i = pts.size() / 10; i < pts.size(); ++i) {
    const double x = static_cast<double>(pts[i].first), y = static_cast<double>(pts[i].second);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  // The points used must cover at least two different times, or the divisor is 0. For (0, 0), (1,
  // 10), (2, 20) the sums give (3*50 - 3*30) / (3*5 - 3*3) = 60 / 6 = 10 characters per ms.
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// Never faster than the line. A loaded machine can only hold the line thread back, so the lower
// bound is wider, yet still catches a framing miscount of half a stop bit (3 % or more).
void ExpectLineRate(double slope, double per_ms) {
  // As an example of what the bounds catch, take 8E2 with 12 bits per character: counted as 11.5
  // bits it would run at 1.043 of the rate, counted as 12.5 at 0.96, and both fall outside.
  EXPECT_LE(slope / per_ms, 1.01) << "chars/ms " << slope << " expected " << per_ms;
  EXPECT_GE(slope / per_ms, 0.975) << "chars/ms " << slope << " expected " << per_ms;
}

// data, parity and stop are the codes of the record, while bits is the whole character on the
// line: start, data, parity and stop. For 8E2 that is 1 + 8 + 1 + 2 = 12, for 5N1 it is 1 + 5 + 1
// = 7.
struct RateCase {
  const char* name;
  WORD divisor;
  BYTE data, parity, stop;
  double bits;
};

TEST_F(SimTest, PacedLineRunsAtTheConfiguredRate) {
  // A slower clock keeps the simulation well ahead of the line on a loaded machine.
  host::SetClockSpeed(4.0);
  const RateCase cases[] = {
      {"115200 8N1", 8, 3, 0, 0, 10.0},
      {"57600 8E2", 16, 3, 2, 2, 12.0},
      {"38400 7O1.5", 24, 2, 1, 1, 10.5},
      {"9600 5N1", 96, 0, 0, 0, 7.0},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    host::usb::WaitIdle(kWait);
    usbclient::ClearRecords();
    // Bit rate over bits per character, in characters per ms. Divisor 8 with 10 bits gives 11.538,
    // so n becomes 11538.
    const double per_ms = sim::wire::kBaudClock / (16.0 * c.divisor) / c.bits / 1000.0;
    const size_t n = static_cast<size_t>(per_ms * 1000);  // a platform second of line time
    // The whole text waits in the TX FIFO while the line is held in break, so that only the
    // line sets the pace.
    sim::AdapterOptions opt;
    opt.paced = true;
    // The FIFO must take the complete text, because nothing leaves it during the break and a
    // smaller one would block WriteAll.
    opt.tx_fifo = n;
    Adapter a(0x0760, opt);
    UsbLink link;
    Operating(a, link);
    sim::ScriptedPeerOptions po;
    // Slope needs the arrival times, which the peer logs on request.
    po.log_arrivals = true;
    auto peer = std::make_shared<sim::ScriptedPeer>(po);
    a.Connect(peer);
    const WORD flags = wire::kFlagAlways | wire::kFlagRtsOn | wire::kFlagDtrOn;
    Configure(link, Record(c.divisor, flags | wire::kFlagBreak, c.data, c.parity, c.stop));
    const std::vector<BYTE> out = RandomBytes(n, 11);
    ASSERT_TRUE(link.WriteAll(out.data(), out.size(), 512, 10000));
    // Proves that the break held the line: not one character has left before the clock is read.
    ASSERT_EQ(a.Fifos().tx_level, n);
    // Read before the break is lifted, so the measured time can come out too long but never too
    // short. The lower bound on elapsed depends on this order.
    const ULONGLONG t0 = host::Now();
    Configure(link, Record(c.divisor, flags, c.data, c.parity, c.stop));
    ASSERT_TRUE(peer->WaitReceived(n, 10000));
    const double elapsed = static_cast<double>(host::Now() - t0);
    const double slope = Slope(peer->Arrivals());
    ExpectLineRate(slope, per_ms);
    EXPECT_GE(elapsed, n / per_ms * 0.99);  // never faster than the line
    // Only the configured data bits travel.
    const BYTE mask = static_cast<BYTE>((1u << (5 + c.data)) - 1);
    const std::vector<BYTE> got = peer->Received();
    bool masked = true;
    // Collected into one flag so that a wrong mask gives one failure instead of thousands.
    for (size_t i = 0; i < n; ++i) masked = masked && got[i] == (out[i] & mask);
    EXPECT_TRUE(masked);
    link.Close();
  }
}

TEST_F(SimTest, PacedReceiveRunsAtTheConfiguredRate) {
  host::SetClockSpeed(4.0);
  // Divisor 16 at 10 bits per character gives 5.769 characters per ms, so n is 5769, about one
  // platform second of line time.
  const double per_ms = sim::wire::kBaudClock / (16.0 * 16) / 10.0 / 1000.0;
  const size_t n = static_cast<size_t>(per_ms * 1000);
  sim::AdapterOptions opt;
  opt.paced = true;
  opt.rx_fifo = n;  // a reader that lags behind does not lose anything
  Adapter a(0x0760, opt);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  a.Connect(peer);
  Configure(link, Record(16, wire::kFlagAlways | wire::kFlagRtsOn | wire::kFlagDtrOn));  // 57600 8N1
  const std::vector<BYTE> data = RandomBytes(n, 5);
  std::vector<BYTE> got(n);
  std::vector<std::pair<ULONGLONG, size_t>> pts;
  peer->Inject(data);
  for (size_t off = 0; off < n;) {
    simtest::Result r = link.Read(got.data() + off, 512, kWait);
    ASSERT_TRUE(r.completed);
    off += r.bytes;
    // Pairs the time with the running total after each read, the form Slope expects. The rate is
    // thus measured where the host receives the data.
    pts.emplace_back(host::Now(), off);
  }
  EXPECT_TRUE(got == data);
  ExpectLineRate(Slope(pts), per_ms);
  EXPECT_EQ(a.Fifos().overruns, 0u);
}

TEST_F(SimTest, PacedInEndpointsAnswerAtFrameBoundariesAndAFullTransferAtOnce) {
  sim::AdapterOptions opt;
  opt.paced = true;
  Adapter a(0x0760, opt);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  a.Connect(peer);
  Configure(link, Record(1, wire::kFlagAlways | wire::kFlagRtsOn | wire::kFlagDtrOn));  // 921600 8N1
  BYTE m[2];
  while (a.Fifos().status_level > 0) ASSERT_TRUE(link.ReadStatus(m, kWait).completed);
  // A slow clock: a 1 ms frame is 20 ms of real time, so the boundaries stand well apart.
  host::SetClockSpeed(0.05);
  std::vector<BYTE> buf(512);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // What the adapter holds goes to a transfer that asks for more only at the next frame.
    peer->Inject(RandomBytes(3, i));
    // The three bytes must be in the FIFO before the time is taken, otherwise the read could be
    // waiting for the line rather than for the frame.
    ASSERT_TRUE(a.WaitUntil([&] { return a.Fifos().rx_level == 3; }, kWait));
    const std::int64_t held = host::NowNs();
    simtest::Result r = link.Read(buf.data(), 512, kWait);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.bytes, 3u);
    // Rounds the time up to the next whole millisecond, where a frame starts: held at 5300000 ns,
    // the data may not arrive before 6000000 ns.
    EXPECT_GE(host::NowNs(), (held / 1000000 + 1) * 1000000);
  }
  // A transfer the adapter can fill goes at once, between frames: a read of 8 bytes each, with
  // 64 held, takes them all within the frame in which they were held.
  peer->Inject(RandomBytes(64, 9));
  ASSERT_TRUE(a.WaitUntil([&] { return a.Fifos().rx_level == 64; }, kWait));
  ULONGLONG first = 0;
  int frames = 0;
  for (int i = 0; i < 8; ++i) {
    const simtest::Result r = link.Read(buf.data(), 8, kWait);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.bytes, 8u);
    const ULONGLONG now = host::Now();
    // Counts the first read, plus each later one that ends in a different platform millisecond
    // than the first did. The limit of 2 therefore leaves room for one such read, in case the run
    // starts close to a boundary.
    if (i == 0 || now != first) ++frames;
    if (i == 0) first = now;
  }
  EXPECT_LE(frames, 2) << "a full transfer waited for a frame";
  // The interrupt endpoint likewise: a line error goes at the first frame after the character.
  const std::int64_t injected = host::NowNs();
  peer->InjectError('P', sim::kCharParityError);
  ASSERT_TRUE(AwaitStatus(link, sim::wire::kTypeLineStatus, sim::wire::kLineParity));
  // The time was taken before the injection, so the boundary computed from it is the earliest one
  // at which the report may arrive.
  EXPECT_GE(host::NowNs(), (injected / 1000000 + 1) * 1000000);
  link.Close();
}

// ---- flow control -------------------------------------------------------------------------

struct RxFlowCase {
  const char* name;
  WORD flags;
  bool honour_rts, honour_xoff;
};

// The flags select how the adapter asks for a pause, and the honour fields make the peer obey that
// same signal. The peer offers more than the FIFO holds, so it has to be stopped first and
// released again by the reads.
TEST_F(SimTest, ReceiveFlowControlStopsTheFastPeerAndLosesNothing) {
  const RxFlowCase cases[] = {
      {"RTS/CTS", wire::kFlagAlways | wire::kFlagRtsCtsHandshake | wire::kFlagRtsOn | wire::kFlagDtrOn, true,
       false},
      {"XON/XOFF", wire::kFlagAlways | wire::kFlagXonXoffIn | wire::kFlagRtsOn | wire::kFlagDtrOn, false,
       true},
  };
  for (const RxFlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    host::usb::WaitIdle(kWait);
    usbclient::ClearRecords();
    sim::AdapterOptions opt;
    opt.paced = true;
    Adapter a(0x0760, opt);
    UsbLink link;
    Operating(a, link);
    sim::ScriptedPeerOptions po;
    po.honour_rts = c.honour_rts;
    po.honour_xoff = c.honour_xoff;
    auto peer = std::make_shared<sim::ScriptedPeer>(po);
    a.Connect(peer);
    Configure(link, Record(8, c.flags, 3, 0, 0, 0x11, 0x13));  // 115200 8N1
    // The data avoids 0x11 and 0x13, which are configured as XON and XOFF, so no data byte can be
    // mistaken for flow control.
    const std::vector<BYTE> data = RandomBytes(6000, 9, true);
    peer->Inject(data);
    // Nobody reads: the adapter stops the peer before its RX FIFO overflows.
    ASSERT_TRUE(a.WaitUntil([&] { return a.Fifos().rx_throttled; }, kWait));
    if (c.honour_rts) {
      EXPECT_TRUE(peer->WaitSeen([](const sim::AdapterLines& l) { return !l.rts; }, kWait));
    }
    if (c.honour_xoff) {
      EXPECT_TRUE(a.WaitUntil([&] { return peer->XoffsSeen() >= 1; }, kWait));
    }
    const size_t queued = peer->QueuedToSend();
    // The peer still has characters to send, so it was really stopped and had not simply finished.
    EXPECT_GT(queued, 0u);
    EXPECT_EQ(a.Fifos().overruns, 0u);
    std::vector<BYTE> got(data.size());
    // Part of the data is still with the peer, so this read can finish only if draining the FIFO
    // lets the peer go on.
    ASSERT_TRUE(link.ReadAll(got.data(), got.size(), kWait));
    EXPECT_TRUE(got == data);
    EXPECT_EQ(a.Fifos().overruns, 0u);
    // In the RTS/CTS case the added 1 satisfies the check by itself; for XON/XOFF the adapter must
    // have sent at least one XOFF.
    EXPECT_GE(a.Fifos().xoffs_sent + (c.honour_rts ? 1 : 0), 1u);
    link.Close();
  }
}

TEST_F(SimTest, ReceiveFifoOverflowWithoutFlowControlReportsAnOverrun) {
  sim::AdapterOptions opt;
  opt.paced = true;
  Adapter a(0x0760, opt);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  a.Connect(peer);
  Configure(link, Record(8, wire::kFlagAlways | wire::kFlagRtsOn | wire::kFlagDtrOn));
  const std::vector<BYTE> data = RandomBytes(1500, 4);
  peer->Inject(data);
  ASSERT_TRUE(peer->WaitSent(kWait));
  // Each character is either stored or counted as an overrun, so the sum reaches 1500 once the
  // last one has been dealt with. Checking earlier would give a count that is still growing.
  ASSERT_TRUE(a.WaitUntil([&] { return a.Fifos().rx_bytes + a.Fifos().overruns == 1500; }, kWait));
  // Nobody has read, so the FIFO took its capacity once and the rest of the 1500 was lost.
  EXPECT_EQ(a.Fifos().overruns, 1500u - opt.rx_fifo);
  EXPECT_TRUE(AwaitStatus(link, sim::wire::kTypeLineStatus, sim::wire::kLineOverrun));
  // The FIFO holds the first characters; the ones that found it full are gone.
  std::vector<BYTE> got(opt.rx_fifo);
  ASSERT_TRUE(link.ReadAll(got.data(), got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

// flags tell the adapter which signal to obey when sending; rts_flow and xoff_flow tell the peer
// which one to give. A row must pair the two, or the peer's buffer overflows.
struct TxFlowCase {
  const char* name;
  WORD flags;
  bool rts_flow, xoff_flow;
};

TEST_F(SimTest, TransmitFlowControlHoldsForASlowPeerAndLosesNothing) {
  const TxFlowCase cases[] = {
      {"CTS", wire::kFlagAlways | wire::kFlagRtsCtsHandshake | wire::kFlagRtsOn | wire::kFlagDtrOn, true,
       false},
      {"XOFF", wire::kFlagAlways | wire::kFlagXonXoffOut | wire::kFlagRtsOn | wire::kFlagDtrOn, false, true},
  };
  for (const TxFlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    host::usb::WaitIdle(kWait);
    usbclient::ClearRecords();
    sim::AdapterOptions opt;
    opt.paced = true;
    Adapter a(0x0760, opt);
    UsbLink link;
    Operating(a, link);
    sim::ScriptedPeerOptions po;
    // The small buffer makes flow control necessary. The line brings 11538 characters per second
    // and the peer takes 4000, so without a pause 256 places would fill in about 34 ms.
    po.rx_capacity = 256;
    po.rts_flow = c.rts_flow;
    po.xoff_flow = c.xoff_flow;
    auto peer = std::make_shared<sim::ScriptedPeer>(po);
    // CTS must be on at the start, since the adapter would otherwise hold the first character in
    // the CTS case.
    peer->SetLines({true, true, false, true});
    peer->SetConsumeRate(4000);  // a third of the line's 11538 characters per second
    a.Connect(peer);
    Configure(link, Record(8, c.flags, 3, 0, 0, 0x11, 0x13));
    const std::vector<BYTE> data = RandomBytes(4000, 21);
    ASSERT_TRUE(link.WriteAll(data.data(), data.size(), 512, 10000));
    ASSERT_TRUE(peer->WaitReceived(data.size(), 10000));
    // Nothing lost means that the adapter stopped in time, within the room the peer had left when
    // it gave the signal.
    EXPECT_EQ(peer->Lost(), 0u);
    EXPECT_TRUE(peer->Received() == data);
    link.Close();
  }
}

// The peer is connected without raising any line, so CTS is low and the handshake holds the
// transmitter from the first byte.
TEST_F(SimTest, CtsLowHoldsTheTransmitterAndFullFifoNaksBulkOut) {
  Adapter a(0x0760);
  UsbLink link;
  Operating(a, link);
  auto peer = std::make_shared<sim::ScriptedPeer>();
  a.Connect(peer);
  Configure(link,
            Record(8, wire::kFlagAlways | wire::kFlagRtsCtsHandshake | wire::kFlagRtsOn | wire::kFlagDtrOn));
  const std::vector<BYTE> data = RandomBytes(1500, 8);
  // The first 1024 bytes fill the TX FIFO; the rest of the transfer waits.
  simtest::Result r = link.Write(data.data(), 1500, 300);
  EXPECT_FALSE(r.completed);
  // The write timed out, yet the bytes already taken stay in the FIFO. The second write therefore
  // continues at offset 1024 with the remaining 476.
  EXPECT_EQ(a.Fifos().tx_level, 1024u);
  EXPECT_TRUE(a.Fifos().tx_held_cts);
  EXPECT_EQ(peer->ReceivedCount(), 0u);
  // Runs on its own thread because the FIFO is still full: this write cannot finish until CTS goes
  // on, which is left to the main thread.
  std::thread writer([&] { link.WriteAll(data.data() + 1024, 1500 - 1024, 512); });
  peer->SetLines({true, false, false, false});
  const bool all = peer->WaitReceived(1500, kWait);
  // Joined before the ASSERT, which could otherwise leave the test with the thread still running.
  writer.join();
  ASSERT_TRUE(all);
  // Comparing the whole text also shows that nothing was sent twice or out of order where the two
  // writes meet.
  EXPECT_TRUE(peer->Received() == data);
}

}  // namespace
