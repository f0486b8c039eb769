// A fixture stream driver for the device manager's tests: libdevmgr_stream_fixture.so.
//
// It exports the stream entry points under the prefix "COM" (COM_Init ... COM_PowerDown), and
// the same driver under "LYN" for tests of a second prefix. It records every call with its
// arguments and behaves as a small loopback port: bytes written to an open context are read
// back from it. A test can make an entry point fail with a chosen
// last error, refuse COM_Init, answer a control code with chosen bytes, and hold calls inside
// the driver until it releases them.
//
// Tests link the target `devmgr_stream_fixture` and point a device key's "Dll" at kModuleFile;
// the device manager's LoadLibraryW of that file then yields this very instance, so the records
// are visible to the test. Every function here is thread-safe; the module's lock is never held
// while it calls out (registry) or while a call is held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform.h"

namespace streamfixture {

inline constexpr const char16_t* kModuleFile = u"libdevmgr_stream_fixture.so";

enum class Entry { kInit, kDeinit, kOpen, kClose, kRead, kWrite, kIOControl, kPowerUp, kPowerDown, kCount };

// An entry point that fails returns 0 (FALSE, 0xFFFFFFFF for COM_Read and COM_Write) and sets
// `error` as the last error unless it is 0.
struct Failure {
  bool fail = false;
  DWORD error = 0;
};

struct Config {
  Failure failures[static_cast<int>(Entry::kCount)];
  // Calls of this entry point (and, for COM_IOControl, this code unless it is 0) are held
  // inside the driver, once recorded, until Release().
  bool hold = false;
  Entry hold_entry = Entry::kRead;
  DWORD hold_code = 0;
  // COM_IOControl answers a code listed here with these bytes (cut to the output length) and
  // the full size as the returned size. Unlisted codes: WAIT_ON_MASK reports EV_RXCHAR while
  // looped-back bytes wait, GET_COMMSTATUS reports their count as cbInQue, others succeed
  // without output.
  std::map<DWORD, std::vector<BYTE>> answers;
  // Off: calls are neither recorded nor held and COM_IOControl succeeds without output, so a
  // benchmark measures the caller's side alone.
  bool record = true;
};

// Replaces the configuration, releases held calls and forgets every record.
void Configure(const Config& config);
inline void Fail(Config* c, Entry e, DWORD error) {
  c->failures[static_cast<int>(e)] = {true, error};
}
// A configuration that holds calls of `e` (of COM_IOControl: with `code`, any code for 0).
inline Config Holding(Entry e, DWORD code = 0) {
  Config c;
  c.hold = true;
  c.hold_entry = e;
  c.hold_code = code;
  return c;
}

struct Call {
  Entry entry = Entry::kInit;
  std::uint64_t entered = 0;  // order of entry among all calls
  std::uint64_t left = 0;     // order of return (same counter); 0 while still inside
  DWORD thread_id = 0;
  DWORD_PTR context = 0;  // the device context (COM_Init: the one it returned) or the open context
  // COM_Init: its path, and what the active key held then (ClientInfo read as the serial driver
  // reads it: sizeof(DWORD_PTR) bytes).
  std::u16string active_key;
  bool client_info_read = false;
  DWORD client_info_type = 0;
  DWORD_PTR client_info = 0;
  std::u16string name;  // the active key's "Name", empty without one
  // COM_Open
  DWORD access = 0;
  DWORD share = 0;
  // COM_Read (out), COM_Write (in), COM_IOControl
  DWORD code = 0;
  const void* in = nullptr;
  DWORD in_length = 0;
  std::vector<BYTE> in_data;  // the input bytes as the driver saw them
  void* out = nullptr;
  DWORD out_length = 0;
  DWORD* returned = nullptr;
};

std::vector<Call> Calls();
std::vector<Call> CallsOf(Entry e);
// Bounded waits (platform ms): true when that many calls of `e` have entered, or that many
// calls are held, in time.
bool WaitCalls(Entry e, size_t count, DWORD timeout_ms);
bool WaitHeld(size_t count, DWORD timeout_ms);
// Lets every held call return, and every later one pass, until the next Configure.
void Release();
// Calls that gave up waiting for Release() (after 10 s): a test that forgot to release.
int HoldTimeouts();
// Device contexts from COM_Init not yet given to COM_Deinit.
size_t LiveDevices();

}  // namespace streamfixture
