// Line configuration: a DCB becomes the adapter's 10-byte port-configuration record (device
// command 5), and the baud rate its 16-bit divisor.
//
// ApplyDCB is called by COM_Init (before the workers run), COM_Open (csOpen held), the receive
// pump (csRx held), the read path (csRead held) and the control requests (no lock held). It
// serialises itself with csConfig, which comes after every one of those in the lock order.
#include "lyncom.h"

namespace wire = lynex::wire;

namespace {

constexpr DWORD kMaxRate = 921600;

BYTE DataBitsCode(BYTE byteSize) {
  switch (byteSize) {
    case 5: return 0;
    case 6: return 1;
    case 7: return 2;
    default: return 3;
  }
}

BYTE ParityCode(BYTE parity) {
  return parity >= ODDPARITY && parity <= SPACEPARITY ? parity : NOPARITY;
}

// The DTR and RTS bits. In handshake mode a line stays dropped only while the flow-control stop
// that dropped it still holds (the ring more than three quarters full); otherwise it is raised
// and the stop ends here. *pRtsRaised tells whether an RTS stop ended.
WORD LineFlags(ComDeviceContext* pContext, const DCB& dcb, BOOL* pRtsRaised) {
  WORD flags = 0;
  switch (dcb.fDtrControl) {
    case DTR_CONTROL_DISABLE: flags |= wire::kFlagDtrOff; break;
    case DTR_CONTROL_ENABLE: flags |= wire::kFlagDtrOn; break;
    case DTR_CONTROL_HANDSHAKE:
      if (AtomicRead(&pContext->fDtrDropped) && RxMoreThanThreeQuarters(pContext)) {
        flags |= wire::kFlagDtrOff;
      } else {
        flags |= wire::kFlagDtrOn;
        AtomicWrite(&pContext->fDtrDropped, 0);
      }
      break;
  }
  if (dcb.fDtrControl != DTR_CONTROL_HANDSHAKE) AtomicWrite(&pContext->fDtrDropped, 0);

  *pRtsRaised = FALSE;
  switch (dcb.fRtsControl) {
    case RTS_CONTROL_DISABLE: flags |= wire::kFlagRtsOff; break;
    case RTS_CONTROL_ENABLE: flags |= wire::kFlagRtsOn; break;
    case RTS_CONTROL_TOGGLE: break;  // the transmit step raises RTS before each chunk
    case RTS_CONTROL_HANDSHAKE:
      flags |= wire::kFlagRtsCtsHandshake;
      if (AtomicRead(&pContext->fRtsDropped) && RxMoreThanThreeQuarters(pContext)) {
        flags |= wire::kFlagRtsOff;
      } else {
        flags |= wire::kFlagRtsOn;
        *pRtsRaised = AtomicExchange(&pContext->fRtsDropped, 0) != 0;
      }
      break;
  }
  // Without RTS handshake there is no RTS stop to keep.
  if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE && AtomicExchange(&pContext->fRtsDropped, 0)) {
    *pRtsRaised = TRUE;
  }
  return flags;
}

// Flow-control stops follow the DCB being applied: one whose mode it no longer has ends, and
// host receive is resumed, so that no stop is left that nothing would ever release.
void EndStaleStops(ComDeviceContext* pContext, const DCB& dcb, BOOL rtsRaised) {
  BOOL resume = rtsRaised;
  if (!dcb.fInX && AtomicRead(&pContext->fXoffSent)) {
    ReleaseXoff(pContext);
    resume = TRUE;
  } else if (dcb.fTXContinueOnXoff && AtomicExchange(&pContext->fTxHeld, 0)) {
    SetEvent(pContext->hTxKickEvent);
  }
  if (resume) ResumeHostRx(pContext);
}

void PutBigEndian(BYTE (&field)[2], WORD value) {
  field[0] = HIBYTE(value);
  field[1] = LOBYTE(value);
}

