// The Lynex adapters' side of the USB wire, as the simulated firmware implements it.
//
// The drivers have their own copy of these values; this one is written from the adapter's point
// of view and kept apart on purpose, so that a driver that gets a value wrong meets an adapter
// that stalls or misbehaves instead of one that shares the mistake. The names follow the
// drivers' names, so that the two tables can be held against each other.
#pragma once

#include "platform.h"

namespace sim::wire {

// ---- identification -------------------------------------------------------------------------
inline constexpr WORD kVendorId = 0x3A5C;
inline constexpr WORD kLynex720 = 0x0720;
inline constexpr WORD kLynex740 = 0x0740;
inline constexpr WORD kLynex760 = 0x0760;
inline constexpr WORD kLynex760I = 0x0761;

// ---- configurations and endpoints -----------------------------------------------------------
inline constexpr BYTE kBootConfigValue = 1;       // boot code: bulk OUT only
inline constexpr BYTE kOperatingConfigValue = 2;  // firmware: bulk IN, bulk OUT, interrupt IN
inline constexpr BYTE kBulkOutEndpoint = 0x02;
inline constexpr BYTE kBulkInEndpoint = 0x81;
inline constexpr BYTE kInterruptInEndpoint = 0x83;
inline constexpr WORD kMaxPacket = 64;
inline constexpr DWORD kBulkInTransferMax = 512;  // bytes the adapter gives one bulk IN transfer

// ---- firmware download (boot mode, bulk OUT) ------------------------------------------------
// An image file is kDownloadHeaderSize placeholder bytes and then the firmware. The download is
// a header (length field little-endian at 0, checksum at 2), the image's firmware, and fill up to
// kDownloadSize. The checksum is the sum of every byte after the header, mod 256.
inline constexpr DWORD kFirmwareImageSize = 12461;
inline constexpr DWORD kDownloadSize = 16287;
inline constexpr DWORD kDownloadHeaderSize = 3;
inline constexpr DWORD kDownloadChecksumOffset = 2;
inline constexpr WORD kDownloadLengthField = 16284;  // the bytes after the header
inline constexpr BYTE kDownloadFill = 0xFF;
static_assert(kDownloadLengthField == kDownloadSize - kDownloadHeaderSize);

// ---- device commands (vendor requests, host to device, no data unless noted) ----------------
inline constexpr BYTE kVendorRequestOut = 0x40;
inline constexpr WORD kPortIndexBase = 3;      // commands 5-11 address the single port as 3
inline constexpr BYTE kCmdRtsToggle = 4;       // wValue 1, wIndex 0 (the port itself)
inline constexpr BYTE kCmdPortConfig = 5;      // wValue 0, wIndex port + 3, the record below
inline constexpr BYTE kCmdOpen = 6;            // wValue kOpenValue, wIndex port + 3
inline constexpr BYTE kCmdClose = 7;           // wValue 0, wIndex port + 3
inline constexpr BYTE kCmdOpen2 = 8;           // wValue 0, wIndex port + 3; follows command 6
inline constexpr BYTE kCmdPurge = 11;          // wValue kPurgeRx or kPurgeTx, wIndex port + 3
inline constexpr BYTE kCmdStartFirmware = 12;  // boot code only: wValue 0, wIndex 0
inline constexpr BYTE kCmdHold = 73;           // the drivers' own; the firmware stalls it
inline constexpr WORD kOpenValue = 0xFF89;     // 0x89 sign-extended
inline constexpr WORD kPurgeRx = 0x51;         // drop the RX FIFO
inline constexpr WORD kPurgeTx = 0x00;         // drop the TX FIFO

// ---- port-configuration record: the data of command 5 ---------------------------------------
inline constexpr DWORD kPortConfigRecordSize = 10;
// Byte offsets. The two 16-bit fields are big-endian.
inline constexpr DWORD kRecordDivisor = 0;   // baud = kBaudClock / (16 x divisor); 0 refused
inline constexpr DWORD kRecordFlags = 2;     // the flag word below
inline constexpr DWORD kRecordDataBits = 4;  // 0..3 for 5..8 data bits
inline constexpr DWORD kRecordParity = 5;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
inline constexpr DWORD kRecordStopBits = 6;  // 0 one, 1 one and a half, 2 two
inline constexpr DWORD kRecordXon = 7;
inline constexpr DWORD kRecordXoff = 8;
inline constexpr DWORD kRecordInterfaceMode = 9;  // 0 RS-232, 1 RS-485 two-wire, 2 four-wire
static_assert(kRecordInterfaceMode + 1 == kPortConfigRecordSize);
// The largest value the firmware takes in each one-byte field; more stalls the command.
inline constexpr BYTE kMaxDataBitsCode = 3;
inline constexpr BYTE kMaxParity = 4;
inline constexpr BYTE kMaxStopBits = 2;
inline constexpr BYTE kMaxInterfaceMode = 2;
// The flag word's bits.
inline constexpr WORD kFlagRtsOn = 0x0001;
inline constexpr WORD kFlagRtsOff = 0x0002;
inline constexpr WORD kFlagParity = 0x0008;
inline constexpr WORD kFlagRtsCtsHandshake = 0x0020;
inline constexpr WORD kFlagXonXoffIn = 0x0040;
inline constexpr WORD kFlagXonXoffOut = 0x0100;
inline constexpr WORD kFlagDtrOn = 0x0800;
inline constexpr WORD kFlagDtrOff = 0x1000;
inline constexpr WORD kFlagAlways = 0x6000;
inline constexpr WORD kFlagBreak = 0x8000;
inline constexpr DWORD kBaudClock = 14769230;

// ---- status messages (interrupt IN): type, value; one message per transfer ------------------
inline constexpr DWORD kStatusMessageSize = 2;
inline constexpr BYTE kTypeLineStatus = 3;
inline constexpr BYTE kTypeModemStatus = 4;
// Line-status value.
inline constexpr BYTE kLineOverrun = 0x01;
inline constexpr BYTE kLineParity = 0x02;
inline constexpr BYTE kLineFraming = 0x04;
inline constexpr BYTE kLineBreak = 0x08;
// Modem-status value: each bit set while the input line is on.
inline constexpr BYTE kModemCts = 0x10;
inline constexpr BYTE kModemDsr = 0x20;
inline constexpr BYTE kModemRi = 0x40;
inline constexpr BYTE kModemDcd = 0x80;

}  // namespace sim::wire
