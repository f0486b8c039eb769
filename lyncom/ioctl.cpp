// Control requests on an open port: the platform's serial control codes and the private
// request that selects the adapter's line interface.
//
// COM_IOControl may run on several application threads at once and alongside reads and
// writes. The requests that copy settings in or out and the purge take csOpen; those that
// apply a DCB take no lock of their own (ApplyDCB serialises itself); the comm-event wait
// blocks inside the transport with no lock of this driver held.
#include "lyncom.h"

namespace wire = lynex::wire;

namespace {

// Leaves room in the 512 bytes for the header that ImmediateChar puts in front of the caller's
// data.
constexpr DWORD kImmediateMax = 512 - wire::kImmediateHeaderSize;  // what one bulk transfer carries

// One call's arguments, passed by reference through the checks to the handler. A handler may rely
// only on what its table row had checked: pReturned can still be null unless the row asks for
// kOutReturned, and with kNone either buffer can be null.
struct IoRequest {
  ComDeviceContext* pContext;
  PBYTE pIn;
  DWORD dwInLen;
  PBYTE pOut;
  DWORD dwOutLen;
  PDWORD pReturned;
  BOOL fQuiet;  // ends without the exit trace
};

// kOut suits a request whose returned-size pointer is optional, while kOutReturned insists on it.
// The size in the table row is compared with the input length for kIn and with the output length
// for the two output kinds.
enum class Check { kNone, kIn, kOut, kOutReturned };

// One row of the dispatch table. COM_IOControl prints szTrace, tests the buffers against check and
// dwSize, and calls pRun only when they pass, so handlers copy dwSize bytes without testing the
// length again.
struct ControlRequest {
  DWORD dwCode;
  const WCHAR* szTrace;  // printed before the checks
  Check check;
  DWORD dwSize;              // the least the checked buffer must hold
  DWORD dwCheckError;        // last error when a check fails; 0 leaves it alone
  const WCHAR* szCheckText;  // printed when a check fails
  BOOL (*pRun)(IoRequest& r);
};

constexpr WCHAR kInvalidParameterText[] = TEXT("LYN_IOControl:ERROR_INVALID_PARAMETER\n");

// The size pointer is optional for some requests, so a null one is skipped here and callers need
// no test of their own.
void Return(IoRequest& r, DWORD dwSize) {
  if (r.pReturned) *r.pReturned = dwSize;
}

// Needs an output buffer of at least 4 bytes, which the callers' table rows guarantee. The copy
// goes through memcpy because a byte pointer from the application need not be aligned for a DWORD.
void PutDword(IoRequest& r, DWORD dwValue) {
  memcpy(r.pOut, &dwValue, sizeof(dwValue));
  Return(r, sizeof(dwValue));
}

// Returns FALSE so that a handler can set the last error and end in one expression. The error is
// set before the trace is printed.
BOOL ApplyFailed() {
  SetLastError(ERROR_INVALID_PARAMETER);
  LYN_ZONE_PRINT(kZoneIoctl, TEXT(" ApplyDCB failed\r\n"));
  return FALSE;
}

// Changes the port's own DCB (or break state) and applies it; csConfig keeps the change and
// its application together.
template <class Change>
BOOL ChangeAndApply(ComDeviceContext* pContext, Change change) {
  // ApplyDCB takes this lock too; a critical section can be entered again by the thread that owns
  // it, so the nested use does not block. It is the last lock in the order, so a change routine
  // must not take csOpen, csTx or csRx.
  EnterCriticalSection(&pContext->csConfig);
  BOOL result = TRUE;
  // The change routine works directly on the context's fields and must decide on a refusal before
  // it alters anything, since nothing is rolled back here.
  if (!change(pContext->Dcb, pContext->dwBreak)) {
    result = FALSE;  // refused: nothing changed, no last error
  } else if (!ApplyDCB(pContext, &pContext->Dcb)) {
    result = ApplyFailed();
  }
  LeaveCriticalSection(&pContext->csConfig);
  return result;
}

// Only the break word changes. The DCB is then applied with its settings as they were, which is
// how the new break state reaches the adapter.
BOOL SetBreak(IoRequest& r, DWORD dwBreak) {
  return ChangeAndApply(r.pContext, [dwBreak](DCB&, DWORD& brk) {
    brk = dwBreak;
    return TRUE;
  });
}

BOOL BreakOn(IoRequest& r) {
  return SetBreak(r, kBreakOn);
}
BOOL BreakOff(IoRequest& r) {
  return SetBreak(r, 0);
}

// Under handshake control the line belongs to flow control.
BOOL SetDtrMode(IoRequest& r, DWORD dwMode) {
  return ChangeAndApply(r.pContext, [dwMode](DCB& dcb, DWORD&) {
    // The test runs inside the change routine, hence under csConfig, so the mode cannot turn to
    // handshake between the test and the assignment.
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return FALSE;
    dcb.fDtrControl = dwMode;
    return TRUE;
  });
}

// The same rule as for DTR. Only handshake mode is refused: a port in RTS_CONTROL_TOGGLE accepts
// the request and leaves toggle mode for plain enable or disable.
BOOL SetRtsMode(IoRequest& r, DWORD dwMode) {
  return ChangeAndApply(r.pContext, [dwMode](DCB& dcb, DWORD&) {
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return FALSE;
    dcb.fRtsControl = dwMode;
    return TRUE;
  });
}

BOOL SetDtr(IoRequest& r) {
  return SetDtrMode(r, DTR_CONTROL_ENABLE);
}
BOOL ClrDtr(IoRequest& r) {
  return SetDtrMode(r, DTR_CONTROL_DISABLE);
}
BOOL SetRts(IoRequest& r) {
  return SetRtsMode(r, RTS_CONTROL_ENABLE);
}
BOOL ClrRts(IoRequest& r) {
  return SetRtsMode(r, RTS_CONTROL_DISABLE);
}

BOOL GetWaitMask(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  EnterCriticalSection(&c->csOpen);
  // With FALSE as the last argument the call is used for its result; the 0 is not a new mask. The
  // result also refreshes the context's own copy, so the two agree after this request.
  DWORD mask = Set_MaskEvent(c->pUsbFps, c->bPortIndex, 0, FALSE);
  AtomicWrite(&c->dwWaitMask, mask);
  PutDword(r, mask);
  LeaveCriticalSection(&c->csOpen);
  return TRUE;
}

// Takes none of the driver's locks. A thread blocked in WaitOnMask holds none either, so a new
// mask can get through and end that wait.
BOOL SetWaitMask(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  DWORD mask = 0;
  memcpy(&mask, r.pIn, sizeof(mask));
  AtomicWrite(&c->dwWaitMask, mask);
  Set_MaskEvent(c->pUsbFps, c->bPortIndex, mask, TRUE);
  return TRUE;
}

// May block for as long as the transport waits, so it must be called without csOpen, csTx or csRx
// held. The events are written back even when the wait reports failure.
BOOL WaitOnMask(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  DWORD events = 0;
  // Starting from the caller's own value means that such a wait hands the same value back instead
  // of a zero that was never reported.
  memcpy(&events, r.pOut, sizeof(events));  // a wait ended by a new mask stores nothing
  BOOL ok = WaitComPortEvent(c->pUsbFps, c->bPortIndex, &events);
  PutDword(r, events);
  return ok ? TRUE : FALSE;
}

// Reading the status consumes the errors the driver noted itself: the exchange fetches and clears
// them in one step, so each is reported once and one added meanwhile is not lost.
BOOL GetCommStatus(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  SERIAL_DEV_STATUS status = {};
  status.Errors =
      USBPortSatus(c->pUsbFps, PORT_STATUS_ERRORS, c->bPortIndex) | AtomicExchange(&c->dwRxErrors, 0);
  // Keeps the five lowest flags and drops the rest: 0x21 becomes 0x01, which sets fCtsHold alone.
  // Without the mask, higher bits would land in the flags that follow fXoffSent in the same DWORD.
  DWORD hold = USBPortSatus(c->pUsbFps, PORT_STATUS_HOLD, c->bPortIndex) & 0x1F;
  memcpy(&status.ComStat, &hold, sizeof(hold));  // fCtsHold .. fXoffSent
  // A snapshot taken without csRx, so the pump or a read may change it at once. The count allows
  // for wrap: in a ring of 16384 bytes with read at 16000 and write at 100 it gives 16384 - 16000
  // + 100 = 484.
  status.ComStat.cbInQue = RxRingCount(c);
  status.ComStat.cbOutQue = AtomicRead(&c->dwTxPending);
  memcpy(r.pOut, &status, sizeof(status));
  Return(r, sizeof(status));
  return TRUE;
}

BOOL GetModemStatus(IoRequest& r) {
  PutDword(r, USBPortSatus(r.pContext->pUsbFps, PORT_STATUS_MODEM, r.pContext->bPortIndex));
  return TRUE;
}

// The structure starts zeroed, so a field not assigned below is reported as 0. All of it is
// constant except dwCurrentRxQueue, which is the ring's count at this moment.
BOOL GetProperties(IoRequest& r) {
  COMMPROP prop = {};
  prop.wPacketLength = 0xFFFF;
  prop.wPacketVersion = 0xFFFF;
  prop.dwServiceMask = SP_SERIALCOMM;
  prop.dwMaxTxQueue = 1;
  prop.dwMaxRxQueue = 1;
  prop.dwMaxBaud = BAUD_USER;
  prop.dwProvSubType = PST_RS232;
  prop.dwProvCapabilities =
      PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_PARITY_CHECK | PCF_SETXCHAR | PCF_SPECIALCHARS;
  prop.dwSettableParams =
      SP_PARITY | SP_BAUD | SP_DATABITS | SP_STOPBITS | SP_HANDSHAKING | SP_PARITY_CHECK | SP_RLSD;
  prop.dwSettableBaud = BAUD_075 | BAUD_150 | BAUD_300 | BAUD_600 | BAUD_1200 | BAUD_1800 | BAUD_2400 |
                        BAUD_4800 | BAUD_7200 | BAUD_9600 | BAUD_14400 | BAUD_19200 | BAUD_38400 |
                        BAUD_57600 | BAUD_115200 | BAUD_USER;
  prop.wSettableData = DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8;
  prop.wSettableStopParity =
      STOPBITS_10 | STOPBITS_20 | PARITY_NONE | PARITY_ODD | PARITY_EVEN | PARITY_MARK | PARITY_SPACE;
  prop.dwCurrentRxQueue = RxRingCount(r.pContext);
  memcpy(r.pOut, &prop, sizeof(prop));
  Return(r, sizeof(prop));
  return TRUE;
}
// Each capability is a separate bit, so the sum equals the OR: 1 + 2 + 4 + 8 + 0x20 + 0x100 =
// 0x12F. This has its own list of names and checks the platform's values, not the assignment
// above; a capability added there must be added here by hand.
static_assert(PCF_DTRDSR + PCF_RTSCTS + PCF_RLSD + PCF_PARITY_CHECK + PCF_SETXCHAR + PCF_SPECIALCHARS ==
              0x12F);

BOOL SetTimeouts(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  COMMTIMEOUTS timeouts;
  // Copied once into a local, so the values tested below are the very ones stored, even if the
  // application changes its buffer meanwhile.
  if (!CeSafeCopyMemory(&timeouts, r.pIn, sizeof(timeouts))) {
    LYN_ZONE_PRINT(kZoneIoctl, TEXT(" exception in ioctl\r\n"));
    return TRUE;
  }
  // Only the combination with all three at MAXDWORD is refused. MAXDWORD, MAXDWORD and a constant
  // of 1000 passes.
  if (timeouts.ReadIntervalTimeout == MAXDWORD && timeouts.ReadTotalTimeoutMultiplier == MAXDWORD &&
      timeouts.ReadTotalTimeoutConstant == MAXDWORD) {
    LYN_ZONE_PRINT(kZoneIoctl, kInvalidParameterText);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Reads take their time-outs under csRx, writes under csTx.
  EnterCriticalSection(&c->csOpen);
  // Entered in the documented order, csTx before csRx. With all three held, a reader that owns any
  // one of them sees either the old set or the new one, never a mixture.
  EnterCriticalSection(&c->csTx);
  EnterCriticalSection(&c->csRx);
  c->CommTimeouts = timeouts;
  LeaveCriticalSection(&c->csRx);
  LeaveCriticalSection(&c->csTx);
  LeaveCriticalSection(&c->csOpen);
  return TRUE;
}

BOOL GetTimeouts(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  const DWORD size = sizeof(COMMTIMEOUTS);
  // One lock is enough for reading, because SetTimeouts holds csOpen as well whenever it stores.
  EnterCriticalSection(&c->csOpen);
  if (!CeSafeCopyMemory(r.pOut, &c->CommTimeouts, size) ||
      (r.pReturned && !CeSafeCopyMemory(r.pReturned, &size, sizeof(size)))) {
    LYN_ZONE_PRINT(kZoneIoctl, TEXT(" exception in ioctl\r\n"));
  }
  LeaveCriticalSection(&c->csOpen);
  return TRUE;
}

// The four flags are independent and may be combined; the clears run before the aborts.
// PURGE_RXCLEAR with PURGE_TXABORT (8 + 1 = 9) empties the ring and ends the write in progress,
// while 0 does nothing and succeeds.
BOOL Purge(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  DWORD flags = 0;
  memcpy(&flags, r.pIn, sizeof(flags));
  EnterCriticalSection(&c->csOpen);
  if (flags & PURGE_RXCLEAR) {
    // Raised before csRx is requested and lowered after it is released, so a thread that is inside
    // csRx at this moment can already see that a purge is waiting.
    AtomicWriteByte(&c->fRxPurge, 1);
    EnterCriticalSection(&c->csRx);
    // Equal indexes mean an empty ring to RxRingCount. Both are reset under csRx, so no copy into
    // or out of the ring runs against half-reset indexes.
    AtomicWrite(&c->dwRxWrite, 0);
    AtomicWrite(&c->dwRxRead, 0);
    memset(c->pRxBuf, 0, c->dwRxSize);
    // Bytes the pump left in the transport for want of room come in now: nothing else would
    // take them, since no data arrives behind them while the sender is held.
    TakeInWhatWaits(c);
    LeaveCriticalSection(&c->csRx);
    AtomicWriteByte(&c->fRxPurge, 0);
  }
  // Sends the command to the adapter but leaves fTxAbort and the done event alone; giving up a
  // waiting COM_Write is the work of PURGE_TXABORT below.
  if (flags & PURGE_TXCLEAR) {
    AtomicWriteByte(&c->fTxPurge, 1);
    PortCommand(c, wire::kCmdPurge, wire::kPurgeTx);
    AtomicWriteByte(&c->fTxPurge, 0);
  }
  if (flags & PURGE_RXABORT) {
    PortCommand(c, wire::kCmdPurge, wire::kPurgeRx);
    // The flag goes up before the event is set. In the other order a read could wake, find no
    // abort and go back to waiting with the auto-reset signal used up.
    AtomicWrite(&c->fReadAbort, 1);
    // Set, not pulsed: a read about to wait must not miss it.
    SetEvent(c->hRxEvent);
  }
  if (flags & PURGE_TXABORT) {
    PortCommand(c, wire::kCmdPurge, wire::kPurgeTx);
    AtomicWrite(&c->fTxAbort, 1);
    // Follows the flag for the same reason as in the receive abort. The event stays signalled
    // until one waiter takes it.
    SetEvent(c->hTxDoneEvent);
  }
  LeaveCriticalSection(&c->csOpen);
  return TRUE;
}

BOOL SetQueueSize(IoRequest& r) {
  SERIAL_QUEUE_SIZE sizes;
  memcpy(&sizes, r.pIn, sizeof(sizes));
  // The ring keeps its size; shown with it are the bytes it holds and the write in progress.
  LYN_ZONE_PRINT(kZoneIoctl, TEXT(" IOCTL_SERIAL_SET_QUEUE_SIZE (%d,%d,%d,%d,%d)\r\n"), sizes.InSize,
                 sizes.OutSize, r.pContext->dwRxSize, RxRingCount(r.pContext),
                 AtomicRead(&r.pContext->dwTxPending));
  return TRUE;
}

// Its table row asks for no checks, so the buffer is tested here, where the upper limit can be
// tested as well.
BOOL ImmediateChar(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  // The packet goes out as one transfer: a longer one would be cut without a word.
  if (!r.pIn || r.dwInLen == 0 || r.dwInLen > kImmediateMax) {
    LYN_ZONE_PRINT(kZoneIoctl, kInvalidParameterText);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Waits while an open, a close or a settings copy is under way.
  EnterCriticalSection(&c->csOpen);
  // The lock is only passed through, not held: the transfer below runs without it.
  LeaveCriticalSection(&c->csOpen);
  const DWORD length = wire::kImmediateHeaderSize + r.dwInLen;
  auto* packet = static_cast<BYTE*>(LocalAlloc(LPTR, length));
  if (!packet) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The index is widened with its sign, so 0xFF becomes 0xFFFF, while port 2 stays 0x0002.
  const WORD port = static_cast<WORD>(static_cast<SHORT>(static_cast<signed char>(c->bPortIndex)));
  // Port and length go out high byte first: 300 bytes of data (0x012C) give packet[2] = 0x01 and
  // packet[3] = 0x2C. The limit tested above keeps the length within these two bytes.
  packet[0] = HIBYTE(port);
  packet[1] = LOBYTE(port);
  packet[2] = HIBYTE(r.dwInLen);
  packet[3] = LOBYTE(r.dwInLen);
  memcpy(packet + wire::kImmediateHeaderSize, r.pIn, r.dwInLen);
  WriteUsb(c->pUsbFps, packet, length, c->bPortIndex);
  LocalFree(packet);
  return TRUE;
}

BOOL GetDcb(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  EnterCriticalSection(&c->csOpen);
  // Taken as a local copy first, so the write to the application's buffer works from one
  // consistent set of settings.
  const DCB dcb = CurrentDcb(c);
  memcpy(r.pOut, &dcb, sizeof(dcb));
  Return(r, sizeof(dcb));
  LeaveCriticalSection(&c->csOpen);
  return TRUE;
}

// The local copy is what gets applied, so the application cannot alter the settings halfway.
// ApplyDCB does its own locking, so csConfig is not taken here.
BOOL SetDcb(IoRequest& r) {
  LYN_ZONE_PRINT(kZoneIoctl, TEXT(" IOCTL_SERIAL_SET_DCB\r\n"));
  DCB dcb;
  memcpy(&dcb, r.pIn, sizeof(dcb));
  return ApplyDCB(r.pContext, &dcb) ? TRUE : ApplyFailed();
}

BOOL SetInterface(IoRequest& r) {
  ComDeviceContext* c = r.pContext;
  DWORD value = 0;
  memcpy(&value, r.pIn, sizeof(value));
  // Tested before anything is stored, so a value the adapter cannot take reaches neither the
  // registry nor the context. This refusal sets no last error here and skips the exit trace.
  if (!ModelTakes(c->wProductId, value)) {
    r.fQuiet = TRUE;
    return FALSE;
  }
  // Read back by the transport at the next open.
  WriteInterfaceValue(c, c->szActiveKey, value);
  // The two interface fields are guarded by csConfig, so they are set inside the change routine;
  // the apply that follows under the same lock puts the new mode into effect.
  return ChangeAndApply(c, [c, value](DCB&, DWORD&) {
    c->fInterfaceSet = 1;
    c->bInterfaceMode = lynex::InterfaceModeFromValue(value);
    return TRUE;
  });
}

// A new request needs one row here and a handler. The size in the row must cover every byte the
// handler copies, because most handlers do not look at the buffer lengths themselves.
constexpr ControlRequest kControlRequests[] = {
    {IOCTL_SERIAL_SET_BREAK_ON, nullptr, Check::kNone, 0, 0, nullptr, BreakOn},
    {IOCTL_SERIAL_SET_BREAK_OFF, nullptr, Check::kNone, 0, 0, nullptr, BreakOff},
    {IOCTL_SERIAL_SET_DTR, TEXT("LYN_IOControl:IOCTL_SERIAL_SET_DTR\n"), Check::kNone, 0, 0, nullptr, SetDtr},
    {IOCTL_SERIAL_CLR_DTR, TEXT("LYN_IOControl:IOCTL_SERIAL_CLR_DTR \n"), Check::kNone, 0, 0, nullptr,
     ClrDtr},
    {IOCTL_SERIAL_SET_RTS, TEXT("LYN_IOControl:IOCTL_SERIAL_SET_RTS\n"), Check::kNone, 0, 0, nullptr, SetRts},
    {IOCTL_SERIAL_CLR_RTS, TEXT("LYN_IOControl:IOCTL_SERIAL_CLR_RTS \n"), Check::kNone, 0, 0, nullptr,
     ClrRts},
    {IOCTL_SERIAL_GET_WAIT_MASK, TEXT("LYN_IOControl:IOCTL_SERIAL_GET_WAIT_MASK\n"), Check::kOutReturned, 4,
     0, nullptr, GetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, TEXT("LYN_IOControl:IOCTL_SERIAL_SET_WAIT_MASK\n"), Check::kIn, 4, 0,
     nullptr, SetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, TEXT("LYN_IOControl:IOCTL_SERIAL_WAIT_ON_MASK\n"), Check::kOutReturned, 4, 0,
     nullptr, WaitOnMask},
    {IOCTL_SERIAL_GET_COMMSTATUS, TEXT("LYN_IOControl:IOCTL_SERIAL_GET_COMMSTATUS\n"), Check::kOutReturned,
     sizeof(SERIAL_DEV_STATUS), 0, nullptr, GetCommStatus},
    {IOCTL_SERIAL_GET_MODEMSTATUS, TEXT("LYN_IOControl:IOCTL_SERIAL_GET_MODEMSTATUS\n"), Check::kOutReturned,
     4, 0, nullptr, GetModemStatus},
    {IOCTL_SERIAL_GET_PROPERTIES, TEXT("LYN_IOControl:IOCTL_SERIAL_GET_PROPERTIES\n"), Check::kOutReturned,
     sizeof(COMMPROP), 0, nullptr, GetProperties},
    {IOCTL_SERIAL_SET_TIMEOUTS, TEXT("IOCTL_PARALLEL_SET_TIMEOUTS\n"), Check::kIn, sizeof(COMMTIMEOUTS),
     ERROR_INVALID_PARAMETER, kInvalidParameterText, SetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, TEXT("IOCTL_SERIAL_GET_TIMEOUTS\n"), Check::kOut, sizeof(COMMTIMEOUTS),
     ERROR_INVALID_PARAMETER, kInvalidParameterText, GetTimeouts},
    {IOCTL_SERIAL_PURGE, TEXT("LYN_IOControl:IOCTL_SERIAL_PURGE\n"), Check::kIn, 4, 0, nullptr, Purge},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, TEXT("LYN_IOControl:IOCTL_SERIAL_SET_QUEUE_SIZE\n"), Check::kIn,
     sizeof(SERIAL_QUEUE_SIZE), ERROR_INVALID_PARAMETER, TEXT(" Invalid parameter\r\n"), SetQueueSize},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, TEXT("LYN_IOControl:IOCTL_SERIAL_IMMEDIATE_CHAR\n"), Check::kNone, 0, 0,
     nullptr, ImmediateChar},
    {IOCTL_SERIAL_GET_DCB, TEXT("LYN_IOControl:IOCTL_SERIAL_GET_DCB\n"), Check::kOutReturned, sizeof(DCB),
     ERROR_INVALID_PARAMETER, kInvalidParameterText, GetDcb},
    {IOCTL_SERIAL_SET_DCB, nullptr, Check::kIn, sizeof(DCB), ERROR_INVALID_PARAMETER, kInvalidParameterText,
     SetDcb},
    {lynex::IOCTL_LYN_SET_INTERFACE, nullptr, Check::kIn, sizeof(DWORD), ERROR_INVALID_PARAMETER, nullptr,
     SetInterface},
};

// The sizes are minimums: for a 4-byte request an output buffer of 8 passes and one of 2 fails.
// The null tests come first, and a longer buffer is never an error here.
BOOL ChecksPass(const ControlRequest& q, const IoRequest& r) {
  switch (q.check) {
    case Check::kNone: return TRUE;
    case Check::kIn: return r.pIn && r.dwInLen >= q.dwSize;
    case Check::kOut: return r.pOut && r.dwOutLen >= q.dwSize;
    case Check::kOutReturned: return r.pOut && r.pReturned && r.dwOutLen >= q.dwSize;
  }
  return FALSE;
}

}  // namespace

