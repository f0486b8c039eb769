// The usbmon pcap format on its own: the byte layout x86 Linux writes, the status mapping and a
// reader that refuses what does not add up.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "usbmon.h"

namespace {

namespace um = lynsim::usbmon;

// Assembles a little-endian value from four bytes whatever the host's own byte order. The top byte
// is cast before its shift because a uint8_t promotes to int, where 0x80 or more shifted by 24
// would reach the sign bit. There is no bounds check: at + 3 must lie inside b, which is why
// callers assert the size first.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The one packet that the layout, round-trip and corruption tests build on. Its multi-byte id and
// bus number have a different value in each byte, so a swapped order shows up. Changing a field
// here means changing the literal offset checks in RecordHasTheKernelsByteLayout too.
um::Packet SamplePacket() {
  um::Packet p;
  p.hdr_ts_sec = 1766400000;
  p.hdr_ts_usec = 123456;
  p.id = 0x0102030405060708ull;
  p.type = 'S';
  p.xfer_type = um::kControl;
  p.epnum = 0x80;
  p.devnum = 5;
  p.busnum = 0x0201;
  p.flag_setup = um::kSetupPresent;
  p.flag_data = um::kDataIn;
  p.status = um::kEinprogress;
  // Deliberately unlike the three bytes of data below: the URB asks for 18 bytes, the 0x12 in the
  // setup packet, while only 3 are captured. A writer that mixed up the two lengths would fail the
  // layout test.
  p.len_urb = 18;
  const std::uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  std::memcpy(p.setup, setup, 8);
  p.interval = 7;
  p.start_frame = 9;
  p.xfer_flags = um::kUrbDirIn | um::kUrbShortNotOk;
  p.data = {0xDE, 0xAD, 0xBE};
  return p;
}

// A complete capture of one record: 24 bytes of file header, then 16 of record header, 64 of
// usbmon header and 3 of data, 107 in all. The corruption table counts its offsets from this
// arrangement.
std::vector<std::uint8_t> SampleFile() {
  std::vector<std::uint8_t> f = um::EncodeFileHeader();
  std::vector<std::uint8_t> r = um::EncodeRecord(SamplePacket());
  f.insert(f.end(), r.begin(), r.end());
  return f;
}

TEST(UsbmonFormat, FileHeaderIsClassicPcapOfLinkType220) {
  const std::vector<std::uint8_t> h = um::EncodeFileHeader();
  ASSERT_EQ(h.size(), 24u);
  // The magic number 0xA1B2C3D4 as a little-endian writer stores it; the order tells a reader how
  // to take the other header fields.
  const std::vector<std::uint8_t> magic_le = {0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.begin() + 4), magic_le);
  // Major version 2 and, in the next two bytes, minor version 4.
  EXPECT_EQ(h[4] | h[5] << 8, 2);
  EXPECT_EQ(h[6] | h[7] << 8, 4);
  EXPECT_GE(Le32(h, 16), 65535u);  // snaplen
  EXPECT_EQ(Le32(h, 20), 220u);
}

// The offsets the kernel's struct mon_bin_hdr has on x86, byte by byte, so that a reader of
// our own cannot hide a layout both sides got wrong.
TEST(UsbmonFormat, RecordHasTheKernelsByteLayout) {
  const std::vector<std::uint8_t> r = um::EncodeRecord(SamplePacket());
  // Must stop the test on a mismatch, since the reads below index up to the end of the record
  // without checks.
  ASSERT_EQ(r.size(), 16u + 64u + 3u);
  EXPECT_EQ(Le32(r, 0), 1766400000u);
  EXPECT_EQ(Le32(r, 4), 123456u);
  // The pcap lengths leave out their own 16-byte header but count the usbmon one: 64 + 3 = 67.
  EXPECT_EQ(Le32(r, 8), 67u);   // incl_len
  EXPECT_EQ(Le32(r, 12), 67u);  // orig_len
  const size_t h = 16;
  // The 64-bit id has its low half first: 0x0102030405060708 gives 0x05060708 here and 0x01020304
  // four bytes on.
  EXPECT_EQ(Le32(r, h + 0), 0x05060708u);
  EXPECT_EQ(Le32(r, h + 4), 0x01020304u);
  EXPECT_EQ(r[h + 8], 'S');
  EXPECT_EQ(r[h + 9], 2);
  EXPECT_EQ(r[h + 10], 0x80);
  EXPECT_EQ(r[h + 11], 5);
  // Bus 0x0201 is stored low byte first, 01 and then 02.
  EXPECT_EQ(r[h + 12], 0x01);
  EXPECT_EQ(r[h + 13], 0x02);
  EXPECT_EQ(r[h + 14], 0);
  EXPECT_EQ(r[h + 15], '<');
  EXPECT_EQ(Le32(r, h + 16), 1766400000u);
  // The seconds field in the usbmon header is 64 bits wide, unlike the 32-bit one in the pcap
  // record header, so its upper half has to be zero.
  EXPECT_EQ(Le32(r, h + 20), 0u);
  EXPECT_EQ(Le32(r, h + 24), 123456u);
  // The status is signed. Le32 returns it as a large unsigned number, and the cast brings back
  // -115, which is EINPROGRESS on Linux.
  EXPECT_EQ(static_cast<std::int32_t>(Le32(r, h + 28)), -115);
  EXPECT_EQ(Le32(r, h + 32), 18u);
  EXPECT_EQ(Le32(r, h + 36), 3u);
  const std::vector<std::uint8_t> setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + h + 40, r.begin() + h + 48), setup);
  EXPECT_EQ(Le32(r, h + 48), 7u);
  EXPECT_EQ(Le32(r, h + 52), 9u);
  // Both transfer flags in one word: 0x200 for the IN direction and 0x001 for short-not-ok.
  EXPECT_EQ(Le32(r, h + 56), 0x201u);
  EXPECT_EQ(Le32(r, h + 60), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + h + 64, r.end()),
            (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE}));
}

