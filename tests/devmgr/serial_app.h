// A small application written only against the platform's serial API, as it would be written
// for the device: it opens a port, configures it, writes a message, waits for it to come back,
// checks the receive queue and reads it. It includes nothing but the platform headers.
#pragma once

#include "platform.h"

namespace serialapp {

// The step that failed (its last error is left as the failing call set it), or kDone.
enum Step : DWORD {
  kDone = 0,
  kOpen,
  kSetState,
  kSetTimeouts,
  kWrite,
  kWaitEvent,
  kClearError,
  kRead,
  kClose
};

// Expects the port to loop its output back to its input.
Step RunLoopback(LPCWSTR port);

// The message the application sends, without a terminator.
extern const char kMessage[];
extern const DWORD kMessageLength;

}  // namespace serialapp
