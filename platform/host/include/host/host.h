// Host-side controls of the platform layer, for tests and tools. Deliverables never include
// this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// The longest key name the registry takes (pl/registry.h), in characters.
#define MAX_KEY_NAME_CCH 255
// The entry point a program module exports (pl/ui.h), as the program loader calls it.
using WINMAIN_PROC = int (*)(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

namespace host {

// A fresh platform for the next test: empty registry, cleared debug capture, fault injections
// off, clock speed 1.0, the tick count following Now() again, debug echo off, named events
// forgotten, the bus emptied (every device unplugged and its removal waited for, client
// registrations dropped; a removal that hangs ends the process, see Unplug in
// host/usb_device.h). Objects still alive are not destroyed; tests check the counters instead.
void Reset();

// ---- clock -------------------------------------------------------------------------------
// Platform milliseconds pass `factor` times faster than real time (1.0 = real time). Sleep,
// GetTickCount, every timed wait and the simulated line's pacing follow it.
void SetClockSpeed(double factor);
double ClockSpeed();
// Platform milliseconds since the layer started: never wraps, never jumps. GetTickCount is its
// low 32 bits, moved by SetTickCount.
ULONGLONG Now();
// The same clock in platform nanoseconds, for models that keep time finer than a millisecond
// (the adapters' 1 ms USB frames).
std::int64_t NowNs();
// From now on GetTickCount counts on from `ticks` (and wraps from 0xFFFFFFFF to 0, as the
// platform's 32-bit counter does), so that a test can run a driver's time-out arithmetic
// across the wrap. Now(), Sleep and every timed wait are unaffected.
void SetTickCount(DWORD ticks);

// The real time that `platform_ms` platform milliseconds take at the current clock speed,
// rounded up so that a wait never ends early; INFINITE gives nanoseconds::max().
std::chrono::nanoseconds RealDuration(DWORD platform_ms);
// Waits on a standard condition variable for at most `platform_ms` platform milliseconds
// (INFINITE: without limit) until pred holds; returns pred's last value. For state that a test
// double or a tool keeps under a std::mutex of its own.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD platform_ms, Pred pred) {
  if (platform_ms == INFINITE) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, RealDuration(platform_ms), pred);
}

// Waits (platform ms) until at least `count` threads are blocked waiting on the kernel object
// (an event or a thread handle); true when they were. Lets a test line a waiter up before it
// signals, instead of racing it.
bool WaitForWaiters(HANDLE object, size_t count, DWORD timeout_ms);

// ---- live resources and fault injection ---------------------------------------------------
struct Counters {
  long handles = 0;            // open kernel handles (events, threads, open devices, searches)
  long threads = 0;            // threads created with CreateThread that have not returned
  long critical_sections = 0;  // initialised and not deleted
  long allocations = 0;        // LocalAlloc blocks not freed
  long registry_keys = 0;      // open registry key handles
  long modules = 0;            // loaded modules (distinct, reference count > 0)
  long usb_devices = 0;        // devices on the USB bus (plugged, removal not finished)
  long usb_pipes = 0;          // pipes opened and not closed (ClosePipe)
  long usb_transfers = 0;      // transfers issued and not released (CloseTransfer), finished or not
  long usb_notifications = 0;  // notification routines registered for devices on the bus
  // Device manager:
  long stream_handles = 0;  // handles from CreateFileW not yet closed
  long active_devices = 0;  // devices from ActivateDevice not yet deactivated
};
Counters GetCounters();
bool operator==(const Counters& a, const Counters& b);
std::string ToString(const Counters& c);

// The next n calls of each kind fail as the platform reports it (NULL, last error
// ERROR_NOT_ENOUGH_MEMORY / ERROR_OUTOFMEMORY); 0 turns the injection off.
void FailNextAllocations(int n);
void FailNextEventCreations(int n);
void FailNextThreadCreations(int n);

// ---- debug output -------------------------------------------------------------------------
std::vector<std::u16string> DebugMessages();
std::vector<std::string> DebugMessagesUtf8();
void ClearDebugMessages();
// Echo each message to stderr as it is printed.
void SetDebugEcho(bool on);
// Waits (platform ms) until pred holds for the capture; true when it did. pred runs with the
// capture locked, so it must not print.
bool WaitDebug(const std::function<bool(const std::vector<std::u16string>&)>& pred, DWORD timeout_ms);
// Waits until a message equal to text has been captured.
bool WaitDebugMessage(std::u16string_view text, DWORD timeout_ms);

// ---- modules ------------------------------------------------------------------------------
// Where LoadLibraryW looks for a module by file name. Default: the directory of the built modules.
void SetModuleDirectory(const std::string& dir);
std::string ModuleDirectory();
// Reference count of a loaded module by file name, 0 when not loaded.
int ModuleRefCount(std::u16string_view file_name);

// ---- text ---------------------------------------------------------------------------------
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);

// ---- registry -----------------------------------------------------------------------------
// The standard .reg text format ("REGEDIT4" or "Windows Registry Editor Version 5.00"
// header, [HKEY_LOCAL_MACHINE\...] sections, "name"="text", dword:, hex:, hex(7): and
// hex(2): values, "-" deletions, hex data continued on the next line after a '\').
//
// Import is all or nothing: the whole text is decoded and parsed before anything changes,
// and a refusal says "line N: why". A "REGEDIT4" file is Windows-1252 text, as regedit writes
// it; a version 5 file is UTF-8 (a byte-order mark allowed) or UTF-16 with its byte-order
// mark. Refused besides malformed lines: invalid UTF-8, an unpaired surrogate, a NUL
// character anywhere, a key path deeper than 512 levels, hex data ending in ',', a text that
// ends while a line is to go on. A '\' at the end of a line inside a quoted string is part of
// the string (which then lacks its closing quote), never a continuation.
bool ImportRegText(std::string_view text, std::string* error = nullptr);
// A file is read only when it is a regular file of at most kMaxRegFileBytes (a device, a
// pipe or a folder is refused unread); CheckRegFile says whether it is one, with the reason
// ImportRegFile would give when it is not.
inline constexpr size_t kMaxRegFileBytes = size_t{64} << 20;
bool CheckRegFile(const std::string& path, std::string* error);
bool ImportRegFile(const std::string& path, std::string* error = nullptr);
// Exports the keys below HKEY_LOCAL_MACHINE\root (the whole tree for an empty root) as
// version 5 UTF-8 text that imports back to the same keys and values. Names the format cannot
// carry (a line break or an unpaired surrogate in a key or value name; a string value holding
// one is written as hex(1) instead) make the export fail: the text is "" and *error names the
// key or value. ExportRegFile then writes no file.
std::string ExportRegText(std::u16string_view root = u"", std::string* error = nullptr);
bool ExportRegFile(const std::string& path, std::u16string_view root = u"", std::string* error = nullptr);
void ClearRegistry();

}  // namespace host