TEST(UsbmonFormat, ReaderGivesBackWhatWasWritten) {
  um::File f;
  std::string error;
  // An assertion rather than an expectation, so that packets[0] is not touched after a failed
  // parse; the reader's own message goes into the test output.
  ASSERT_TRUE(um::Parse(SampleFile(), &f, &error)) << error;
  EXPECT_EQ(f.linktype, 220u);
  ASSERT_EQ(f.packets.size(), 1u);
  const um::Packet& p = f.packets[0];
  const um::Packet want = SamplePacket();
  // Compared with literals because the sample sets only the hdr_ts fields, not ts_sec and ts_usec.
  EXPECT_EQ(p.ts_sec, 1766400000u);
  EXPECT_EQ(p.ts_usec, 123456u);
  EXPECT_EQ(p.id, want.id);
  EXPECT_EQ(p.type, want.type);
  EXPECT_EQ(p.epnum, want.epnum);
  EXPECT_EQ(p.devnum, want.devnum);
  EXPECT_EQ(p.busnum, want.busnum);
  EXPECT_EQ(p.flag_setup, want.flag_setup);
  EXPECT_EQ(p.flag_data, want.flag_data);
  EXPECT_EQ(p.status, want.status);
  EXPECT_EQ(p.len_urb, want.len_urb);
  // The sample never sets len_cap. The 3 comes from the size of its data, whereas len_urb stays
  // 18.
  EXPECT_EQ(p.len_cap, 3u);
  EXPECT_EQ(0, std::memcmp(p.setup, want.setup, 8));
  EXPECT_EQ(p.interval, want.interval);
  EXPECT_EQ(p.xfer_flags, want.xfer_flags);
  EXPECT_EQ(p.data, want.data);
}

// The snapshot length covers the usbmon header as well as the data. With kSnapLen bytes of data
// the record is one header too long, so the captured part shrinks by kUsbmonHeaderSize while
// orig_len still tells the full size.
TEST(UsbmonFormat, DataBeyondTheSnapshotLengthIsCut) {
  um::Packet p = SamplePacket();
  p.data.assign(um::kSnapLen, 0x5A);
  um::File f;
  std::vector<std::uint8_t> file = um::EncodeFileHeader();
  std::vector<std::uint8_t> r = um::EncodeRecord(p);
  file.insert(file.end(), r.begin(), r.end());
  std::string error;
  ASSERT_TRUE(um::Parse(file, &f, &error)) << error;
  ASSERT_EQ(f.packets.size(), 1u);
  EXPECT_EQ(f.packets[0].len_cap + um::kUsbmonHeaderSize, um::kSnapLen);
  EXPECT_EQ(f.packets[0].orig_len, um::kSnapLen + um::kUsbmonHeaderSize);
}

