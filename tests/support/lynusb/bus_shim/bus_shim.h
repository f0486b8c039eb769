// A client driver module that stands between the bus and the transport driver, for tests:
// liblynusb_bus_shim.so.
//
// Installed in place of liblynusb.so, it registers through lynusb's own USBInstallDriver
// (under lynusb's client ID, with its own file name), so the bus offers it every adapter. Its
// USBDeviceAttach hands each attach on to lynusb's with a function table of its own, which
// forwards every call to the bus's table, counts what the driver asks for per endpoint, and
// can break one step of the attach at the very call, so that each failure path of the attach
// is driven where it happens. Tests link the target `lynusb_bus_shim`; the bus's LoadLibraryW
// of the same file yields this instance.
//
// Every function here is thread-safe. Hooks run on the thread that made the call, without any
// lock of this module held.
#pragma once

#include <cstddef>
#include <functional>

#include "platform.h"

namespace busshim {

inline constexpr const char16_t* kModuleFile = u"liblynusb_bus_shim.so";

// The step of the attach that fails.
enum class Break {
  kNone,
  kDeviceInfo,     // GetDeviceInfo answers NULL
  kFindInterface,  // FindInterface answers NULL
  kOpenBulkOut,    // OpenPipe of the bulk OUT endpoint answers NULL (last error kBrokenError)
  kBulkOutEvent,   // the first event created after the bulk OUT pipe was opened
  kPortEvent,      // the first event created after the interrupt IN pipe (the last one) was opened
  kNotification,   // RegisterNotificationRoutine answers FALSE (last error kBrokenError)
};
inline constexpr DWORD kBrokenError = ERROR_NOT_ENOUGH_MEMORY;

struct Config {
  Break fault = Break::kNone;
  // Runs after GetTransferStatus has answered for a transfer that had not finished then.
  std::function<void(USB_TRANSFER)> after_unfinished_status;
};

// Replaces the configuration and forgets every count. Call it while no attach is running.
void Configure(const Config& config);

// What the driver asked of the bus for one endpoint (0: the default pipe).
struct Counts {
  size_t issued = 0;   // IssueBulkTransfer calls, refused ones included
  size_t refused = 0;  // of those, the ones that gave no transfer
  size_t resets = 0;   // ResetPipe calls on its pipe
  size_t aborts = 0;   // AbortTransfer calls for its transfers
};
Counts CountsFor(BYTE endpoint);

}  // namespace busshim