// Builds the record from the new DCB and sends it; csConfig held.
BOOL SendPortConfig(ComDeviceContext* pContext, const DCB& dcb, BYTE transportMode) {
  auto* record = static_cast<wire::PortConfigRecord*>(LocalAlloc(LPTR, sizeof(wire::PortConfigRecord)));
  if (!record) {
    NKDbgPrintfW(TEXT("Allocate resource  port%d  error:\n"), static_cast<signed char>(pContext->bPortIndex));
    return FALSE;
  }
  WORD flags = wire::kFlagAlways;
  BYTE mode = pContext->fInterfaceSet == 1 ? pContext->bInterfaceMode : transportMode;
  if (pContext->dwBreak) flags |= wire::kFlagBreak;
  // A rate without a divisor would run the line at some other speed: nothing is sent.
  WORD divisor = dcb.ByteSize && dcb.BaudRate ? DivisorForRate(dcb.BaudRate) : wire::kNoDivisor;
  if (divisor == wire::kNoDivisor) {
    LocalFree(record);
    return FALSE;
  }
  record->DataBits = DataBitsCode(dcb.ByteSize);
  record->Parity = ParityCode(dcb.Parity);
  if (record->Parity != NOPARITY) flags |= wire::kFlagParity;
  record->StopBits = dcb.StopBits;
  if (dcb.fOutX || dcb.fInX) {
    record->XonChar = static_cast<BYTE>(dcb.XonChar);
    record->XoffChar = static_cast<BYTE>(dcb.XoffChar);
    if (dcb.fOutX) flags |= wire::kFlagXonXoffOut;
    if (dcb.fInX) flags |= wire::kFlagXonXoffIn;
  }
  BOOL rtsRaised = FALSE;
  flags |= LineFlags(pContext, dcb, &rtsRaised);
  record->InterfaceMode = mode;
  PutBigEndian(record->Divisor, divisor);
  PutBigEndian(record->Flags, flags);

  BOOL ok = LynUsb_Vender(pContext->pUsbFps, wire::kCmdPortConfig, 0,
                          static_cast<BYTE>(pContext->bPortIndex + wire::kPortIndexBase),
                          wire::kPortConfigRecordSize, record);
  if (!ok) NKDbgPrintfW(TEXT("Set configport%d  error:\n"), static_cast<signed char>(pContext->bPortIndex));
  LocalFree(record);
  EndStaleStops(pContext, dcb, rtsRaised);
  return ok;
}

}  // namespace

const BaudDivisor BaudDivisorTable[] = {
    {50, 18446}, {75, 12308}, {134, 6864}, {135, 6864}, {150, 6154}, {110, 8392}, {300, 3077}, {600, 1538},
    {1200, 769}, {1800, 512}, {2000, 462}, {2400, 385}, {3600, 256}, {4800, 192}, {7200, 128}, {9600, 96},
    {19200, 48}, {38400, 24}, {57600, 16}, {115200, 8}, {230400, 4}, {460800, 2}, {921600, 1}, {kTableEnd, 0},
};

WORD DivisorForRate(DWORD dwRate) {
  for (const BaudDivisor* entry = BaudDivisorTable; entry->dwRate != kTableEnd; ++entry) {
    if (entry->dwRate == dwRate) return static_cast<WORD>(entry->dwDivisor);
  }
  DWORD divisor = wire::kNoDivisor;
  if (dwRate != 0 && dwRate <= kMaxRate) {
    DWORD unit = 16 * dwRate;
    DWORD quotient = wire::kBaudClock / unit;
    DWORD remainder = wire::kBaudClock % unit;
    if (2 * remainder > unit) ++quotient;  // an exact half rounds down
    // Below 15 baud the quotient no longer fits the record's 16 bits.
    if (quotient < wire::kNoDivisor) divisor = quotient;
  }
  if (divisor == wire::kNoDivisor) NKDbgPrintfW(TEXT("Invalid buad rate %d\n"), dwRate);
  return static_cast<WORD>(divisor);
}

BOOL ApplyDCB(ComDeviceContext* pContext, const DCB* pDcb) {
  EnterCriticalSection(&pContext->csConfig);
  const DCB dcb = *pDcb;  // pDcb may be the context's own Dcb
  BYTE transportMode = SetDBC(pContext->pUsbFps, &dcb, pContext->bPortIndex);
  BOOL ok = SendPortConfig(pContext, dcb, transportMode);
  if (ok) {
    pContext->Dcb = dcb;
  } else {
    // The transport's reader takes fNull and EvtChar from its copy: give it the port's own again.
    SetDBC(pContext->pUsbFps, &pContext->Dcb, pContext->bPortIndex);
  }
  LeaveCriticalSection(&pContext->csConfig);
  return ok;
}

DCB CurrentDcb(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csConfig);
  DCB dcb = pContext->Dcb;
  LeaveCriticalSection(&pContext->csConfig);
  return dcb;
}