// One row of the status mapping. The USB code alone does not decide the result:
// USB_DEVICE_NOT_RESPONDING_ERROR becomes -62 for a transfer that ended by itself and -108 for a
// cancelled one. A code the mapping does not know, such as 0x7777, becomes -71.
struct StatusCase {
  const char* name;
  DWORD usb;
  bool cancelled;
  std::int32_t linux_status;
};
// Linux's x86 errno values, written out: the file is read on machines whose errno may differ.
const StatusCase kStatusCases[] = {
    {"Success", USB_NO_ERROR, false, 0},
    {"Stall", USB_STALL_ERROR, false, -32},
    {"ShortInNotAllowed", USB_DATA_UNDERRUN_ERROR, false, -121},
    {"Babble", USB_DATA_OVERRUN_ERROR, false, -75},
    {"Crc", USB_CRC_ERROR, false, -84},
    {"NoResponse", USB_DEVICE_NOT_RESPONDING_ERROR, false, -62},
    {"Killed", USB_CANCELED_ERROR, true, -2},
    {"EndedByRemoval", USB_DEVICE_NOT_RESPONDING_ERROR, true, -108},
    {"Unknown", 0x7777, false, -71},
};
class UsbmonStatus : public ::testing::TestWithParam<StatusCase> {};
TEST_P(UsbmonStatus, AsALinuxUrbEnds) {
  EXPECT_EQ(um::StatusOf(GetParam().usb, GetParam().cancelled), GetParam().linux_status);
}
// The row's name becomes part of the test's name, so it has to be unique in the table and made of
// characters gtest accepts there, without spaces.
INSTANTIATE_TEST_SUITE_P(Table, UsbmonStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Errors from a request that never got going use a mapping separate from StatusOf. The numbers are
// Linux's ENODEV, ENOMEM, ENOENT and EIO, negated.
TEST(UsbmonFormat, SubmissionErrorsAsTheKernelReportsThem) {
  EXPECT_EQ(um::SubmitErrorOf(ERROR_DEVICE_NOT_CONNECTED), -19);
  EXPECT_EQ(um::SubmitErrorOf(ERROR_NOT_ENOUGH_MEMORY), -12);
  EXPECT_EQ(um::SubmitErrorOf(ERROR_INVALID_HANDLE), -2);
  EXPECT_EQ(um::SubmitErrorOf(ERROR_GEN_FAILURE), -5);
}

// One way to spoil a valid capture; apply edits the bytes in place and may also change their
// number.
struct Corruption {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> apply;
};
// The counterpart of Le32: stores v low byte first over four bytes that must already exist.
void Set32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// In the offsets, 24 skips the file header and 24 + 16 the record header too. So 24 + 8 is
// incl_len, 24 + 12 is orig_len, and 24 + 16 + 36 is the captured length inside the usbmon header.
// An incl_len of 40 cannot hold the 64-byte header, and an orig_len of 64 is below the 67
// captured.
const Corruption kCorruptions[] = {
    {"EmptyFile", [](auto& b) { b.clear(); }},
    {"TruncatedFileHeader", [](auto& b) { b.resize(20); }},
    {"BigEndianMagic", [](auto& b) { Set32(b, 0, 0xD4C3B2A1); }},
    {"NanosecondMagic", [](auto& b) { Set32(b, 0, 0xA1B23C4D); }},
    {"OtherLinkType", [](auto& b) { Set32(b, 20, 189); }},
    {"TruncatedRecordHeader", [](auto& b) { b.resize(24 + 10); }},
    {"TruncatedRecord", [](auto& b) { b.pop_back(); }},
    {"RecordShorterThanHeader", [](auto& b) { Set32(b, 24 + 8, 40); }},
    {"RecordLongerThanSnaplen",
     [](auto& b) {
       // Both lengths are raised together so that captured does not exceed original and the size
       // itself is what gets refused. The value is also near the 32-bit limit: adding the 16-byte
       // header in 32 bits would wrap to 0.
       Set32(b, 24 + 8, 0xFFFFFFF0u);
       Set32(b, 24 + 12, 0xFFFFFFF0u);
     }},
    {"CapturedLongerThanOnWire", [](auto& b) { Set32(b, 24 + 12, 64); }},
    {"LenCapDisagrees", [](auto& b) { Set32(b, 24 + 16 + 36, 4); }},
    {"UnknownEventType", [](auto& b) { b[24 + 16 + 8] = 'X'; }},
};
class UsbmonReader : public ::testing::TestWithParam<Corruption> {};
TEST_P(UsbmonReader, RefusesWhatDoesNotAddUp) {
  // Each case starts from a fresh file that ReaderGivesBackWhatWasWritten shows to be readable, so
  // the refusal can only come from the one change applied to it.
  std::vector<std::uint8_t> bytes = SampleFile();
  GetParam().apply(bytes);
  um::File f;
  std::string error;
  EXPECT_FALSE(um::Parse(bytes, &f, &error));
  EXPECT_FALSE(error.empty());
}
INSTANTIATE_TEST_SUITE_P(Table, UsbmonReader, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsbmonFormat, ReaderNamesAFileItCannotOpen) {
  um::File f;
  std::string error;
  EXPECT_FALSE(um::ReadFile("/nonexistent/dir/x.pcap", &f, &error));
  // The message has to carry the path, not just say that opening failed.
  EXPECT_NE(error.find("/nonexistent/dir/x.pcap"), std::string::npos);
}

}  // namespace
