/*
 * Reads the port's current DCB, changes the speed, framing, handshake and DTR fields in it and
 * writes it back, so whatever else was reported stays as it was.
 */
#include "app_line.h"

namespace lynsim {

bool SetHandshakeLine(HANDLE port, DWORD baud, const char** failed) {
  DCB dcb;
  if (!GetCommState(port, &dcb)) {
    *failed = "GetCommState";
    return false;
  }
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  if (!SetCommState(port, &dcb)) {
    *failed = "SetCommState";
    return false;
  }
  return true;
}

}  // namespace lynsim
