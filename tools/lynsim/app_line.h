// What lynsim's applications on the device set on their port, through the serial API only.
#pragma once

#include "platform.h"

namespace lynsim {

// `baud` 8N1, RTS/CTS handshake, DTR on, no XON/XOFF. False when a call fails, with *failed
// naming it ("GetCommState" or "SetCommState") and the last error as it set it.
bool SetHandshakeLine(HANDLE port, DWORD baud, const char** failed);

}  // namespace lynsim
