// The serial driver's private records and internal routines.
//
// One ComDeviceContext per adapter port: the device context and the open context of the stream
// interface at once. Entered by the transport driver's attach and removal path (UsbComAttach,
// COM_Init inside ActivateDevice; UsbComDetach, COM_Deinit inside DeactivateDevice), by
// application threads through the device manager (COM_Open ... COM_IOControl) and by the
// port's two workers.
//
// Lock order (outermost first); lynusb's locks are always taken after all of these:
//   csOpen -> csTx -> csRx -> csConfig
//   csWrite -> csTx        csRead -> csRx        (each also before csConfig)
// csRead and csWrite admit one request of their kind and are held for its whole run, its wait
// included; no other lock of this driver is held while it waits for an event. csOpen, csTx, csRx
// and csConfig may be held across a call into the transport (a synchronous transfer).
#pragma once

#include "atomics.h"
#include "lynex.h"
#include "platform.h"
#include "setkeyvalues.h"
#include "transport.h"

constexpr DWORD kComSignature = 0x51414445;  // "EDAQ" in memory order

// bFlags
constexpr BYTE kFlagOpen = 0x01;
constexpr BYTE kFlagRemoved = 0x02;

constexpr DWORD kRxRingSize = 16384;
// fRxBlocked: the pump left bytes in the transport for want of room (a read's copy takes them in);
// host receive is paused for it too, while the transport's own ring is filling up.
constexpr DWORD kRxWaitsForRoom = 0x1;
constexpr DWORD kRxPausedForRoom = 0x2;
constexpr DWORD kKeyPathChars = 64;  // szActiveKey and szConfigKey, with the terminator
constexpr DWORD kBreakOn = 0x40;     // dwBreak while a break is requested
constexpr int kWorkerPriority = THREAD_PRIORITY_NORMAL;

// DebugZoneMask bits; messages of other kinds are printed always.
constexpr DWORD kZoneFunction = 0x00000002;  // entry and exit traces
constexpr DWORD kZoneClose = 0x00000008;     // COM_Close on an invalid context
constexpr DWORD kZoneIoctl = 0x00000040;     // control-request traces
constexpr DWORD kZoneError = 0x10000000;
extern DWORD DebugZoneMask;
#define LYN_ZONE_PRINT(zone, ...) \
  do {                            \
    if (DebugZoneMask & (zone)) { \
      NKDbgPrintfW(__VA_ARGS__);  \
    }                             \
  } while (0)

// Volatile words are read by some thread without a lock and are always accessed with the
// interlocked operations.
struct ComDeviceContext {
  DWORD dwSignature;
  volatile BYTE bFlags;      // kFlagOpen changed under csOpen; kFlagRemoved set once; read anywhere
  CRITICAL_SECTION csOpen;   // open, close, removal and the settings copies; first in the order
  CRITICAL_SECTION csWrite;  // admits one COM_Write; before csTx
  CRITICAL_SECTION csRead;   // admits one COM_Read; before csRx
  HANDLE hDevice;
  UsbFps* pUsbFps;
  HANDLE hTxDoneEvent;  // auto-reset: a write was handed over completely or given up
  HANDLE hRxEvent;      // auto-reset: the pump obtained bytes, or a waiting read is to look again
  HANDLE hTxKickEvent;  // auto-reset: the transmit worker takes its next step
  WCHAR szActiveKey[kKeyPathChars];
  WCHAR szConfigKey[kKeyPathChars];
  BYTE bPortIndex;
  BYTE fInterfaceSet;   // guarded by csConfig
  BYTE bInterfaceMode;  // guarded by csConfig
  // Written under csOpen, csTx and csRx together; read under any one of them.
  COMMTIMEOUTS CommTimeouts;
  DCB Dcb;  // guarded by csConfig
  DWORD dwTxSent;
  DWORD dwTxLen;
  const BYTE* pTxBuf;
  CRITICAL_SECTION csTx;     // transmit state and every transmit step; after csOpen/csWrite, before csRx
  volatile DWORD dwRxRead;   // written under csRx
  volatile DWORD dwRxWrite;  // written under csRx
  DWORD dwRxSize;
  BYTE* pRxBuf;
  CRITICAL_SECTION csRx;  // the ring and every run of the receive pump; after csTx/csRead, before csConfig
  HANDLE hRxThread;
  HANDLE hTxThread;
  volatile DWORD dwTxPending;  // written under csTx
  volatile BYTE fTxPurge;
  volatile BYTE fRxPurge;
  volatile DWORD fReadAbort;
  volatile DWORD dwWaitMask;
  volatile DWORD fTxHeld;
  volatile DWORD fXoffSent;
  volatile DWORD fDtrDropped;
  volatile DWORD fRtsDropped;
  volatile DWORD fTxAbort;
  DWORD dwTxWritten;  // guarded by csTx
  DWORD dwBreak;      // guarded by csConfig
  WORD wProductId;

