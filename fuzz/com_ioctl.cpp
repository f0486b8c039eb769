// Control requests from an application: DeviceIoControl on an open port, through the device
// manager into COM_IOControl, with any code, buffers of any length and pointers left out.
//
// Input: a sequence of requests, each [selector][in length: 2 bytes][out length: 2 bytes]
// [flags] and then as many input bytes as the in length says (what is missing is zero).
// A selector below 0xF0 picks one of the codes the driver knows or a neighbour of one; from
// 0xF0 up the next 4 bytes are the code itself. Flags: bit 0 no input buffer, bit 1 no output
// buffer, bit 2 no returned-size pointer. Buffers are heap blocks of exactly their length, so
// any access past one is caught.
//
// Each input opens the port, runs its requests and closes the port again; the port's settings
// that outlive a close are put back before the next one, and the platform's counters must be
// where they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lyncom.h"
#include "stack.h"

namespace {

constexpr DWORD kMaxLength = 2048;
constexpr const char16_t* kActiveKey = u"Drivers\\Active\\01";

constexpr DWORD kKnownCodes[] = {
    IOCTL_SERIAL_SET_BREAK_ON,   IOCTL_SERIAL_SET_BREAK_OFF,     IOCTL_SERIAL_SET_DTR,
    IOCTL_SERIAL_CLR_DTR,        IOCTL_SERIAL_SET_RTS,           IOCTL_SERIAL_CLR_RTS,
    IOCTL_SERIAL_GET_WAIT_MASK,  IOCTL_SERIAL_SET_WAIT_MASK,     IOCTL_SERIAL_WAIT_ON_MASK,
    IOCTL_SERIAL_GET_COMMSTATUS, IOCTL_SERIAL_GET_MODEMSTATUS,   IOCTL_SERIAL_GET_PROPERTIES,
    IOCTL_SERIAL_SET_TIMEOUTS,   IOCTL_SERIAL_GET_TIMEOUTS,      IOCTL_SERIAL_PURGE,
    IOCTL_SERIAL_SET_QUEUE_SIZE, IOCTL_SERIAL_IMMEDIATE_CHAR,    IOCTL_SERIAL_GET_DCB,
    IOCTL_SERIAL_SET_DCB,        lynex::IOCTL_LYN_SET_INTERFACE,
};
constexpr size_t kKnownCount = sizeof(kKnownCodes) / sizeof(kKnownCodes[0]);

struct State {
  host::usb::DeviceId adapter = 0;
  ComDeviceContext* context = nullptr;
  DCB dcb = {};  // what the port's DCB was before the first input
  DWORD breakState = 0;
  host::Counters counters;
};
State g_state;

ComDeviceContext* ContextOfActiveKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kActiveKey, 0, 0, &key) != ERROR_SUCCESS) return nullptr;
  DWORD_PTR info = 0;
  DWORD cb = sizeof(info);
  DWORD type = 0;
  LONG rc =
      RegQueryValueExW(key, lynex::kValueClientInfo, nullptr, &type, reinterpret_cast<BYTE*>(&info), &cb);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? reinterpret_cast<ComDeviceContext*>(info) : nullptr;
}

// A DCB field that no open resets, the break state and the interface the private request
// stored go back to what they were.
void RestorePort() {
  EnterCriticalSection(&g_state.context->csConfig);
  g_state.context->Dcb = g_state.dcb;
  g_state.context->dwBreak = g_state.breakState;
  LeaveCriticalSection(&g_state.context->csConfig);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kActiveKey, 0, 0, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, lynex::kValueInterface);
    RegCloseKey(key);
  }
}

DWORD PickCode(const uint8_t*& at, const uint8_t* end) {
  BYTE selector = *at++;
  if (selector >= 0xF0) {
    DWORD code = 0;
    size_t n = end - at < 4 ? end - at : 4;
    std::memcpy(&code, at, n);
    at += n;
    return code;
  }
  // Neighbours share the device type and method of a known code.
  DWORD code = kKnownCodes[selector % kKnownCount];
  switch (selector / kKnownCount % 4) {
    case 1: return code + 4;
    case 2: return code - 4;
    default: return code;
  }
}

