// Opening and closing the port (COM_Open, COM_Close) and the port's two workers, which run
// from the end of the attach until the removal, whether the port is open or not.
//
// COM_Open and COM_Close run on application threads and hold csOpen for their state change;
// close and removal take csTx and csRx inside it only to wake the workers.
#include "lyncom.h"

namespace wire = lynex::wire;

namespace {

constexpr COMMTIMEOUTS kOpenTimeouts = {250, 10, 100, 10, 100};
constexpr WORD kOpenXoffLim = 16384;
constexpr char kOpenErrorChar = 4;
// A transport that did not take a chunk gets a moment before it is offered the next one.
constexpr DWORD kTxRetryPauseMs = 10;

struct PortStep {
  BYTE bCommand;
  BYTE bValue;
};
// After the line configuration: open and start the adapter's port.
constexpr PortStep kOpenSequence[] = {
    {wire::kCmdOpen, wire::kOpenValue}, {wire::kCmdOpen2, 0},
    {wire::kCmdPurge, wire::kPurgeRx},  {wire::kCmdPurge, wire::kPurgeTx},
    {wire::kCmdOpen, wire::kOpenValue}, {wire::kCmdOpen2, 0},
};

void ResetRing(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csRx);
  AtomicWrite(&pContext->dwRxRead, 0);
  AtomicWrite(&pContext->dwRxWrite, 0);
  LeaveCriticalSection(&pContext->csRx);
}

// csOpen held.
void SetOpenDefaults(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csTx);
  EnterCriticalSection(&pContext->csRx);
  pContext->CommTimeouts = kOpenTimeouts;
  pContext->dwTxWritten = 0;
  LeaveCriticalSection(&pContext->csRx);
  LeaveCriticalSection(&pContext->csTx);

  EnterCriticalSection(&pContext->csConfig);
  DCB& dcb = pContext->Dcb;
  dcb.BaudRate = CBR_9600;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.ErrorChar = kOpenErrorChar;
  dcb.EofChar = 0;
  dcb.EvtChar = 0;
  dcb.XoffLim = kOpenXoffLim;
  // An interface chosen by the registry or the private request lasts until this open.
  pContext->fInterfaceSet = 0;
  pContext->bInterfaceMode = 0;
  LeaveCriticalSection(&pContext->csConfig);

  AtomicWriteByte(&pContext->fTxPurge, 0);
  AtomicWriteByte(&pContext->fRxPurge, 0);
  AtomicWrite(&pContext->dwTxPending, 0);
  AtomicWrite(&pContext->dwWaitMask, 0);
  AtomicWrite(&pContext->fReadAbort, 0);
  AtomicWrite(&pContext->fTxHeld, 0);
  AtomicWrite(&pContext->fXoffSent, 0);
  AtomicWrite(&pContext->fTxAbort, 1);
  AtomicWrite(&pContext->fTxRetry, 0);
  AtomicWrite(&pContext->fRxBlocked, 0);
  AtomicWrite(&pContext->dwRxErrors, 0);
}

void SetFlag(ComDeviceContext* pContext, BYTE bFlag, BOOL fOn) {
  BYTE flags = AtomicReadByte(&pContext->bFlags);
  AtomicWriteByte(&pContext->bFlags, static_cast<BYTE>(fOn ? flags | bFlag : flags & ~bFlag));
}

}  // namespace

BOOL PortCommand(ComDeviceContext* pContext, BYTE bCommand, BYTE bValue) {
  return LynUsb_Vender(pContext->pUsbFps, bCommand, bValue,
                       static_cast<BYTE>(pContext->bPortIndex + wire::kPortIndexBase), 0, nullptr);
}