  // Serialises ApplyDCB and the flow-control stops; guards Dcb, dwBreak, the interface; last in order.
  CRITICAL_SECTION csConfig;
  volatile DWORD fRxBlocked;  // kRxWaitsForRoom and kRxPausedForRoom; changed under csRx and csConfig
  volatile DWORD fTxRetry;    // the transport refused the last chunk: pause before the next offer
  volatile DWORD dwRxErrors;  // CE_ bits the driver found itself, reported with the next comm status
};

// ---- context.cpp ---------------------------------------------------------------------------
DWORD RxRingCount(const ComDeviceContext* pContext);
// The flow-control thresholds: more than three quarters of the ring stops the sender, less
// than one half lets it go again.
BOOL RxMoreThanThreeQuarters(const ComDeviceContext* pContext);
BOOL RxLessThanHalf(const ComDeviceContext* pContext);
BOOL IsOpen(const ComDeviceContext* pContext);
BOOL IsRemoved(const ComDeviceContext* pContext);
void RemoveDeviceContext(ComDeviceContext* pContext);

// ---- registry.cpp --------------------------------------------------------------------------
BOOL WriteInterfaceValue(ComDeviceContext* pContext, LPCWSTR szKeyPath, DWORD dwSetting);
// The model rule for a setting read from the registry: what the adapter can take instead.
DWORD ModelSetting(WORD wProductId, DWORD dwSetting);
// Whether the adapter can take the interface value at all.
BOOL ModelTakes(WORD wProductId, DWORD dwValue);
// Points szConfigKey at the record named by the active key's "Name", when there is one.
void RememberConfigKey(ComDeviceContext* pContext);

// ---- open.cpp ------------------------------------------------------------------------------
DWORD TransmitWorker(LPVOID pParameter);
DWORD ReceiveWorker(LPVOID pParameter);
// Sends one device command without data to the port (index port + 3); TRUE when it was taken.
BOOL PortCommand(ComDeviceContext* pContext, BYTE bCommand, BYTE bValue);

// ---- config.cpp ----------------------------------------------------------------------------
struct BaudDivisor {
  DWORD dwRate;
  DWORD dwDivisor;
};
constexpr DWORD kTableEnd = 0xFFFFFFFF;
extern const BaudDivisor BaudDivisorTable[];
WORD DivisorForRate(DWORD dwRate);
BOOL ApplyDCB(ComDeviceContext* pContext, const DCB* pDcb);
// A copy of the port's current DCB.
DCB CurrentDcb(ComDeviceContext* pContext);

// ---- receive.cpp ---------------------------------------------------------------------------
void FillRxBuffer(ComDeviceContext* pContext, DWORD dwEvents);
// Room was made in the ring: the pump takes in what it left in the transport.
void TakeInWhatWaits(ComDeviceContext* pContext);
// Lets the transport take data from the adapter again unless a flow-control stop still holds.
void ResumeHostRx(ComDeviceContext* pContext);
// Ends an XOFF stop whose reason has gone; wakes a held transmission.
void ReleaseXoff(ComDeviceContext* pContext);

// ---- transmit.cpp --------------------------------------------------------------------------
void SendTxChunk(ComDeviceContext* pContext);
