// The serial API: each call is one DeviceIoControl with its serial control code, so its
// result, its last error and the buffer checks are those of DeviceIoControl.
#include "devmgr/devmgr.h"

namespace {

// Passes no OVERLAPPED, so the call is synchronous and the buffers may be the caller's locals. The
// returned byte count is dropped: success does not tell how much the driver wrote.
BOOL Control(HANDLE h, DWORD code, const void* in, DWORD in_length, void* out, DWORD out_length) {
  DWORD returned = 0;
  return DeviceIoControl(h, code, const_cast<void*>(in), in_length, out, out_length, &returned, nullptr);
}

struct Escape {
  DWORD function;
  DWORD code;
};
// Maps each function of EscapeCommFunction to a control code that carries no data in either
// direction.
constexpr Escape kEscapes[] = {
    {SETXOFF, IOCTL_SERIAL_SET_XOFF},      {SETXON, IOCTL_SERIAL_SET_XON},
    {SETRTS, IOCTL_SERIAL_SET_RTS},        {CLRRTS, IOCTL_SERIAL_CLR_RTS},
    {SETDTR, IOCTL_SERIAL_SET_DTR},        {CLRDTR, IOCTL_SERIAL_CLR_DTR},
    {SETBREAK, IOCTL_SERIAL_SET_BREAK_ON}, {CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF},
    {SETIR, IOCTL_SERIAL_ENABLE_IR},       {CLRIR, IOCTL_SERIAL_DISABLE_IR},
};

}  // namespace

// A null lpDCB still goes out with the full size; the buffer check lets null through and the
// driver decides. The other calls here that forward a caller's pointer work the same way.
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
  return Control(hFile, IOCTL_SERIAL_SET_DCB, lpDCB, sizeof(DCB), nullptr, 0);
}

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
  return Control(hFile, IOCTL_SERIAL_GET_DCB, nullptr, 0, lpDCB, sizeof(DCB));
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  return Control(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts, sizeof(COMMTIMEOUTS), nullptr, 0);
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  return Control(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts, sizeof(COMMTIMEOUTS));
}

// The mask is sent from the parameter itself, which lives until the synchronous call returns.
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  return Control(hFile, IOCTL_SERIAL_SET_WAIT_MASK, &dwEvtMask, sizeof dwEvtMask, nullptr, 0);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
  return Control(hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

// Calls DeviceIoControl directly to hand on lpOverlapped, which is refused there when not null.
// While the driver waits, the call counts as inside it, so a removal has to wait for it to return.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
  DWORD returned = 0;
  return DeviceIoControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD), &returned,
                         lpOverlapped);
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
  for (const Escape& e : kEscapes) {
    if (e.function == dwFunc) return Control(hFile, e.code, nullptr, 0, nullptr, 0);
  }
  // An unknown function never reaches the driver, and the handle is not looked at, so this error
  // comes even with a bad handle.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// The same request as EscapeCommFunction with SETBREAK.
BOOL SetCommBreak(HANDLE hFile) {
  return Control(hFile, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0);
}

BOOL ClearCommBreak(HANDLE hFile) {
  return Control(hFile, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0);
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
  return Control(hFile, IOCTL_SERIAL_PURGE, &dwFlags, sizeof dwFlags, nullptr, 0);
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
  // Checked before the request: the driver clears the error state it reports.
  if ((lpErrors && IsBadWritePtr(lpErrors, sizeof *lpErrors)) ||
      (lpStat && IsBadWritePtr(lpStat, sizeof *lpStat))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The driver always gets a full local record, so the caller may leave out either pointer or
  // both; with both null the request is still made and its result discarded.
  SERIAL_DEV_STATUS status{};
  // On failure neither of the caller's outputs is written.
  if (!Control(hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status)) return FALSE;
  if (lpErrors) *lpErrors = status.Errors;
  if (lpStat) *lpStat = status.ComStat;
  return TRUE;
}

BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
  return Control(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, sizeof(COMMPROP));
}

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
  return Control(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, lpModemStat, sizeof(DWORD));
}

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  // Filled by position, so the input size must stay first, in step with the structure's fields.
  SERIAL_QUEUE_SIZE sizes{dwInQueue, dwOutQueue};
  return Control(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes, nullptr, 0);
}

// The input is exactly one byte, sent from the parameter.
BOOL TransmitCommChar(HANDLE hFile, char cChar) {
  return Control(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &cChar, sizeof cChar, nullptr, 0);
}
