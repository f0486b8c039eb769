// What the parts of the device manager share: the device records, the device list and the
// gate that counts stream calls inside a driver.
//
// Threading. Every entry point runs on its caller's thread. Driver code (<Prefix>_Init ...
// _IOControl) is always called with no device-manager lock held, so a driver may block, call
// back into the device manager or be removed from another thread meanwhile. A device being
// deactivated refuses new calls at once, closes the handles still open on it through
// <Prefix>_Close (which ends the calls waiting in the driver, as a CloseHandle would) and waits on
// Device::left for the calls already in its driver; that wait gives up Device::mu, so nothing of
// ours is held while it waits. A second DeactivateDevice of that device waits on
// Manager::changed until the first one has finished, and returns its outcome.
//
// Lock order: Manager::mu before Device::mu; the kernel's, the registry's and the loader's
// locks are never taken while either is held.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/devmgr.h"
#include "internal/plat.h"
#include "platform.h"

namespace devmgr {

using InitFn = DWORD_PTR (*)(LPCWSTR ActiveKey, LPCVOID BusContext);
using DeinitFn = BOOL (*)(DWORD_PTR DeviceContext);
using OpenFn = DWORD_PTR (*)(DWORD_PTR DeviceContext, DWORD AccessCode, DWORD ShareMode);
using CloseFn = BOOL (*)(DWORD_PTR OpenContext);
using ReadFn = DWORD (*)(DWORD_PTR OpenContext, LPVOID Buffer, DWORD Count);
using WriteFn = DWORD (*)(DWORD_PTR OpenContext, LPCVOID Buffer, DWORD Count);
using IOControlFn = BOOL (*)(DWORD_PTR OpenContext, DWORD Code, PBYTE In, DWORD InLength, PBYTE Out,
                             DWORD OutLength, PDWORD Returned);

// The driver's entry points. The power entry points must exist, but this host has no power
// management that would call them.
struct EntryPoints {
  InitFn init = nullptr;
  DeinitFn deinit = nullptr;
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  ReadFn read = nullptr;
  WriteFn write = nullptr;
  IOControlFn io_control = nullptr;
  FARPROC power_up = nullptr;
  FARPROC power_down = nullptr;
};

enum class State {
  kActivating,  // <Prefix>_Init may still be running: not listed, not openable
  kActive,
  kRemoving,  // DeactivateDevice has begun: not openable, not enumerated
};

// An open handle's <Prefix>_Close, owed to the driver until CloseHandle or the device's
// deactivation takes it; whichever comes first makes the call, the other does nothing.
struct OwedClose {
  explicit OwedClose(DWORD_PTR open) : context(open) {}
  const DWORD_PTR context;  // what <Prefix>_Open returned
  bool owed = true;         // guarded by the device's Device::mu
};

struct Device {
  // Set while the device is kActivating and constant once it is kActive:
  HANDLE handle = nullptr;
  std::u16string device_key;
  std::u16string prefix;
  DWORD index = 0;   // the number in both names
  DWORD number = 0;  // the active key's number
  std::u16string active_key;
  std::u16string legacy_name;  // empty when the device has none
  std::u16string device_name;  // "$device\" prefix index
  DWORD_PTR client_info = 0;
  int cpu = -1;  // the CPU its activating thread was placed on (host/placement.h); -1: none
  HMODULE module = nullptr;
  EntryPoints entry;
  DWORD_PTR context = 0;

  State state = State::kActivating;  // guarded by Manager::mu

  std::mutex mu;  // guards removed, inside, opens, OwedClose::owed; after Manager::mu, not around driver code
  std::condition_variable left;                   // a call left the driver while removed was set
  bool removed = false;                           // calls are refused from here on
  long inside = 0;                                // stream calls now in the driver
  std::vector<std::shared_ptr<OwedClose>> opens;  // guarded by mu: handles whose close is owed

  bool gone = false;     // guarded by Manager::mu: unlisted, its deactivation has finished
  BOOL outcome = FALSE;  // guarded by Manager::mu: what that deactivation returned (once gone)
};

struct Manager {
  std::mutex mu;  // guards devices, each Device's state/gone/outcome and the fields below; outermost
  std::condition_variable changed;               // a device became active, began or finished its removal
  std::vector<std::shared_ptr<Device>> devices;  // every device not yet gone, in activation order
  std::uintptr_t next_handle = 0x0DE00002;       // never a multiple of 4, unlike kernel handles
  bool withhold_names = false;
  host::devmgr::DeactivationHook hook;  // guarded by mu; a copy runs with no lock held
};
Manager& M();

// Counts a stream call as inside the driver for as long as it lives. A call on a removed
// device is refused with ERROR_DEVICE_NOT_CONNECTED (and `*closed`, when given and set, refuses
// it with ERROR_INVALID_HANDLE); the last error is set and entered() is false then.
class Call {
 public:
  Call(Device& d, const bool* closed = nullptr);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  bool entered() const { return entered_; }

 private:
  Device& d_;
  bool entered_ = false;
};

// Records a handle's owed close; false (nothing recorded) once the device's removal has begun,
// for the caller to close the open context itself. Called while the open counts as inside.
bool AddOpen(Device& d, const std::shared_ptr<OwedClose>& open);
// Takes the owed close of one handle (false when the deactivation took it first) and counts the
// close as a call inside the driver, ended by LeaveDriver.
bool TakeClose(Device& d, OwedClose& open);
void LeaveDriver(Device& d);
// Takes every close still owed on the device, for its deactivation.
std::vector<std::shared_ptr<OwedClose>> TakeAllCloses(Device& d);

// Whether `name` is the legacy name ("COM3:") or the device path ("$device\COM3",
// "$device/COM3") of a device with these names, compared without regard to case.
bool Names(std::u16string_view legacy_name, std::u16string_view device_name, std::u16string_view name);

// The active device with this legacy name ("COM3:") or device path ("$device\COM3",
// "$device/COM3"), compared without regard to case; null when none. Takes Manager::mu.
std::shared_ptr<Device> FindActive(std::u16string_view name);

// Copies a caller's zero-terminated string of at most max_chars characters without ever
// faulting on it.
enum class Copied { kOk, kUnreadable, kTooLong };
Copied CopyCallerString(LPCWSTR s, size_t max_chars, std::u16string* out);

bool EqualNoCase(std::u16string_view a, std::u16string_view b);

inline constexpr std::u16string_view kNamespace = u"$device\\";

}  // namespace devmgr