// The comm-event wait on a quiet port blocks until something ends it: a new mask, as an
// application's other thread would set. Any other request returns by itself.
BOOL Call(HANDLE port, DWORD code, BYTE* in, DWORD inLen, BYTE* out, DWORD outLen, DWORD* returned) {
  std::thread ender;
  if (code == IOCTL_SERIAL_WAIT_ON_MASK && out && returned && outLen >= sizeof(DWORD) &&
      lynfuzz::CommWaitWouldBlock(g_state.context->pUsbFps, g_state.context->bPortIndex)) {
    HANDLE commEvent = lynfuzz::CommEventOf(g_state.context->pUsbFps, g_state.context->bPortIndex);
    ender = std::thread([port, commEvent] {
      if (!host::WaitForWaiters(commEvent, 1, lynfuzz::kBound))
        lynfuzz::Fail("the comm-event wait did not begin");
      DWORD none = 0;
      DWORD size = 0;
      DeviceIoControl(port, IOCTL_SERIAL_SET_WAIT_MASK, &none, sizeof(none), nullptr, 0, &size, nullptr);
    });
  }
  BOOL ok = DeviceIoControl(port, code, in, inLen, out, outLen, returned, nullptr);
  if (ender.joinable()) ender.join();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lynfuzz::BootStack();
  g_state.adapter = lynfuzz::PlugQuietAdapter();
  g_state.context = ContextOfActiveKey();
  if (!g_state.context) lynfuzz::Fail("the port's active key has no context");
  EnterCriticalSection(&g_state.context->csConfig);
  g_state.dcb = g_state.context->Dcb;
  g_state.breakState = g_state.context->dwBreak;
  LeaveCriticalSection(&g_state.context->csConfig);
  lynfuzz::WaitReadsPending(g_state.adapter);
  host::ClearDebugMessages();
  host::usb::ClearTrace(g_state.adapter);
  g_state.counters = host::GetCounters();
  return 0;
}

// The adapter's answer to a device command may come after the command's time-out on a loaded
// machine: the open then fails, or a close leaves the transport's port open (as it should). A
// few more tries put the port where an input expects it.
constexpr int kTries = 5;

HANDLE OpenPort() {
  for (int i = 0; i < kTries; ++i) {
    HANDLE port = CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port != INVALID_HANDLE_VALUE) return port;
  }
  lynfuzz::Fail("COM1: does not open");
}

void ClosePort(HANDLE port) {
  CloseHandle(port);
  for (int i = 0;
       i < kTries && lynfuzz::TransportPortOpen(g_state.context->pUsbFps, g_state.context->bPortIndex); ++i) {
    CloseHandle(OpenPort());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const host::Counters before = host::GetCounters();
  HANDLE port = OpenPort();
  const uint8_t* at = data;
  const uint8_t* end = data + size;
  while (end - at >= 6) {
    DWORD code = PickCode(at, end);
    if (end - at < 5) break;
    DWORD inLen = (at[0] | at[1] << 8) % (kMaxLength + 1);
    DWORD outLen = (at[2] | at[3] << 8) % (kMaxLength + 1);
    BYTE flags = at[4];
    at += 5;
    std::vector<BYTE> input(inLen);
    size_t n = static_cast<size_t>(end - at) < inLen ? end - at : inLen;
    if (n) std::memcpy(input.data(), at, n);
    at += n;
    // Exact heap blocks (a zero-length one too), so that ASan sees every access past the end.
    BYTE* in = (flags & 1) ? nullptr : static_cast<BYTE*>(std::malloc(inLen ? inLen : 1));
    if (in && inLen) std::memcpy(in, input.data(), inLen);
    BYTE* out = (flags & 2) ? nullptr : static_cast<BYTE*>(std::malloc(outLen ? outLen : 1));
    if (out) std::memset(out, 0xA5, outLen ? outLen : 1);
    DWORD returned = 0xA5A5A5A5;
    Call(port, code, in, in ? inLen : 0, out, out ? outLen : 0, (flags & 4) ? nullptr : &returned);
    if (out && returned != 0xA5A5A5A5 && returned > outLen)
      lynfuzz::Fail("a request returned more than its buffer");
    std::free(in);
    std::free(out);
  }
  ClosePort(port);
  RestorePort();
  host::ClearDebugMessages();
  host::usb::ClearTrace(g_state.adapter);
  if (!(host::GetCounters() == g_state.counters)) {
    lynfuzz::Fail("the platform's counters moved: " + host::ToString(host::GetCounters()) + " against " +
                  host::ToString(g_state.counters) + "; before this input: " + host::ToString(before));
  }
  return 0;
}
