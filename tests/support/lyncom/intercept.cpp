#include "intercept.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "transport.h"

namespace lyncomtest::intercept {
namespace {

constexpr int kApis = static_cast<int>(Api::kCount);
std::atomic<bool> g_armed{false};
std::atomic<const char*> g_module{"liblyncom.so"};  // the module whose calls are looked at
std::array<std::atomic<unsigned>, kApis> g_calls{};
std::array<std::atomic<unsigned>, kApis> g_fail_at{};  // 0: none
std::atomic<unsigned long long> g_bytes_read{0};

std::mutex g_mu;  // guards g_hooks and g_vendor; never held while a hook or a real call runs
std::array<std::function<void(const CallInfo&)>, kApis> g_hooks;
std::vector<VendorCall> g_vendor;

// True when the code at `ret` belongs to the module looked at. The module is loaded and
// released by the platform during a test, so its place is looked up at each call.
bool FromDriver(const void* ret) {
  Dl_info info;
  if (!dladdr(ret, &info) || !info.dli_fname) return false;
  const char* module = g_module.load();
  const size_t n = std::strlen(info.dli_fname);
  const size_t k = std::strlen(module);
  return n >= k && std::strcmp(info.dli_fname + n - k, module) == 0 &&
         (n == k || info.dli_fname[n - k - 1] == '/');
}

// The definition the program's own one stands in front of.
template <class F>
F Real(const char* symbol) {
  void* p = dlsym(RTLD_NEXT, symbol);
  if (!p) {
    std::fprintf(stderr, "intercept: no definition of %s behind the test program's\n", symbol);
    std::abort();
  }
  return reinterpret_cast<F>(p);
}

// Counts a driver call and runs its hook; true when this call is the one to fail.
bool Seen(Api api, CallInfo info) {
  const int i = static_cast<int>(api);
  info.number = g_calls[i].fetch_add(1) + 1;
  std::function<void(const CallInfo&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    hook = g_hooks[i];
  }
  if (hook) hook(info);
  return g_fail_at[i].load() == info.number;
}

bool Watching(const void* ret) {
  return g_armed.load(std::memory_order_relaxed) && FromDriver(ret);
}

}  // namespace

void Arm(const char* module) {
  g_module.store(module);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto& h : g_hooks) h = nullptr;
    g_vendor.clear();
  }
  for (auto& c : g_calls) c.store(0);
  for (auto& f : g_fail_at) f.store(0);
  g_bytes_read.store(0);
  g_armed.store(true);
}

void Disarm() {
  g_armed.store(false);
  for (auto& f : g_fail_at) f.store(0);
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& h : g_hooks) h = nullptr;
}

unsigned Calls(Api api) {
  return g_calls[static_cast<int>(api)].load();
}

void FailCall(Api api, unsigned number) {
  g_fail_at[static_cast<int>(api)].store(number);
}

void OnCall(Api api, std::function<void(const CallInfo&)> hook) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_hooks[static_cast<int>(api)] = std::move(hook);
}

unsigned long long BytesRead() {
  return g_bytes_read.load();
}

std::vector<VendorCall> VendorCalls() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_vendor;
}

}  // namespace lyncomtest::intercept

// ---- the definitions the serial driver binds to -------------------------------------------
// Declared by the platform's headers (C names), so the driver binds to these before the platform's.

