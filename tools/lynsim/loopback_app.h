// The small application lynsim runs on the simulated device: it is written only against the
// platform's serial API, as a program for the device would be, and talks to a port whose line
// ends in a loopback plug.
#pragma once

#include "platform.h"

namespace lynsim {

// What the application saw, for the scenario to judge.
struct LoopbackReport {
  bool ok = false;   // the text came back unchanged
  DWORD events = 0;  // comm events reported while the text went round
  DWORD modem = 0;   // modem lines after the echo and their first report (MS_ bits)
  DWORD errors = 0;  // line errors reported by ClearCommError
};

// Opens `port`, sets 115200 8N1 with RTS/CTS handshake, writes `text` and reads it back, shows
// the comm events and modem lines it saw and closes the port. Every line it prints starts with
// "app: ".
LoopbackReport RunLoopbackApp(LPCWSTR port, const char* text);

}  // namespace lynsim
