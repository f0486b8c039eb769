// A stand-in serial driver module for the transport driver's tests: liblynusb_com_fixture.so.
//
// It exports UsbComAttach and UsbComDetach as the serial driver does, records every call, can
// refuse a port, and on detach closes the transport side of the port (ComClose) as the real
// serial driver does. Tests point "Dll" of the client key at kModuleFile and link the target
// `lynusb_com_fixture`; the transport driver's LoadLibraryW of the same file then yields this
// very instance, so the records and the UsbFps handed over are visible to the test.
//
// Every function here is thread-safe. Hooks run on the thread that calls the module (a bus
// thread), without any lock of this module held.
#pragma once

#include <functional>
#include <vector>

#include "platform.h"
#include "transport.h"

namespace comfixture {

inline constexpr const char16_t* kModuleFile = u"liblynusb_com_fixture.so";

struct Config {
  bool refuse = false;          // UsbComAttach returns 0
  bool close_on_detach = true;  // UsbComDetach calls ComClose for its port
  BOOL detach_result = TRUE;    // what UsbComDetach returns
  // Run inside UsbComAttach (before it returns) and UsbComDetach (before ComClose).
  std::function<void(UsbFps* device, DWORD port)> on_attach;
  std::function<void(UsbFps* device, DWORD port)> on_detach;
};

// Replaces the configuration and forgets every record. Call it while no attach is running.
void Configure(const Config& config);

struct AttachCall {
  UsbFps* device = nullptr;
  DWORD port = 0;
  DWORD product = 0;
  DWORD thread_id = 0;
  DWORD_PTR handle = 0;  // what UsbComAttach returned
  ULONGLONG at_ms = 0;   // platform clock on entry
};
struct DetachCall {
  DWORD_PTR handle = 0;
  UsbFps* device = nullptr;  // the device the handle was attached for (nullptr: unknown handle)
  DWORD port = 0;
  DWORD thread_id = 0;
};

std::vector<AttachCall> Attaches();
std::vector<DetachCall> Detaches();
// Bounded waits (platform ms): true when that many calls have been recorded in time.
bool WaitAttaches(size_t count, DWORD timeout_ms);
bool WaitDetaches(size_t count, DWORD timeout_ms);

}  // namespace comfixture
