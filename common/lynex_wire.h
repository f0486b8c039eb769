// The Lynex adapters' USB wire format, as the drivers speak it: one block per thing on the wire.
//
// Byte order: USB setup packets are little-endian (the bus builds them); the two 16-bit fields
// of the port-configuration record are big-endian and are swapped by the driver just before
// the record is sent; the firmware-download length field is little-endian.
#pragma once

#include "platform.h"

namespace lynex::wire {

// ---- identification ------------------------------------------------------------------------
constexpr WORD kVendorId = 0x3A5C;   // 14940
constexpr WORD kLynex720 = 0x0720;   // RS-232 only
constexpr WORD kLynex740 = 0x0740;   // RS-422/485 only
constexpr WORD kLynex760 = 0x0760;   // RS-232/422/485
constexpr WORD kLynex760I = 0x0761;  // isolated 760

// ---- configurations and endpoints ----------------------------------------------------------
// An adapter whose first configuration has this value runs its boot code and waits for its
// firmware; the firmware's configuration has another value. The drivers find their endpoints
// by walking the interface's descriptors (first bulk IN, first interrupt IN, first bulk OUT);
// the addresses below are what the firmware reports.
constexpr BYTE kBootConfigValue = 1;
constexpr BYTE kBulkOutEndpoint = 0x02;
constexpr BYTE kBulkInEndpoint = 0x81;
constexpr BYTE kInterruptInEndpoint = 0x83;
constexpr BYTE kTransferTypeMask = 0x03;  // bmAttributes
constexpr BYTE kTransferTypeBulk = 2;
constexpr BYTE kTransferTypeInterrupt = 3;

// ---- device commands: vendor requests, host to device, recipient device -------------------
// Setup packet: bmRequestType kVendorRequestOut, bRequest the command (kRequestRenamed goes out
// as kRequestOnWire), wValue / wIndex / wLength the one-byte arguments sign-extended to 16 bits
// (0x89 goes out as 0xFF89). No command has a device-to-host data stage.
constexpr BYTE kVendorRequestOut = 0x40;
constexpr BYTE kRequestRenamed = 0x51;
constexpr BYTE kRequestOnWire = 0x80;
// Index rules: commands 5 to 11 address a port as its index + kPortIndexBase; commands 4 and 73
// take the port index itself; command 12 takes 0.
constexpr BYTE kPortIndexBase = 3;
constexpr BYTE kCmdRtsToggle = 4;       // value kRtsToggleOn, index port; before each piece of a write
constexpr BYTE kCmdPortConfig = 5;      // value 0, index port + 3, data: the record below
constexpr BYTE kCmdOpen = 6;            // value kOpenValue, index port + 3
constexpr BYTE kCmdClose = 7;           // value 0, index port + 3
constexpr BYTE kCmdOpen2 = 8;           // value 0, index port + 3; follows each command 6
constexpr BYTE kCmdPurge = 11;          // value kPurgeRx or kPurgeTx, index port + 3
constexpr BYTE kCmdStartFirmware = 12;  // value 0, index 0; boot code only
// Never sent with these values: the transport pauses and resumes its own bulk-in reading.
constexpr BYTE kCmdHold = 73;  // value kHoldPause or kHoldResume, index port
constexpr BYTE kRtsToggleOn = 1;
constexpr BYTE kOpenValue = 0x89;
constexpr BYTE kPurgeRx = 0x51;
constexpr BYTE kPurgeTx = 0x00;
constexpr BYTE kHoldPause = 0;
constexpr BYTE kHoldResume = 1;

// ---- port-configuration record: the data stage of command 5 --------------------------------
constexpr DWORD kPortConfigRecordSize = 10;
constexpr DWORD kRecordDivisor = 0;        // 2 bytes, big-endian: baud = kBaudClock / (16 x divisor)
constexpr DWORD kRecordFlags = 2;          // 2 bytes, big-endian: the flag word below
constexpr DWORD kRecordDataBits = 4;       // ByteSize 5, 6, 7 -> 0, 1, 2; anything else -> 3
constexpr DWORD kRecordParity = 5;         // 0 none, 1 odd, 2 even, 3 mark, 4 space
constexpr DWORD kRecordStopBits = 6;       // 0 one, 1 one and a half, 2 two
constexpr DWORD kRecordXon = 7;            // XonChar while XON/XOFF is on in either direction
constexpr DWORD kRecordXoff = 8;           // XoffChar likewise
constexpr DWORD kRecordInterfaceMode = 9;  // 0 RS-232, 1 RS-485 two-wire, 2 four-wire
static_assert(kRecordInterfaceMode + 1 == kPortConfigRecordSize);
constexpr DWORD kBaudClock = 14769230;
constexpr WORD kNoDivisor = 0xFFFF;
// The flag word's bits.
constexpr WORD kFlagRtsOn = 0x0001;
constexpr WORD kFlagRtsOff = 0x0002;
constexpr WORD kFlagParity = 0x0008;
constexpr WORD kFlagRtsCtsHandshake = 0x0020;
constexpr WORD kFlagXonXoffIn = 0x0040;
constexpr WORD kFlagXonXoffOut = 0x0100;
constexpr WORD kFlagDtrOn = 0x0800;
constexpr WORD kFlagDtrOff = 0x1000;
constexpr WORD kFlagAlways = 0x6000;  // 0x2000 | 0x4000, in every record
constexpr WORD kFlagBreak = 0x8000;

struct PortConfigRecord {
  BYTE Divisor[2];
  BYTE Flags[2];
  BYTE DataBits;
  BYTE Parity;
  BYTE StopBits;
  BYTE XonChar;
  BYTE XoffChar;
  BYTE InterfaceMode;
};
static_assert(sizeof(PortConfigRecord) == kPortConfigRecordSize);

// ---- bulk pipes ----------------------------------------------------------------------------
// Bulk IN carries received serial data and nothing else; bulk OUT carries data to send, or the
// immediate-character packet: 3 zero bytes, the count, then the characters.
constexpr DWORD kBulkTransferMax = 512;
constexpr DWORD kImmediateHeaderSize = 4;

// ---- status messages: interrupt IN, one 2-byte message per transfer ------------------------
constexpr DWORD kStatusMessageSize = 2;
constexpr BYTE kStatusTypeMask = 0x0F;  // byte 0, low nibble; the high nibble is not interpreted
constexpr BYTE kTypeLineStatus = 3;
constexpr BYTE kTypeModemStatus = 4;
// Line-status value (byte 1 of type 3).
constexpr BYTE kLineOverrun = 0x01;
constexpr BYTE kLineParity = 0x02;
constexpr BYTE kLineFraming = 0x04;
constexpr BYTE kLineBreak = 0x08;
// Modem-status value (byte 1 of type 4): each bit set while the input line is on.
constexpr BYTE kModemCts = 0x10;
constexpr BYTE kModemDsr = 0x20;
constexpr BYTE kModemRi = 0x40;
constexpr BYTE kModemDcd = 0x80;

// ---- firmware download: boot mode, bulk OUT ------------------------------------------------
// A header (length field little-endian at 0, checksum at 2: the sum of every byte after the
// header, mod 256), the image's firmware from its offset 3 on, and kDownloadFill up to
// kDownloadSize, sent in pieces of at most kDownloadChunk bytes.
constexpr DWORD kFirmwareImageSize = 12461;
constexpr DWORD kDownloadSize = 16287;
constexpr DWORD kDownloadHeaderSize = 3;
constexpr DWORD kDownloadChecksumOffset = 2;
constexpr WORD kDownloadLengthField = 16284;
constexpr BYTE kDownloadFill = 0xFF;
constexpr DWORD kDownloadChunk = 64;
static_assert(kDownloadLengthField == kDownloadSize - kDownloadHeaderSize);

}  // namespace lynex::wire
