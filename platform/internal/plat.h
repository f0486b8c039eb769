// What the parts of the host layer share among themselves (kernel, registry, bus, device
// manager, window system). Not part of the platform API; deliverables never see it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "host/host.h"
#include "platform.h"

namespace plat {

// Live-resource counters behind host::GetCounters(); each part counts its own objects.
struct LiveCounters {
  std::atomic<long> handles{0};
  std::atomic<long> threads{0};
  std::atomic<long> critical_sections{0};
  std::atomic<long> allocations{0};
  std::atomic<long> registry_keys{0};
  std::atomic<long> modules{0};
  // Set by the USB bus from its tables (under its lock).
  std::atomic<long> usb_devices{0};
  std::atomic<long> usb_pipes{0};
  std::atomic<long> usb_transfers{0};
  std::atomic<long> usb_notifications{0};
  // Device manager:
  std::atomic<long> stream_handles{0};
  std::atomic<long> active_devices{0};
};
LiveCounters& Live();

// The clock's conversion and bounded wait are the host controls' own (host/host.h).
using host::RealDuration;
using host::WaitFor;

// Where a platform call came from: the caller's file, line and function as the host build's
// call-site macros pass them (host/host_build.h), or only the return address of a call that
// came without them (through a pointer to the function).
struct CallSite {
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;
  const void* return_address = nullptr;
};

// A fatal host error: the caller misused the platform in a way that is undefined on the device
// (a critical section used after its delete, say), where a quiet pass would hide the driver's
// fault until it turned into a hang or a corrupted heap. Prints
//   "platform: fatal: <file>:<line> in <function>: <call>(<object>): <what>"
// and a stack trace to stderr, then aborts.
[[noreturn]] void Fatal(const CallSite& where, std::string_view call, const void* object,
                        std::string_view what);
// The same, with the place given as text (for faults found away from the offending call).
[[noreturn]] void Fatal(std::string_view where, std::string_view call, const void* object,
                        std::string_view what);
// "<module>(<symbol>+0x<offset>)" for a code address, for messages about routines.
std::string DescribeCode(const void* address);

// Held over every dlopen and dlclose of the platform (the module loader's and the program
// loader's), which race detectors cannot see ordered otherwise.
std::recursive_mutex& DynamicLoaderLock();

// The file of the program whose instance handle is `module` (NULL: the program of the calling
// thread), for GetModuleFileNameW; false when it is no program's. The window system's program
// loader answers it.
bool ProgramFileName(HMODULE module, std::string* path);

// host::Reset() runs these in ascending order, then resets the kernel itself. The bus (10)
// goes first so that removals run against a working registry and kernel; the device manager
// (15), the window system (17) and the registry (20) follow.
void AddResetHook(int order, void (*hook)());

}  // namespace plat