LYN_EXPORT DWORD_PTR COM_Open(DWORD_PTR hDeviceContext, DWORD dwAccess, DWORD dwShareMode) {
  auto* pContext = reinterpret_cast<ComDeviceContext*>(hDeviceContext);
  if (!pContext || pContext->dwSignature != kComSignature) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (IsOpen(pContext)) return 0;  // one open at a time

  EnterCriticalSection(&pContext->csOpen);
  // Two opens may both have passed the look above: only the first one in here opens.
  if (IsOpen(pContext)) {
    LeaveCriticalSection(&pContext->csOpen);
    return 0;
  }
  // A removal has begun: the port is about to go.
  if (IsRemoved(pContext)) {
    LeaveCriticalSection(&pContext->csOpen);
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return 0;
  }
  SetFlag(pContext, kFlagOpen, TRUE);
  SetOpenDefaults(pContext);
  ComOpen(pContext->pUsbFps, pContext->bPortIndex, pContext->szActiveKey);
  ApplyDCB(pContext, &pContext->Dcb);
  BOOL started = FALSE;
  for (const PortStep& step : kOpenSequence) started = PortCommand(pContext, step.bCommand, step.bValue);
  ResetRing(pContext);
  // The adapter did not start the port: undone, so that a later open can try again.
  if (!started) {
    SetFlag(pContext, kFlagOpen, FALSE);
    ComClose(pContext->pUsbFps, pContext->bPortIndex);
  }
  LeaveCriticalSection(&pContext->csOpen);
  return started ? hDeviceContext : 0;
}

LYN_EXPORT BOOL COM_Close(DWORD_PTR hOpenContext) {
  auto* pContext = reinterpret_cast<ComDeviceContext*>(hOpenContext);
  if (!pContext || pContext->dwSignature != kComSignature) {
    LYN_ZONE_PRINT(kZoneClose, TEXT("LYN_Close: ERROR_INVALID_HANDLE\n"));
    if (pContext) {
      LYN_ZONE_PRINT(kZoneClose, TEXT("LNYCOM:<==COM_CLOSE COM:%d\n"),
                     static_cast<signed char>(pContext->bPortIndex));
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  EnterCriticalSection(&pContext->csOpen);
  SetFlag(pContext, kFlagOpen, FALSE);
  EnterCriticalSection(&pContext->csTx);
  EnterCriticalSection(&pContext->csRx);
  SetEvent(pContext->hTxKickEvent);
  SetEvent(pContext->hRxEvent);  // a waiting read notices the close at once
  const DWORD delay = pContext->dwTxWritten;
  LeaveCriticalSection(&pContext->csRx);
  LeaveCriticalSection(&pContext->csTx);
  LeaveCriticalSection(&pContext->csOpen);

  // One millisecond per byte of the last write, for the adapter to get it onto the line.
  Sleep(delay);
  ResetRing(pContext);
  if (!PortCommand(pContext, wire::kCmdClose, 0)) return FALSE;
  ComClose(pContext->pUsbFps, pContext->bPortIndex);
  return TRUE;
}

DWORD TransmitWorker(LPVOID pParameter) {
  auto* pContext = static_cast<ComDeviceContext*>(pParameter);
  while (!IsRemoved(pContext)) {
    WaitForSingleObject(pContext->hTxKickEvent, INFINITE);
    if (IsRemoved(pContext)) break;
    // Close and removal set the kick event, which ends the pause early.
    if (AtomicExchange(&pContext->fTxRetry, 0)) {
      WaitForSingleObject(pContext->hTxKickEvent, kTxRetryPauseMs);
      if (IsRemoved(pContext)) break;
    }
    EnterCriticalSection(&pContext->csTx);
    SendTxChunk(pContext);
    LeaveCriticalSection(&pContext->csTx);
    EnterCriticalSection(&pContext->csRx);
    FillRxBuffer(pContext, WAIT_DATA_RX_WORK);
    LeaveCriticalSection(&pContext->csRx);
  }
  return 0;
}

DWORD ReceiveWorker(LPVOID pParameter) {
  auto* pContext = static_cast<ComDeviceContext*>(pParameter);
  while (!IsRemoved(pContext)) {
    DWORD events = WaitDataEvent(pContext->pUsbFps, pContext->bPortIndex, INFINITE);
    EnterCriticalSection(&pContext->csRx);
    FillRxBuffer(pContext, events);
    LeaveCriticalSection(&pContext->csRx);
  }
  return 0;
}
