// The receive path: the pump that moves bytes from the transport's ring into the port's ring,
// COM_Read with its time-outs, and receive flow control on both sides of the ring.
//
// The pump runs with csRx held, on the receive worker (woken by the transport's data event) and
// on the transmit worker after every transmit step. COM_Read runs on an application thread
// with csRead held; it takes csRx only for one copy at a time. Every flow-control stop and
// release (the flags and the host-receive requests) happens under csConfig, so that a stop and
// a release can never cross.
#include "lyncom.h"

namespace wire = lynex::wire;

namespace {

constexpr DWORD kDsrDiscard = 128;
constexpr DWORD kTossChunk = 512;

BOOL HasRxFlowControl(const DCB& dcb) {
  return dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fInX;
}

BOOL HostRxRequest(ComDeviceContext* pContext, BYTE bValue) {
  return LynUsb_Vender(pContext->pUsbFps, wire::kCmdHold, bValue, pContext->bPortIndex, 0, nullptr);
}

// Pump side: more than three quarters full stops the sender, in each configured way.
void StopSender(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csConfig);
  const DCB dcb = pContext->Dcb;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && !AtomicRead(&pContext->fDtrDropped) &&
      RxMoreThanThreeQuarters(pContext)) {
    NKDbgPrintfW(TEXT("DTR_CONTROL_HANDSHAKE Clearing DTR\r\n"));
    AtomicWrite(&pContext->fDtrDropped, 1);
    if (!ApplyDCB(pContext, &pContext->Dcb))
      NKDbgPrintfW(TEXT("DTR_CONTROL_HANDSHAKE Clearing DTR error\r\n"));
  }
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE && !AtomicRead(&pContext->fRtsDropped) &&
      RxMoreThanThreeQuarters(pContext)) {
    NKDbgPrintfW(TEXT("Port%d=====RTS_CONTROL_HANDSHAKE Clearing RTS======\r\n"),
                 static_cast<signed char>(pContext->bPortIndex));
    AtomicWrite(&pContext->fRtsDropped, 1);
    if (!HostRxRequest(pContext, wire::kHoldPause)) NKDbgPrintfW(TEXT(" DISABLE_HOST_RX!!!\r\n"));
  }
  if (dcb.fInX && !AtomicRead(&pContext->fXoffSent) && RxMoreThanThreeQuarters(pContext)) {
    NKDbgPrintfW(TEXT("Sending XOFF\r\n"));
    HostRxRequest(pContext, wire::kHoldPause);
    AtomicWrite(&pContext->fXoffSent, 1);
    if (!dcb.fTXContinueOnXoff) AtomicWrite(&pContext->fTxHeld, 1);
  }
  LeaveCriticalSection(&pContext->csConfig);
}

// Read side: below one half lets the sender go again.
void ReleaseSender(ComDeviceContext* pContext) {
  if (!AtomicRead(&pContext->fXoffSent) && !AtomicRead(&pContext->fRtsDropped) &&
      !AtomicRead(&pContext->fDtrDropped))
    return;
  EnterCriticalSection(&pContext->csConfig);
  const DCB dcb = pContext->Dcb;
  if (dcb.fInX && AtomicRead(&pContext->fXoffSent) && RxLessThanHalf(pContext)) {
    NKDbgPrintfW(TEXT("Sending XON\r\n"));
    ReleaseXoff(pContext);
    ResumeHostRx(pContext);
  }
  if (RxLessThanHalf(pContext)) {
    if (AtomicRead(&pContext->fRtsDropped) && dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
      NKDbgPrintfW(TEXT("~~~RTS_CONTROL_HANDSHAKE Setting RTS\r\n"));
      AtomicWrite(&pContext->fRtsDropped, 0);
      ResumeHostRx(pContext);
    }
    if (AtomicRead(&pContext->fDtrDropped) && dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
      NKDbgPrintfW(TEXT("DTR_CONTROL_HANDSHAKE Setting DTR\r\n"));
      AtomicWrite(&pContext->fDtrDropped, 0);
      if (!ApplyDCB(pContext, &pContext->Dcb))
        NKDbgPrintfW(TEXT("DTR_CONTROL_HANDSHAKE Setting DTR error\r\n"));
    }
  }
  LeaveCriticalSection(&pContext->csConfig);
}