using lyncomtest::intercept::Api;
using lyncomtest::intercept::CallInfo;
namespace ic = lyncomtest::intercept;

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  static const auto real = ic::Real<HLOCAL (*)(UINT, SIZE_T)>("LocalAlloc");
  if (ic::Watching(__builtin_return_address(0)) && ic::Seen(Api::kLocalAlloc, {})) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return real(uFlags, uBytes);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
  static const auto real = ic::Real<HANDLE (*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR)>("CreateEventW");
  if (ic::Watching(__builtin_return_address(0)) && ic::Seen(Api::kCreateEvent, {})) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  return real(lpEventAttributes, bManualReset, bInitialState, lpName);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, DWORD dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId) {
  static const auto real =
      ic::Real<HANDLE (*)(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD)>(
          "CreateThread");
  if (ic::Watching(__builtin_return_address(0)) && ic::Seen(Api::kCreateThread, {})) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  return real(lpThreadAttributes, dwStackSize, lpStartAddress, lpParameter, dwCreationFlags, lpThreadId);
}

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, DWORD samDesired, PHKEY phkResult) {
  static const auto real = ic::Real<LONG (*)(HKEY, LPCWSTR, DWORD, DWORD, PHKEY)>("RegOpenKeyExW");
  if (ic::Watching(__builtin_return_address(0))) {
    CallInfo info;
    info.text = lpSubKey;
    if (ic::Seen(Api::kRegOpenKey, info)) return ERROR_FILE_NOT_FOUND;
  }
  return real(hKey, lpSubKey, ulOptions, samDesired, phkResult);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  static const auto real =
      ic::Real<LONG (*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD)>("RegQueryValueExW");
  if (ic::Watching(__builtin_return_address(0))) {
    CallInfo info;
    info.text = lpValueName;
    ic::Seen(Api::kRegQueryValue, info);
  }
  return real(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  static const auto real =
      ic::Real<LONG (*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD)>("RegSetValueExW");
  if (ic::Watching(__builtin_return_address(0))) {
    CallInfo info;
    info.text = lpValueName;
    ic::Seen(Api::kRegSetValue, info);
  }
  return real(hKey, lpValueName, Reserved, dwType, lpData, cbData);
}

// The host build's drivers enter a section through the call-site form (host/host_build.h).
void HostEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                              const char* function) {
  static const auto real =
      ic::Real<void (*)(LPCRITICAL_SECTION, const char*, int, const char*)>("HostEnterCriticalSection");
  if (ic::Watching(__builtin_return_address(0))) {
    CallInfo info;
    info.object = lpCriticalSection;
    ic::Seen(Api::kEnterSection, info);
  }
  real(lpCriticalSection, file, line, function);
}

LYN_EXPORT DWORD ReadUsb(UsbFps* Device, BYTE* Buffer, DWORD Length, BYTE Port) {
  static const auto real = ic::Real<DWORD (*)(UsbFps*, BYTE*, DWORD, BYTE)>("ReadUsb");
  if (!ic::Watching(__builtin_return_address(0))) return real(Device, Buffer, Length, Port);
  CallInfo info;
  info.length = Length;
  ic::Seen(Api::kReadUsb, info);
  const DWORD n = real(Device, Buffer, Length, Port);
  ic::g_bytes_read.fetch_add(n);
  return n;
}

LYN_EXPORT DWORD WriteUsb(UsbFps* Device, const BYTE* Buffer, DWORD Length, BYTE Port) {
  static const auto real = ic::Real<DWORD (*)(UsbFps*, const BYTE*, DWORD, BYTE)>("WriteUsb");
  if (ic::Watching(__builtin_return_address(0))) {
    CallInfo info;
    info.length = Length;
    ic::Seen(Api::kWriteUsb, info);
  }
  return real(Device, Buffer, Length, Port);
}

LYN_EXPORT DWORD WriteUsbWithin(UsbFps* Device, const BYTE* Buffer, DWORD Length, BYTE Port, DWORD Limit) {
  static const auto real = ic::Real<DWORD (*)(UsbFps*, const BYTE*, DWORD, BYTE, DWORD)>("WriteUsbWithin");
  if (ic::Watching(__builtin_return_address(0))) {
    CallInfo info;
    info.length = Length;
    ic::Seen(Api::kWriteUsb, info);
  }
  return real(Device, Buffer, Length, Port, Limit);
}

LYN_EXPORT BOOL LynUsb_Vender(UsbFps* Device, BYTE Request, BYTE Value, BYTE Index, BYTE Length, PVOID Data) {
  static const auto real = ic::Real<BOOL (*)(UsbFps*, BYTE, BYTE, BYTE, BYTE, PVOID)>("LynUsb_Vender");
  if (!ic::Watching(__builtin_return_address(0))) return real(Device, Request, Value, Index, Length, Data);
  CallInfo info;
  info.request = Request;
  info.value = Value;
  ic::Seen(Api::kVendor, info);
  const BOOL result = real(Device, Request, Value, Index, Length, Data);
  std::lock_guard<std::mutex> lock(ic::g_mu);
  ic::g_vendor.push_back({Request, Value, Index, Length, result});
  return result;
}
