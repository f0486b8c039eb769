/*
 * Turns bus events into little-endian usbmon pcap bytes and reads such bytes back into packets.
 * Encoding and parsing mirror each other field by field, so a change to the layout on one side has
 * to be made on the other. A writer emits the file header once and then appends encoded records; a
 * reader passes the bytes through one forward scan that stops at the first inconsistency. Separate
 * lookups translate host controller and Win32 error codes into the negative errno values a
 * record's status holds. Nothing is kept between calls.
 */
#include "usbmon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace lynsim::usbmon {

namespace {

// Pairs one host controller code with its errno; StatusOf scans the table in order and takes the
// first match.
struct StatusMap {
  DWORD usb;
  std::int32_t linux_status;
};
// What each host controller error becomes in a Linux URB (Documentation/driver-api/usb/error-codes).
constexpr StatusMap kStatusMap[] = {
    {USB_NO_ERROR, 0},
    {USB_CRC_ERROR, kEilseq},
    {USB_BIT_STUFFING_ERROR, kEproto},
    {USB_DATA_TOGGLE_MISMATCH_ERROR, kEilseq},
    {USB_STALL_ERROR, kEpipe},
    {USB_DEVICE_NOT_RESPONDING_ERROR, kEtime},
    {USB_PID_CHECK_FAILURE_ERROR, kEproto},
    {USB_UNEXPECTED_PID_ERROR, kEproto},
    {USB_DATA_OVERRUN_ERROR, kEoverflow},
    {USB_DATA_UNDERRUN_ERROR, kEremoteio},
    {USB_BUFFER_OVERRUN_ERROR, kEcomm},
    {USB_BUFFER_UNDERRUN_ERROR, kEnosr},
    {USB_ISOCH_ERROR, kExdev},
    {USB_CANCELED_ERROR, kEnoent},
    {USB_NOT_COMPLETE_ERROR, kEinprogress},
    {USB_CLIENT_BUFFER_ERROR, kEfault},
};

// The cast keeps only the low byte, so the shifts alone fix the byte order, whatever the host's
// own is.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Little-endian reads from a buffer whose bounds the caller has checked.
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit. The bytes D4 C3 B2 A1 give 0xA1B2C3D4.
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t Get64(const std::uint8_t* p) {
  return std::uint64_t{Get32(p)} | std::uint64_t{Get32(p + 4)} << 32;
}

// Returns false in every case so that Parse can report and leave in one statement; a null error
// just loses the text.
bool Fail(std::string* error, const std::string& what, size_t offset) {
  if (error) *error = what + " at byte " + std::to_string(offset);
  return false;
}

}  // namespace

std::int32_t StatusOf(DWORD usb_status, bool cancelled) {
  // Cancellation is decided before the table is consulted, because the same USB code means
  // something else then: a device not responding gives kEshutdown when cancelled, but kEtime
  // otherwise.
  if (cancelled) return usb_status == USB_DEVICE_NOT_RESPONDING_ERROR ? kEshutdown : kEnoent;
  for (const StatusMap& m : kStatusMap)
    if (m.usb == usb_status) return m.linux_status;
  // A code missing from the table still ends as a failure, never as success.
  return kEproto;
}

std::int32_t SubmitErrorOf(DWORD error) {
  switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED: return kEnodev;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return kEnomem;
    case ERROR_INVALID_HANDLE:  // a closed pipe: the kernel's answer for an endpoint not enabled
      return kEnoent;
    default: return kEio;
  }
}

// The fields add up to kPcapHeaderSize (4 + 2 + 2 + 4 + 4 + 4 + 4 = 24), which is where Parse
// expects the first record.
std::vector<std::uint8_t> EncodeFileHeader() {
  std::vector<std::uint8_t> out;
  Put32(out, kPcapMagic);
  Put16(out, kPcapVersionMajor);
  Put16(out, kPcapVersionMinor);
  Put32(out, 0);  // thiszone: time stamps are UTC
  Put32(out, 0);  // sigfigs
  Put32(out, kSnapLen);
  Put32(out, kLinkTypeUsbLinuxMmapped);
  return out;
}

