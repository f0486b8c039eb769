// Serial records and constants of the platform's serial API. Records that cross to the
// device or the registry keep their exact layout.
#pragma once

#include "pl/devmgr.h"
#include "pl/types.h"

extern "C" {

// Comm events
#define EV_RXCHAR 0x0001u
// Event bits combine with OR into the one mask word that SetCommMask sends, so each event needs a
// bit of its own: EV_RXFLAG | EV_CTS is 0x000A. EV_RXFLAG means the arrival of the character set
// as EvtChar in the DCB, whereas EV_RXCHAR stands for any received character.
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u
#define EV_PERR 0x0200u
#define EV_RX80FULL 0x0400u
#define EV_EVENT1 0x0800u
#define EV_EVENT2 0x1000u
#define EV_POWER 0x2000u

// Comm errors
#define CE_RXOVER 0x0001u
// Error bits can be set together in the error word that ClearCommError hands out, so test them
// with & and not ==: an overrun with a framing error reads 0x000A.
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u
#define CE_TXFULL 0x0100u
#define CE_PTO 0x0200u
#define CE_IOE 0x0400u
#define CE_DNS 0x0800u
#define CE_OOP 0x1000u
#define CE_MODE 0x8000u

// Modem status
#define MS_CTS_ON 0x0010u
// These are line levels, numbered differently from the EV_ change events: CTS is 0x0010 here and
// 0x0008 there, so a modem status can't be tested with an event mask.
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// Purge
#define PURGE_TXABORT 0x0001u
// The ABORT bits end pending reads or writes, the CLEAR bits discard queued bytes. They are
// independent, so emptying both queues and ending both kinds of request takes the four together,
// 0x000F.
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// Escape functions
#define SETXOFF 1
// Escape functions are plain numbers, not bits, and can't be combined. They also differ from the
// function numbers in the control codes: SETXOFF is 1 here, but its code is built from 7.
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
#define SETBREAK 8
#define CLRBREAK 9
#define SETIR 10
#define CLRIR 11

// Values for the DCB's two-bit fDtrControl, to be assigned to the field and not ORed into a flag
// word.
#define DTR_CONTROL_DISABLE 0x00u
#define DTR_CONTROL_ENABLE 0x01u
#define DTR_CONTROL_HANDSHAKE 0x02u
#define RTS_CONTROL_DISABLE 0x00u
#define RTS_CONTROL_ENABLE 0x01u
#define RTS_CONTROL_HANDSHAKE 0x02u
// The value 3 fills the two-bit fRtsControl completely; a further mode wouldn't fit without
// changing the record's layout.
#define RTS_CONTROL_TOGGLE 0x03u

// Values for DCB.Parity, counted from 0. The PARITY_ masks further down describe what a port
// supports and must not be stored in a DCB.
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
// An index and not a number of stop bits: 0 means one, 1 means one and a half, 2 means two.
// Storing a literal 1 for one stop bit would ask for 1.5.
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

// The CBR_ constants equal the rate itself, as DCB.BaudRate holds it; the BAUD_ constants below
// are capability bits.
#define CBR_110 110
#define CBR_300 300
#define CBR_600 600
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_14400 14400
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_56000 56000
#define CBR_57600 57600
#define CBR_115200 115200
#define CBR_128000 128000
#define CBR_256000 256000

// Layout is fixed by the device: three DWORDs (12 bytes), three WORDs (6), eight single-byte
// fields (8) and a last WORD (2) give 28 without padding. Reordering or widening a field would
// shift what the driver reads.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  // The bit-fields from here to fDummy2 share one DWORD, and their order is part of the layout.
  // With bits allocated from the lowest up, fDtrControl takes bits 4-5 and fRtsControl bits 12-13.
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  // Fills the word: the fields above use 15 bits, and 15 + 17 = 32. A new flag must take its bit
  // from here.
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
using LPDCB = DCB*;
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");

// Times are in milliseconds. A total time-out is multiplier * bytes requested + constant: with a
// multiplier of 2 and a constant of 100, a 50-byte read gets 200 ms. The interval limits the gap
// between two received bytes instead.
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is 20 bytes");

// Seven flags and 25 reserved bits make up the first DWORD, followed by the two queue counts in
// bytes, 12 bytes in total.
struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
};
using LPCOMSTAT = COMSTAT*;
static_assert(sizeof(COMSTAT) == 12, "COMSTAT is 12 bytes");

// The driver's whole answer to GET_COMMSTATUS: the CE_ error word at offset 0 and the COMSTAT at
// offset 4, which ClearCommError splits between its two output pointers.
struct SERIAL_DEV_STATUS {
  DWORD Errors;
  COMSTAT ComStat;
};
using PSERIAL_DEV_STATUS = SERIAL_DEV_STATUS*;
static_assert(sizeof(SERIAL_DEV_STATUS) == 16, "SERIAL_DEV_STATUS is 16 bytes");

