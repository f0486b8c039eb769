// The transmit path: a write is handed over, not queued. COM_Write records the caller's buffer,
// sends the first chunk itself and sleeps until the transmit worker has pushed the rest
// through the transport, the write time-out expires, or the write is aborted. The time-out is
// kept also against a chunk the line holds up: each chunk goes to the transport with the time
// the write has left, and the transport stops its transfer then.
//
// COM_Write runs on an application thread with csWrite held for the whole write; every
// transmit step runs with csTx held (re-entered by SendTxChunk on the worker).
#include "lyncom.h"

namespace wire = lynex::wire;

namespace {

// Access descriptor: the transmit worker reads the caller's buffer while the write lasts.
constexpr DWORD kWriteBufferAccess = 4;

// What is left of a total time-out that began at the tick count dwStart (INFINITE without one).
DWORD TimeLeft(DWORD dwTimeout, DWORD dwStart) {
  if (!dwTimeout) return INFINITE;
  // Unsigned differences stay right across the tick count's wrap.
  const DWORD elapsed = GetTickCount() - dwStart;
  return elapsed < dwTimeout ? dwTimeout - elapsed : 0;
}

}  // namespace

void SendTxChunk(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csTx);
  const DWORD left = pContext->pTxBuf ? TimeLeft(pContext->dwTxTimeout, pContext->dwTxStart) : INFINITE;
  // Closed, removed, or out of time: the write is over.
  if (!IsOpen(pContext) || IsRemoved(pContext) || left == 0) {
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
      // A chunk in flight when the time-out passes is stopped then, with what went out counted.
      DWORD n = WriteUsbWithin(pContext->pUsbFps, pContext->pTxBuf + pContext->dwTxSent,
                               pContext->dwTxLen - pContext->dwTxSent, pContext->bPortIndex, left);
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
  // From the start of the write, the first chunk included: a chunk held by the line ends at
  // this deadline, not at its own bulk time-out.
  const COMMTIMEOUTS timeouts = CurrentTimeouts(pContext);
  const DWORD timeout =
      TotalTimeout(timeouts.WriteTotalTimeoutMultiplier, dwCount, timeouts.WriteTotalTimeoutConstant);
  const DWORD start = GetTickCount();
  pContext->dwTxTimeout = timeout;
  pContext->dwTxStart = start;
  LeaveCriticalSection(&pContext->csTx);

  SendTxChunk(pContext);
  // Without csTx, which the worker holds across a chunk: an abort or a close must reach this wait.
  WaitForSingleObject(pContext->hTxDoneEvent, TimeLeft(timeout, start));
  if (!AtomicRead(&pContext->fTxAbort) && !IsOpen(pContext)) SetLastError(ERROR_INVALID_HANDLE);

  EnterCriticalSection(&pContext->csTx);
  pContext->pTxBuf = nullptr;
  pContext->dwTxLen = 0;
  AtomicWrite(&pContext->dwTxPending, 0);
  pContext->dwTxSent = 0;
  pContext->dwTxTimeout = 0;
  DWORD written = pContext->dwTxWritten;
  LeaveCriticalSection(&pContext->csTx);
  LeaveCriticalSection(&pContext->csWrite);
  CeFreeAsynchronousBuffer(mapped, const_cast<PVOID>(pBuffer), dwCount, kWriteBufferAccess);
  return written;
}
