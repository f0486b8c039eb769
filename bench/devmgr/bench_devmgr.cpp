// Cost of one stream call through the device manager, with a driver that answers at once
// (the fixture stream driver, not recording): a DeviceIoControl without buffers, with an
// input buffer, and with an output buffer and a returned-size pointer (the shape of most
// serial "get" requests, whose writability checks dominate), and an open with its close.
// Later figures that go through the device manager can subtract these.
#include <chrono>
#include <cstdio>

#include "host/host.h"
#include "platform.h"
#include "stream_fixture.h"

namespace {

using Real = std::chrono::steady_clock;
constexpr const char16_t* kKey = u"Drivers\\Bench\\Serial";

template <class F>
double NsPerCall(long rounds, F f) {
  for (long i = 0; i < rounds / 10; ++i) f();  // warm up
  const auto t0 = Real::now();
  for (long i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::nano>(Real::now() - t0).count() / static_cast<double>(rounds);
}

bool WriteKey() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const std::u16string dll = streamfixture::kModuleFile;
  const std::u16string prefix = u"COM";
  RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                 static_cast<DWORD>((dll.size() + 1) * 2));
  RegSetValueExW(key, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(prefix.c_str()),
                 static_cast<DWORD>((prefix.size() + 1) * 2));
  RegCloseKey(key);
  return true;
}

}  // namespace

int main() {
  host::Reset();
  host::SetClockSpeed(1.0);
  streamfixture::Config config;
  config.record = false;
  streamfixture::Configure(config);
  if (!WriteKey()) return 1;
  HANDLE dev = ActivateDevice(kKey, 0);
  HANDLE port =
      dev ? CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)
          : INVALID_HANDLE_VALUE;
  if (port == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "bench_devmgr: cannot activate and open the fixture driver (%u)\n",
                 static_cast<unsigned>(GetLastError()));
    return 1;
  }
  DWORD word = 0;
  DWORD returned = 0;
  const double bare = NsPerCall(2'000'000, [&] {
    DeviceIoControl(port, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0, nullptr, nullptr);
  });
  const double in = NsPerCall(1'000'000, [&] {
    DeviceIoControl(port, IOCTL_SERIAL_SET_WAIT_MASK, &word, sizeof word, nullptr, 0, nullptr, nullptr);
  });
  const double out = NsPerCall(20'000, [&] {
    DeviceIoControl(port, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &word, sizeof word, &returned, nullptr);
  });
  const double modem = NsPerCall(20'000, [&] { GetCommModemStatus(port, &word); });
  const double open_close = NsPerCall(20'000, [&] {
    CloseHandle(CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  });

  std::printf("DeviceIoControl, no buffers:                           %8.1f ns\n", bare);
  std::printf("DeviceIoControl, 4-byte input:                         %8.1f ns\n", in);
  std::printf("DeviceIoControl, 4-byte output + returned-size pointer: %8.1f ns\n", out);
  std::printf("GetCommModemStatus:                                    %8.1f ns\n", modem);
  std::printf("CreateFileW + CloseHandle:                             %8.1f ns\n", open_close);

  CloseHandle(port);
  DeactivateDevice(dev);
  return 0;
}
