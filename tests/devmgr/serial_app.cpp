/*
 * Runs one loopback exchange on a serial port and reports the first step that fails. The steps
 * form a single else-if chain, so a failure skips the rest and falls through to the shared close.
 * Success needs the whole message back in one read.
 */
#include "serial_app.h"

#include <cstring>

namespace serialapp {

const char kMessage[] = "Hello, serial port";
// The terminator is not sent: sizeof gives 19, so the length is 18.
const DWORD kMessageLength = sizeof kMessage - 1;

Step RunLoopback(LPCWSTR port) {
  HANDLE h = CreateFileW(port, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return kOpen;

  Step failed = kDone;
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = CBR_115200;
  dcb.fBinary = TRUE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  // These read timeouts make ReadFile return at once with whatever is queued, so the wait and the
  // queue check must come before it.
  COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 1000};
  DWORD count = 0;
  DWORD events = 0;
  DWORD errors = 0;
  COMSTAT stat;
  char reply[64];
  if (!SetCommState(h, &dcb)) {
    failed = kSetState;
  } else if (!SetCommTimeouts(h, &timeouts)) {
    failed = kSetTimeouts;
  } else if (!WriteFile(h, kMessage, kMessageLength, &count, NULL) || count != kMessageLength) {
    failed = kWrite;
  } else if (!WaitCommEvent(h, &events, NULL) || !(events & EV_RXCHAR)) {
    failed = kWaitEvent;
  } else if (!ClearCommError(h, &errors, &stat) || errors != 0 || stat.cbInQue != kMessageLength) {
    failed = kClearError;
  } else if (!ReadFile(h, reply, sizeof reply, &count, NULL) || count != kMessageLength ||
             std::memcmp(reply, kMessage, kMessageLength) != 0) {
    failed = kRead;
  }
  // Closed on every path, keeping the failing call's last error.
  const DWORD error = GetLastError();
  if (!CloseHandle(h) && failed == kDone) return kClose;
  SetLastError(error);
  return failed;
}

}  // namespace serialapp
