// The Linux usbmon binary format in a classic pcap file (link type 220,
// LINKTYPE_USB_LINUX_MMAPPED), as libpcap writes it on x86 Linux: all fields little-endian.
//
// File:   24-byte pcap header, then records.
// Record: 16-byte pcap record header (ts_sec, ts_usec, incl_len, orig_len), then the 64-byte
//         usbmon header below, then len_cap bytes of data.
// usbmon header (byte offsets):
//   0 id (u64)        8 type 'S'/'C'/'E'   9 xfer_type   10 epnum (bit 7: IN)   11 devnum
//  12 busnum (u16)   14 flag_setup        15 flag_data  16 ts_sec (s64)        24 ts_usec (s32)
//  28 status (s32)   32 len_urb (u32)     36 len_cap (u32)                     40 setup[8]
//  48 interval (s32) 52 start_frame (s32) 56 xfer_flags (u32)                  60 ndesc (u32)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace lynsim::usbmon {

inline constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond time stamps
inline constexpr std::uint16_t kPcapVersionMajor = 2;
inline constexpr std::uint16_t kPcapVersionMinor = 4;
inline constexpr std::uint32_t kLinkTypeUsbLinuxMmapped = 220;
inline constexpr size_t kPcapHeaderSize = 24;
inline constexpr size_t kRecordHeaderSize = 16;
inline constexpr size_t kUsbmonHeaderSize = 64;
// libpcap's largest snapshot length; a record never holds more (header included).
inline constexpr std::uint32_t kSnapLen = 262144;

// xfer_type
inline constexpr std::uint8_t kIsochronous = 0;
inline constexpr std::uint8_t kInterrupt = 1;
inline constexpr std::uint8_t kControl = 2;
inline constexpr std::uint8_t kBulk = 3;

// flag_setup / flag_data
inline constexpr char kSetupPresent = 0;
inline constexpr char kNoSetup = '-';
inline constexpr char kDataPresent = 0;
inline constexpr char kDataIn = '<';   // submission of an IN: the data comes with the completion
inline constexpr char kDataOut = '>';  // completion of an OUT: the data went with the submission
inline constexpr char kDataError = 'E';

// xfer_flags, as the kernel's URB transfer flags
inline constexpr std::uint32_t kUrbShortNotOk = 0x0001;
inline constexpr std::uint32_t kUrbDirIn = 0x0200;

// status: negative Linux errno values (x86), what the kernel's URBs end with.
inline constexpr std::int32_t kEinprogress = -115;  // every submission
inline constexpr std::int32_t kEnoent = -2;         // killed (cancelled)
inline constexpr std::int32_t kEio = -5;
inline constexpr std::int32_t kEnomem = -12;
inline constexpr std::int32_t kEnodev = -19;      // submitted to a device being removed
inline constexpr std::int32_t kEpipe = -32;       // stall
inline constexpr std::int32_t kEoverflow = -75;   // babble: the device sent more than asked
inline constexpr std::int32_t kEilseq = -84;      // CRC or toggle error
inline constexpr std::int32_t kEshutdown = -108;  // ended by the device's removal
inline constexpr std::int32_t kEproto = -71;      // bit stuffing, PID errors
inline constexpr std::int32_t kEtime = -62;       // no response from the device
inline constexpr std::int32_t kEcomm = -70;       // the host could not take the data in time
inline constexpr std::int32_t kEnosr = -63;       // the host could not give the data in time
inline constexpr std::int32_t kEremoteio = -121;  // short IN that the client did not allow
inline constexpr std::int32_t kExdev = -18;       // isochronous: partly done

inline constexpr std::int32_t kEfault = -14;  // the client's buffer

// The status a Linux URB would end with for a transfer of ours that ended with `usb_status`;
// `cancelled`: ended by the host (a kill, or the device's removal) rather than by the device.
std::int32_t StatusOf(DWORD usb_status, bool cancelled);
// The status of an 'E' event: what the kernel's submission would have failed with where ours
// failed with the Win32 error `error`.
std::int32_t SubmitErrorOf(DWORD error);

struct Packet {
  // pcap record header, as read (EncodeRecord writes the usbmon header's time there)
  std::uint32_t ts_sec = 0;
  std::uint32_t ts_usec = 0;
  std::uint32_t orig_len = 0;  // of the whole record body (header included)
  // usbmon header
  std::uint64_t id = 0;
  char type = 'S';
  std::uint8_t xfer_type = kBulk;
  std::uint8_t epnum = 0;
  std::uint8_t devnum = 0;
  std::uint16_t busnum = 0;
  char flag_setup = kNoSetup;
  char flag_data = kDataPresent;
  std::int64_t hdr_ts_sec = 0;
  std::int32_t hdr_ts_usec = 0;
  std::int32_t status = 0;
  std::uint32_t len_urb = 0;
  std::uint32_t len_cap = 0;
  std::uint8_t setup[8] = {};
  std::int32_t interval = 0;
  std::int32_t start_frame = 0;
  std::uint32_t xfer_flags = 0;
  std::uint32_t ndesc = 0;
  std::vector<std::uint8_t> data;  // len_cap bytes
};

struct File {
  std::uint32_t magic = 0;
  std::uint16_t version_major = 0, version_minor = 0;
  std::uint32_t snaplen = 0;
  std::uint32_t linktype = 0;
  std::vector<Packet> packets;
};

// The pcap file header.
std::vector<std::uint8_t> EncodeFileHeader();
// One record: pcap record header, usbmon header and data. len_cap is the data's size, cut to
// what the snapshot length leaves; the record's time stamp is the header's.
std::vector<std::uint8_t> EncodeRecord(const Packet& p);

// Reads a capture in this format; false with *error saying where and why for anything else
// (another magic or link type, a truncated record, lengths that do not add up).
bool ReadFile(const std::string& path, File* file, std::string* error);
bool Parse(const std::vector<std::uint8_t>& bytes, File* file, std::string* error);

}  // namespace lynsim::usbmon
