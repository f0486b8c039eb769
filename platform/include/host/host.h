// Host-side controls of the platform layer, for tests and tools. Deliverables never include
// this header.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace host {

// A fresh platform for the next test: empty registry, cleared debug capture, fault injections
// off, clock speed 1.0, debug echo off, named events forgotten, the bus emptied (every device
// unplugged and its removal waited for, client registrations dropped; a removal that hangs
// ends the process, see host/usb.h). Objects still alive are not destroyed; tests check the
// counters instead.
void Reset();

// ---- clock -------------------------------------------------------------------------------
// Platform milliseconds pass `factor` times faster than real time (1.0 = real time). Sleep,
// GetTickCount, every timed wait and the simulated line's pacing follow it.
void SetClockSpeed(double factor);
double ClockSpeed();
// Platform milliseconds since the layer started (GetTickCount without the 32-bit wrap).
ULONGLONG Now();

// Waits (platform ms) until at least `count` threads are blocked waiting on the kernel object
// (an event or a thread handle); true when they were. Lets a test line a waiter up before it
// signals, instead of racing it.
bool WaitForWaiters(HANDLE object, size_t count, DWORD timeout_ms);

// ---- live resources and fault injection ---------------------------------------------------
struct Counters {
  long handles = 0;            // open kernel handles (events and threads)
  long threads = 0;            // threads created with CreateThread that have not returned
  long critical_sections = 0;  // initialised and not deleted
  long allocations = 0;        // LocalAlloc blocks not freed
  long registry_keys = 0;      // open registry key handles
  long modules = 0;            // loaded modules (distinct, reference count > 0)
  long usb_devices = 0;        // devices on the USB bus (plugged, removal not finished)
  long usb_pipes = 0;          // pipes opened and not closed (ClosePipe)
  long usb_transfers = 0;      // transfers issued and not released (CloseTransfer), finished or not
  long usb_notifications = 0;  // notification routines registered for devices on the bus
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
// hex(2): values, "-" deletions, line continuations). Files are UTF-8 (a UTF-16LE file with
// its byte-order mark is read too).
bool ImportRegText(std::string_view text, std::string* error = nullptr);
bool ImportRegFile(const std::string& path, std::string* error = nullptr);
// Exports the keys below HKEY_LOCAL_MACHINE\root (the whole tree for an empty root).
std::string ExportRegText(std::u16string_view root = u"");
bool ExportRegFile(const std::string& path, std::u16string_view root = u"");
void ClearRegistry();

}  // namespace host
