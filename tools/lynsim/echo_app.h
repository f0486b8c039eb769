// The echo application: on the simulated device, written only against the serial API, it
// writes back to the line everything it reads from it, in order and in full, until a call
// fails (the port is closed or the adapter unplugged). With a program on a pty at the far end
// of the line, what that program sends comes back to it through the whole stack.
#pragma once

#include "platform.h"

namespace lynsim {

struct EchoReport {
  bool opened = false;
  ULONGLONG bytes = 0;  // read and written back
  DWORD error = 0;      // the last error of the call that ended it
};

// Opens `port`, sets `baud` 8N1 with RTS/CTS handshake and DTR on, and echoes until a call
// fails. Its lines start with "app: " unless `quiet`.
EchoReport RunEchoApp(LPCWSTR port, DWORD baud, bool quiet = false);

}  // namespace lynsim