DWORD TransportHeld(ComDeviceContext* pContext) {
  return USBPortSatus(pContext->pUsbFps, PORT_STATUS_RXCOUNT, pContext->bPortIndex);
}

// Under flow control a full ring throws nothing away: the bytes wait in the transport until a
// read has made room and runs the pump again. The transport's ring does not stop by itself, so
// once it is more than three quarters full host receive pauses as well and the rest waits in
// the adapter, until the pump has drained the transport below one half.
void WaitForRoom(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csConfig);
  AtomicOr(&pContext->fRxBlocked, kRxWaitsForRoom);
  if (!(AtomicRead(&pContext->fRxBlocked) & kRxPausedForRoom) &&
      TransportHeld(pContext) * 4 > TRANSPORT_RX_RING_SIZE * 3) {
    AtomicOr(&pContext->fRxBlocked, kRxPausedForRoom);
    HostRxRequest(pContext, wire::kHoldPause);
  }
  LeaveCriticalSection(&pContext->csConfig);
}

void EndRoomPause(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csConfig);
  if ((AtomicRead(&pContext->fRxBlocked) & kRxPausedForRoom) &&
      TransportHeld(pContext) * 2 < TRANSPORT_RX_RING_SIZE) {
    AtomicAnd(&pContext->fRxBlocked, ~kRxPausedForRoom);
    ResumeHostRx(pContext);
  }
  LeaveCriticalSection(&pContext->csConfig);
}

struct ReadLimits {
  DWORD dwTotal;
  DWORD dwInterval;
};

ReadLimits ReadTimeouts(ComDeviceContext* pContext, DWORD dwLength) {
  EnterCriticalSection(&pContext->csRx);
  const COMMTIMEOUTS t = pContext->CommTimeouts;
  LeaveCriticalSection(&pContext->csRx);
  ReadLimits limits;
  DWORD extra = 0;
  if (t.ReadTotalTimeoutMultiplier == MAXDWORD) {
    limits.dwTotal = t.ReadTotalTimeoutConstant;
  } else {
    limits.dwTotal = t.ReadTotalTimeoutMultiplier * dwLength + t.ReadTotalTimeoutConstant;
    extra = 8 * t.ReadTotalTimeoutMultiplier;
  }
  limits.dwInterval = t.ReadIntervalTimeout;
  if (limits.dwInterval != 0 && limits.dwInterval < MAXDWORD - extra) limits.dwInterval += extra;
  return limits;
}

// One contiguous stretch of the ring into the caller's buffer; returns the bytes taken.
DWORD CopyFromRing(ComDeviceContext* pContext, BYTE* pDest, DWORD dwWanted) {
  EnterCriticalSection(&pContext->csRx);
  const DWORD size = pContext->dwRxSize;
  DWORD read = pContext->dwRxRead;
  DWORD n = size - read;
  DWORD held = RxRingCount(pContext);
  if (held < n) n = held;
  if (dwWanted < n) n = dwWanted;
  CeSafeCopyMemory(pDest, pContext->pRxBuf + read, n);
  read += n;
  if (read == size) read = 0;
  AtomicWrite(&pContext->dwRxRead, read);
  LeaveCriticalSection(&pContext->csRx);
  return n;
}

}  // namespace

void TakeInWhatWaits(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csRx);
  if (AtomicAnd(&pContext->fRxBlocked, ~kRxWaitsForRoom) & kRxWaitsForRoom) {
    FillRxBuffer(pContext, WAIT_DATA_RX_WORK);
  }
  LeaveCriticalSection(&pContext->csRx);
}

void ResumeHostRx(ComDeviceContext* pContext) {
  if (!AtomicRead(&pContext->fRtsDropped) && !AtomicRead(&pContext->fXoffSent) &&
      !(AtomicRead(&pContext->fRxBlocked) & kRxPausedForRoom)) {
    HostRxRequest(pContext, wire::kHoldResume);
  }
}

void ReleaseXoff(ComDeviceContext* pContext) {
  AtomicWrite(&pContext->fXoffSent, 0);
  // A held transmission waits for exactly this.
  if (AtomicExchange(&pContext->fTxHeld, 0)) SetEvent(pContext->hTxKickEvent);
}