// Lengths come from p.data alone; p.len_cap, p.orig_len and the pcap time fields of the packet are
// ignored.
std::vector<std::uint8_t> EncodeRecord(const Packet& p) {
  // With 262144 - 64 = 262080 bytes of room, 300000 bytes of data give len_cap 262080, body 262144
  // and whole 300064, so a reader can tell that the record was cut.
  const size_t room = kSnapLen - kUsbmonHeaderSize;
  const auto len_cap = static_cast<std::uint32_t>(std::min(p.data.size(), room));
  const auto body = static_cast<std::uint32_t>(kUsbmonHeaderSize + len_cap);
  const auto whole = static_cast<std::uint32_t>(kUsbmonHeaderSize + p.data.size());
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeaderSize + body);
  Put32(out, static_cast<std::uint32_t>(p.hdr_ts_sec));
  Put32(out, static_cast<std::uint32_t>(p.hdr_ts_usec));
  Put32(out, body);
  // The length on the wire counts the data the event has; an IN submission's buffer is not
  // data that is missing from the capture.
  Put32(out, whole);
  // From here the order of the calls is the usbmon layout itself: 64 bytes up to and including
  // ndesc, with no padding to absorb a field added or resized.
  Put64(out, p.id);
  out.push_back(static_cast<std::uint8_t>(p.type));
  out.push_back(p.xfer_type);
  out.push_back(p.epnum);
  out.push_back(p.devnum);
  Put16(out, p.busnum);
  out.push_back(static_cast<std::uint8_t>(p.flag_setup));
  out.push_back(static_cast<std::uint8_t>(p.flag_data));
  Put64(out, static_cast<std::uint64_t>(p.hdr_ts_sec));
  Put32(out, static_cast<std::uint32_t>(p.hdr_ts_usec));
  // Negative values go out as two's complement: -115 becomes 8D FF FF FF, and Parse casts it back.
  Put32(out, static_cast<std::uint32_t>(p.status));
  Put32(out, p.len_urb);
  Put32(out, len_cap);
  out.insert(out.end(), std::begin(p.setup), std::end(p.setup));
  Put32(out, static_cast<std::uint32_t>(p.interval));
  Put32(out, static_cast<std::uint32_t>(p.start_frame));
  Put32(out, p.xfer_flags);
  Put32(out, p.ndesc);
  out.insert(out.end(), p.data.begin(), p.data.begin() + len_cap);
  return out;
}

// On failure *file keeps the header fields and the packets read before the bad spot. A file with a
// header and no records is valid.
bool Parse(const std::vector<std::uint8_t>& bytes, File* file, std::string* error) {
  *file = File{};
  if (bytes.size() < kPcapHeaderSize) return Fail(error, "truncated pcap file header", bytes.size());
  const std::uint8_t* b = bytes.data();
  file->magic = Get32(b);
  // Checked first, since every later field relies on the byte order: a big-endian file would read
  // as 0xD4C3B2A1 and is refused here.
  if (file->magic != kPcapMagic) return Fail(error, "not a little-endian microsecond pcap file (magic)", 0);
  file->version_major = Get16(b + 4);
  file->version_minor = Get16(b + 6);
  file->snaplen = Get32(b + 16);
  file->linktype = Get32(b + 20);
  if (file->version_major != kPcapVersionMajor) return Fail(error, "unknown pcap version", 4);
  if (file->linktype != kLinkTypeUsbLinuxMmapped)
    return Fail(error, "link type is not 220 (usbmon mmapped)", 20);
  size_t at = kPcapHeaderSize;
  while (at < bytes.size()) {
    // `at` never exceeds the size, so the subtraction cannot wrap, while adding an untrusted
    // length to `at` is avoided.
    if (bytes.size() - at < kRecordHeaderSize) return Fail(error, "truncated record header", at);
    Packet p;
    p.ts_sec = Get32(b + at);
    p.ts_usec = Get32(b + at + 4);
    const std::uint32_t incl = Get32(b + at + 8);
    p.orig_len = Get32(b + at + 12);
    at += kRecordHeaderSize;
    // This minimum keeps the fixed-offset reads below inside the record and the later subtraction
    // of the header size from wrapping.
    if (incl < kUsbmonHeaderSize) return Fail(error, "record shorter than the usbmon header", at - 4);
    if (incl > file->snaplen || incl > p.orig_len) return Fail(error, "record longer than allowed", at - 8);
    if (bytes.size() - at < incl) return Fail(error, "truncated record", at);
    const std::uint8_t* h = b + at;
    p.id = Get64(h);
    p.type = static_cast<char>(h[8]);
    p.xfer_type = h[9];
    p.epnum = h[10];
    p.devnum = h[11];
    p.busnum = Get16(h + 12);
    p.flag_setup = static_cast<char>(h[14]);
    p.flag_data = static_cast<char>(h[15]);
    p.hdr_ts_sec = static_cast<std::int64_t>(Get64(h + 16));
    p.hdr_ts_usec = static_cast<std::int32_t>(Get32(h + 24));
    p.status = static_cast<std::int32_t>(Get32(h + 28));
    p.len_urb = Get32(h + 32);
    p.len_cap = Get32(h + 36);
    std::memcpy(p.setup, h + 40, sizeof p.setup);
    p.interval = static_cast<std::int32_t>(Get32(h + 48));
    p.start_frame = static_cast<std::int32_t>(Get32(h + 52));
    p.xfer_flags = Get32(h + 56);
    p.ndesc = Get32(h + 60);
    if (p.len_cap != incl - kUsbmonHeaderSize)
      return Fail(error, "len_cap does not match the record", at + 36);
    if (p.type != 'S' && p.type != 'C' && p.type != 'E') return Fail(error, "unknown event type", at + 8);
    p.data.assign(h + kUsbmonHeaderSize, h + incl);
    // Moves on by the stated record length, at least 64 bytes, so the loop always ends.
    at += incl;
    file->packets.push_back(std::move(p));
  }
  return true;
}

// If the file cannot be opened, *file is left as it was; once Parse runs, it is reset first.
bool ReadFile(const std::string& path, File* file, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  return Parse(bytes, file, error);
}

}  // namespace lynsim::usbmon
