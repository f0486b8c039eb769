// The transmit path: a write is handed over, not queued. COM_Write records the caller's buffer,
// sends the first chunk itself and sleeps until the transmit worker has pushed the rest
// through the transport, the write time-out expires, or the write is aborted.
//
// COM_Write runs on an application thread with csWrite held for the whole write; every
// transmit step runs with csTx held (re-entered by SendTxChunk on the worker).
#include "lyncom.h"

namespace wire = lynex::wire;

namespace {

// Access descriptor: the transmit worker reads the caller's buffer while the write lasts.
constexpr DWORD kWriteBufferAccess = 4;

}  // namespace

void SendTxChunk(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csTx);
  if (!IsOpen(pContext) || IsRemoved(pContext)) {
    pContext->pTxBuf = nullptr;
    pContext->dwTxLen = 0;
    pContext->dwTxSent = 0;
  }
  if (pContext->pTxBuf && pContext->dwTxSent != pContext->dwTxLen) {
    // While held, the read side's XON release wakes the worker for this step again.
    if (!AtomicRead(&pContext->fTxHeld)) {
      if (CurrentDcb(pContext).fRtsControl == RTS_CONTROL_TOGGLE) {
        LynUsb_Vender(pContext->pUsbFps, wire::kCmdRtsToggle, wire::kRtsToggleOn, pContext->bPortIndex, 0,
                      nullptr);
      }
      DWORD n = WriteUsb(pContext->pUsbFps, pContext->pTxBuf + pContext->dwTxSent,
                         pContext->dwTxLen - pContext->dwTxSent, pContext->bPortIndex);
      pContext->dwTxWritten += n;
      pContext->dwTxSent += n;
      if (n == 0) AtomicWrite(&pContext->fTxRetry, 1);
      SetEvent(pContext->hTxKickEvent);
    }
  } else {
    SetEvent(pContext->hTxDoneEvent);
    pContext->pTxBuf = nullptr;
    pContext->dwTxLen = 0;
    pContext->dwTxSent = 0;
  }
  LeaveCriticalSection(&pContext->csTx);
}

LYN_EXPORT DWORD COM_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD dwCount) {
  auto* pContext = reinterpret_cast<ComDeviceContext*>(hOpenContext);
  if (IsBadReadPtr(pBuffer, dwCount)) {
    LYN_ZONE_PRINT(kZoneError, TEXT("COM_WRITE, bad read pointer\r\n"));
    SetLastError(ERROR_INVALID_PARAMETER);
    return MAXDWORD;
  }
  if (!IsOpen(pContext) || AtomicReadByte(&pContext->fTxPurge)) return MAXDWORD;
  PVOID mapped = nullptr;
  HRESULT hr = CeAllocAsynchronousBuffer(&mapped, const_cast<PVOID>(pBuffer), dwCount, kWriteBufferAccess);
  if (FAILED(hr) || !mapped) return MAXDWORD;

  EnterCriticalSection(&pContext->csWrite);
  EnterCriticalSection(&pContext->csTx);
  AtomicWrite(&pContext->fTxAbort, 0);
  // A completion left behind by a write that ended early must not end this one.
  WaitForSingleObject(pContext->hTxDoneEvent, 0);
  pContext->pTxBuf = static_cast<const BYTE*>(mapped);
  pContext->dwTxLen = dwCount;
  pContext->dwTxSent = 0;
  pContext->dwTxWritten = 0;
  AtomicWrite(&pContext->dwTxPending, dwCount);
  ResetEvent(pContext->hTxDoneEvent);
  DWORD timeout = pContext->CommTimeouts.WriteTotalTimeoutMultiplier * dwCount +
                  pContext->CommTimeouts.WriteTotalTimeoutConstant;
  LeaveCriticalSection(&pContext->csTx);

  SendTxChunk(pContext);
  WaitForSingleObject(pContext->hTxDoneEvent, timeout ? timeout : INFINITE);
  if (!AtomicRead(&pContext->fTxAbort) && !IsOpen(pContext)) SetLastError(ERROR_INVALID_HANDLE);

  EnterCriticalSection(&pContext->csTx);
  pContext->pTxBuf = nullptr;
  pContext->dwTxLen = 0;
  AtomicWrite(&pContext->dwTxPending, 0);
  pContext->dwTxSent = 0;
  DWORD written = pContext->dwTxWritten;
  LeaveCriticalSection(&pContext->csTx);
  LeaveCriticalSection(&pContext->csWrite);
  CeFreeAsynchronousBuffer(mapped, const_cast<PVOID>(pBuffer), dwCount, kWriteBufferAccess);
  return written;
}
