// The serial driver's calls into the platform and into the transport driver, seen on their way.
//
// This test program defines the functions listed in Api itself and exports them. When the
// platform loads liblyncom.so, the module's references bind to the program's definitions first
// (the program leads the symbol search), and each definition forwards to the real function. While
// a test has armed the interception, calls made from inside liblyncom.so are also counted, can be
// made to fail the way the platform fails them, and can run a hook of the test first; calls from
// anywhere else always go straight through. This reaches the points the platform's own fault
// injection cannot single out: "the second event the serial driver creates", "the moment a
// caller is about to enter a lock".
#pragma once

#include <functional>
#include <vector>

#include "platform.h"

namespace lyncomtest::intercept {

enum class Api : int {
  kLocalAlloc,
  kCreateEvent,
  kCreateThread,
  kRegOpenKey,     // RegOpenKeyExW
  kRegQueryValue,  // RegQueryValueExW
  kRegSetValue,    // RegSetValueExW
  kEnterSection,   // EnterCriticalSection
  kReadUsb,        // the transport's receive ring
  kWriteUsb,       // the transport's bulk-out write (WriteUsb, WriteUsbWithin)
  kVendor,         // LynUsb_Vender: device commands, the host-receive request among them
  kCount
};

// Starts looking at the serial driver's calls: counters from 0, no failures, no hooks. A test
// that needs to look inside the transport driver instead names its module.
void Arm(const char* module = "liblyncom.so");
// Back to plain forwarding (also forgets failures and hooks; the counters stay readable).
void Disarm();

// Calls of the driver since Arm.
unsigned Calls(Api api);

// The driver's call with this number (1 = the first since Arm) fails: LocalAlloc, CreateEventW
// and CreateThread return NULL with the platform's last error for an exhausted resource,
// RegOpenKeyExW answers ERROR_FILE_NOT_FOUND. Other kinds cannot be failed.
void FailCall(Api api, unsigned number);

struct CallInfo {
  unsigned number = 0;           // 1-based, since Arm
  const void* object = nullptr;  // kEnterSection: the critical section
  const WCHAR* text = nullptr;   // kRegOpenKey: the sub-key; kRegQueryValue, kRegSetValue: the value name
  DWORD length = 0;              // kReadUsb / kWriteUsb: the length asked for
  BYTE request = 0, value = 0;   // kVendor
};
// Runs on the calling thread before each of the driver's calls of that kind, with no lock of
// this layer held (it may block). One hook per kind; an empty function removes it.
void OnCall(Api api, std::function<void(const CallInfo&)> hook);

// Bytes the driver took out of the transport's receive ring since Arm (kept or thrown away).
unsigned long long BytesRead();

// The device commands the driver asked the transport for since Arm, in order.
struct VendorCall {
  BYTE request = 0;
  BYTE value = 0;
  BYTE index = 0;
  BYTE length = 0;
  BOOL result = FALSE;
};
std::vector<VendorCall> VendorCalls();

}  // namespace lyncomtest::intercept