struct COMMPROP {
  WORD wPacketLength;
  WORD wPacketVersion;
  DWORD dwServiceMask;
  DWORD dwReserved1;
  DWORD dwMaxTxQueue;
  DWORD dwMaxRxQueue;
  DWORD dwMaxBaud;
  DWORD dwProvSubType;
  DWORD dwProvCapabilities;
  DWORD dwSettableParams;
  DWORD dwSettableBaud;
  WORD wSettableData;
  WORD wSettableStopParity;
  DWORD dwCurrentTxQueue;
  DWORD dwCurrentRxQueue;
  DWORD dwProvSpec1;
  DWORD dwProvSpec2;
  // Ends at byte 62; the record's DWORD alignment adds two bytes, giving the 64 asserted below.
  // Those two bytes count towards the size passed to the driver.
  WCHAR wcProvChar[1];
};
using LPCOMMPROP = COMMPROP*;
static_assert(sizeof(COMMPROP) == 64, "COMMPROP is 64 bytes");

// COMMPROP values
#define SP_SERIALCOMM 0x00000001u
#define PST_RS232 0x00000001u

// Capability bits for dwProvCapabilities, telling what the port can do; the SP_ bits from
// SP_PARITY on go in dwSettableParams and tell which settings can be changed.
#define PCF_DTRDSR 0x0001u
#define PCF_RTSCTS 0x0002u
#define PCF_RLSD 0x0004u
#define PCF_PARITY_CHECK 0x0008u
#define PCF_XONXOFF 0x0010u
#define PCF_SETXCHAR 0x0020u
#define PCF_TOTALTIMEOUTS 0x0040u
#define PCF_INTTIMEOUTS 0x0080u
#define PCF_SPECIALCHARS 0x0100u
#define PCF_16BITMODE 0x0200u

#define SP_PARITY 0x0001u
#define SP_BAUD 0x0002u
#define SP_DATABITS 0x0004u
#define SP_STOPBITS 0x0008u
#define SP_HANDSHAKING 0x0010u
#define SP_PARITY_CHECK 0x0020u
#define SP_RLSD 0x0040u

// Bits for dwSettableBaud. Their order does not follow speed at the top: BAUD_57600 is a higher
// bit than BAUD_115200 and BAUD_128K, so comparing masks does not compare rates.
#define BAUD_075 0x00000001u
#define BAUD_110 0x00000002u
#define BAUD_134_5 0x00000004u
#define BAUD_150 0x00000008u
#define BAUD_300 0x00000010u
#define BAUD_600 0x00000020u
#define BAUD_1200 0x00000040u
#define BAUD_1800 0x00000080u
#define BAUD_2400 0x00000100u
#define BAUD_4800 0x00000200u
#define BAUD_7200 0x00000400u
#define BAUD_9600 0x00000800u
#define BAUD_14400 0x00001000u
#define BAUD_19200 0x00002000u
#define BAUD_38400 0x00004000u
#define BAUD_56K 0x00008000u
#define BAUD_128K 0x00010000u
#define BAUD_115200 0x00020000u
#define BAUD_57600 0x00040000u
#define BAUD_USER 0x10000000u

#define DATABITS_5 0x0001u
#define DATABITS_6 0x0002u
#define DATABITS_7 0x0004u
#define DATABITS_8 0x0008u
#define DATABITS_16 0x0010u
#define DATABITS_16X 0x0020u

// Stop bits and parity share the one word wSettableStopParity, stop bits in the low byte and
// parity in the high byte. A port with one stop bit and no or even parity reports 0x0001 | 0x0100
// | 0x0400 = 0x0501.
#define STOPBITS_10 0x0001u
#define STOPBITS_15 0x0002u
#define STOPBITS_20 0x0004u
#define PARITY_NONE 0x0100u
#define PARITY_ODD 0x0200u
#define PARITY_EVEN 0x0400u
#define PARITY_MARK 0x0800u
#define PARITY_SPACE 0x1000u

// Settable parameters of SetupComm (the input of IOCTL_SERIAL_SET_QUEUE_SIZE).
struct SERIAL_QUEUE_SIZE {
  // Sizes in bytes; SetupComm's dwInQueue and dwOutQueue travel in this order.
  DWORD InSize;
  DWORD OutSize;
};
using PSERIAL_QUEUE_SIZE = SERIAL_QUEUE_SIZE*;
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8, "SERIAL_QUEUE_SIZE is 8 bytes");

// ---- serial control codes: CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS) ---------------------------------------------------------------------------
#define IOCTL_SERIAL_SET_BREAK_ON CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_BREAK_OFF CTL_CODE(FILE_DEVICE_SERIAL_PORT, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_DTR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_CLR_DTR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 4, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_RTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 5, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_CLR_RTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_XOFF CTL_CODE(FILE_DEVICE_SERIAL_PORT, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_XON CTL_CODE(FILE_DEVICE_SERIAL_PORT, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_WAIT_MASK CTL_CODE(FILE_DEVICE_SERIAL_PORT, 9, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_WAIT_MASK CTL_CODE(FILE_DEVICE_SERIAL_PORT, 10, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_WAIT_ON_MASK CTL_CODE(FILE_DEVICE_SERIAL_PORT, 11, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_COMMSTATUS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 12, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_MODEMSTATUS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 13, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_PROPERTIES CTL_CODE(FILE_DEVICE_SERIAL_PORT, 14, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_TIMEOUTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 15, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_TIMEOUTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 16, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_PURGE CTL_CODE(FILE_DEVICE_SERIAL_PORT, 17, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_QUEUE_SIZE CTL_CODE(FILE_DEVICE_SERIAL_PORT, 18, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_IMMEDIATE_CHAR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 19, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_DCB CTL_CODE(FILE_DEVICE_SERIAL_PORT, 20, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_DCB CTL_CODE(FILE_DEVICE_SERIAL_PORT, 21, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_ENABLE_IR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 22, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_DISABLE_IR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 23, METHOD_BUFFERED, FILE_ANY_ACCESS)