void FillRxBuffer(ComDeviceContext* pContext, DWORD dwEvents) {
  if (!(dwEvents & WAIT_DATA_RX_WORK)) return;
  const DWORD size = pContext->dwRxSize;
  const DWORD read = AtomicRead(&pContext->dwRxRead);
  DWORD write = pContext->dwRxWrite;
  DWORD space = read == 0 ? size - write - 1 : read > write ? read - write - 1 : size - write;
  const DCB dcb = CurrentDcb(pContext);

  if (dcb.fDsrSensitivity &&
      !(USBPortSatus(pContext->pUsbFps, PORT_STATUS_MODEM, pContext->bPortIndex) & MS_DSR_ON)) {
    BYTE discard[kDsrDiscard];
    ReadUsb(pContext->pUsbFps, discard, sizeof(discard), pContext->bPortIndex);
    AtomicWrite(&pContext->fReadAbort, 1);
    return;
  }

  DWORD n = 0;
  if (space) {
    n = ReadUsb(pContext->pUsbFps, pContext->pRxBuf + write, space, pContext->bPortIndex);
    write += n;
    if (write == size) write = 0;
    AtomicWrite(&pContext->dwRxWrite, write);
    if (AtomicRead(&pContext->fRxBlocked) & kRxPausedForRoom) EndRoomPause(pContext);
  } else if (HasRxFlowControl(dcb)) {
    WaitForRoom(pContext);
  } else {
    BYTE toss[kTossChunk];
    n = ReadUsb(pContext->pUsbFps, toss, sizeof(toss), pContext->bPortIndex);
    NKDbgPrintfW(TEXT("Port %d Tossed  %d bytes\n"), static_cast<signed char>(pContext->bPortIndex), n);
    if (n) AtomicOr(&pContext->dwRxErrors, CE_RXOVER);
  }
  if (HasRxFlowControl(dcb)) StopSender(pContext);
  if (n) SetEvent(pContext->hRxEvent);
}

LYN_EXPORT DWORD COM_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD dwCount) {
  auto* pContext = reinterpret_cast<ComDeviceContext*>(hOpenContext);
  // The bytes are written there: a buffer that can only be read would swallow them unseen.
  if (IsBadWritePtr(pBuffer, dwCount)) {
    LYN_ZONE_PRINT(kZoneError, TEXT("COM_Read, bad read pointer\r\n"));
    SetLastError(ERROR_INVALID_PARAMETER);
    return MAXDWORD;
  }
  if (!IsOpen(pContext) || AtomicReadByte(&pContext->fRxPurge)) return MAXDWORD;

  EnterCriticalSection(&pContext->csRead);
  AtomicWrite(&pContext->fReadAbort, 0);
  const ReadLimits limits = ReadTimeouts(pContext, dwCount);
  BYTE* dest = static_cast<BYTE*>(pBuffer);
  DWORD remaining = dwCount;
  DWORD copied = 0;
  DWORD elapsed = 0;
  while (remaining) {
    if (RxRingCount(pContext)) {
      DWORD n = CopyFromRing(pContext, dest, remaining);
      dest += n;
      remaining -= n;
      copied += n;
      if (AtomicRead(&pContext->fRxBlocked) & kRxWaitsForRoom) TakeInWhatWaits(pContext);
    } else if (!IsOpen(pContext)) {
      // Closed or removed before this read could wait: close and removal wake the read that
      // waits then, and one queued behind it would otherwise wait for ever.
      SetLastError(ERROR_INVALID_HANDLE);
      break;
    } else if (limits.dwInterval == MAXDWORD && limits.dwTotal == 0) {
      // Whatever is there, and what arrives within a moment.
      if (WaitForSingleObject(pContext->hRxEvent, 1) != WAIT_OBJECT_0) break;
      continue;
    } else {
      if (limits.dwInterval == MAXDWORD && copied) break;
      const DWORD limit = limits.dwTotal ? limits.dwTotal : MAXDWORD;
      if (elapsed >= limit) break;
      DWORD wait = limit - elapsed;
      if (copied && limits.dwInterval && wait >= limits.dwInterval) wait = limits.dwInterval;
      const DWORD start = GetTickCount();
      if (WaitForSingleObject(pContext->hRxEvent, wait) != WAIT_OBJECT_0) break;
      elapsed += GetTickCount() - start;
      if (AtomicRead(&pContext->fReadAbort)) break;
      if (!IsOpen(pContext)) {
        SetLastError(ERROR_INVALID_HANDLE);
        break;
      }
    }
    ReleaseSender(pContext);
  }
  LeaveCriticalSection(&pContext->csRead);
  return copied;
}