// Finds the row for the code, checks the buffers and runs the handler on the calling thread. It
// takes no lock itself, so one blocked comm-event wait does not hold up other requests; each
// handler takes the locks it needs.
LYN_EXPORT BOOL COM_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn,
                              PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut) {
  auto* pContext = reinterpret_cast<ComDeviceContext*>(hOpenContext);
  const int port = static_cast<signed char>(pContext->bPortIndex);
  LYN_ZONE_PRINT(kZoneIoctl, TEXT("LNYCOM:==>COM_IOCTL COM:%d\n"), port);
  LYN_ZONE_PRINT(kZoneIoctl, TEXT(">LYN_IOControl(0x%x, 0x%x, %d, 0x%x)\n"), dwCode,
                 static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(pBufIn)), dwLenIn,
                 static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(pBufOut)));
  IoRequest r = {pContext, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut, FALSE};
  BOOL result = FALSE;
  const ControlRequest* found = nullptr;
  for (const ControlRequest& q : kControlRequests) {
    // The loop runs on after a match, so a repeated code would let the last row win; each code has
    // a single row at present.
    if (q.dwCode == dwCode) found = &q;
  }
  if (!found) {
    LYN_ZONE_PRINT(kZoneIoctl, TEXT("LYN_IOControl(0x%x) : ERROR_NOT_SUPPORTED\n"), dwCode);
    SetLastError(ERROR_NOT_SUPPORTED);
  } else {
    if (found->szTrace) LYN_ZONE_PRINT(kZoneIoctl, found->szTrace);
    if (!ChecksPass(*found, r)) {
      if (found->szCheckText) LYN_ZONE_PRINT(kZoneIoctl, found->szCheckText);
      if (found->dwCheckError) SetLastError(found->dwCheckError);
      // This request alone also reports a size of 0 when its check fails. The size pointer is not
      // part of that check and may be null, which Return allows for.
      if (dwCode == IOCTL_SERIAL_GET_TIMEOUTS) Return(r, 0);
    } else {
      result = found->pRun(r);
      // Leaves with the handler's own result, passing over the exit trace.
      if (r.fQuiet) return result;
    }
  }
  LYN_ZONE_PRINT(kZoneIoctl, TEXT("LNYCOM:<==COM_IOCTL COM:%d"), port);
  return result;
}