// These pin the numbers that callers and driver must agree on. The device type 0x1B sits in the
// upper 16 bits and the function is shifted left by two, with method and access both 0: 0x1B0000 +
// (1 << 2) = 0x1B0004. Consecutive functions therefore differ by 4, up to 23 << 2 = 0x5C.
static_assert(IOCTL_SERIAL_SET_BREAK_ON == 0x1B0004);
static_assert(IOCTL_SERIAL_SET_BREAK_OFF == 0x1B0008);
static_assert(IOCTL_SERIAL_SET_DTR == 0x1B000C);
static_assert(IOCTL_SERIAL_CLR_DTR == 0x1B0010);
static_assert(IOCTL_SERIAL_SET_RTS == 0x1B0014);
static_assert(IOCTL_SERIAL_CLR_RTS == 0x1B0018);
static_assert(IOCTL_SERIAL_SET_XOFF == 0x1B001C);
static_assert(IOCTL_SERIAL_SET_XON == 0x1B0020);
static_assert(IOCTL_SERIAL_GET_WAIT_MASK == 0x1B0024);
static_assert(IOCTL_SERIAL_SET_WAIT_MASK == 0x1B0028);
static_assert(IOCTL_SERIAL_WAIT_ON_MASK == 0x1B002C);
static_assert(IOCTL_SERIAL_GET_COMMSTATUS == 0x1B0030);
static_assert(IOCTL_SERIAL_GET_MODEMSTATUS == 0x1B0034);
static_assert(IOCTL_SERIAL_GET_PROPERTIES == 0x1B0038);
static_assert(IOCTL_SERIAL_SET_TIMEOUTS == 0x1B003C);
static_assert(IOCTL_SERIAL_GET_TIMEOUTS == 0x1B0040);
static_assert(IOCTL_SERIAL_PURGE == 0x1B0044);
static_assert(IOCTL_SERIAL_SET_QUEUE_SIZE == 0x1B0048);
static_assert(IOCTL_SERIAL_IMMEDIATE_CHAR == 0x1B004C);
static_assert(IOCTL_SERIAL_GET_DCB == 0x1B0050);
static_assert(IOCTL_SERIAL_SET_DCB == 0x1B0054);
static_assert(IOCTL_SERIAL_ENABLE_IR == 0x1B0058);
static_assert(IOCTL_SERIAL_DISABLE_IR == 0x1B005C);

// ---- the serial API ----------------------------------------------------------------------
// Each call is one DeviceIoControl on the port handle with the code above; its result and
// last error are the driver's. Records the caller hands over are checked as DeviceIoControl
// checks its buffers (ERROR_INVALID_PARAMETER when they cannot be read or written).
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);                       // SET_DCB, in: the DCB
// SetCommState sends the complete record, so to change one setting, read the DCB here first, alter
// the field and send it back; otherwise the remaining fields go out with whatever the caller's
// memory holds.
BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);                       // GET_DCB, out: the DCB
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);  // SET_TIMEOUTS
BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);  // GET_TIMEOUTS
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);                    // SET_WAIT_MASK, in: 4 bytes
BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);                  // GET_WAIT_MASK, out: 4 bytes
// WAIT_ON_MASK; blocks in the driver. lpOverlapped must be NULL.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
// SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK, SETXOFF, SETXON, SETIR and CLRIR, each
// its code without buffers; another function fails with ERROR_INVALID_PARAMETER.
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
// Sends the same code as EscapeCommFunction with SETBREAK. The break is a state and not a timed
// pulse, so it needs ClearCommBreak to end it.
BOOL SetCommBreak(HANDLE hFile);              // SET_BREAK_ON
BOOL ClearCommBreak(HANDLE hFile);            // SET_BREAK_OFF
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);  // PURGE, in: the flags
// GET_COMMSTATUS into a SERIAL_DEV_STATUS, handed out as the error word and the COMSTAT
// (either pointer may be NULL).
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp);      // GET_PROPERTIES
// The result is made of MS_ bits, a reading of the lines at the time of the call; WaitCommEvent is
// the call for learning of changes.
BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);       // GET_MODEMSTATUS
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);  // SET_QUEUE_SIZE
BOOL TransmitCommChar(HANDLE hFile, char cChar);                  // IMMEDIATE_CHAR, in: 1 byte

}  // extern "C"
