// Cost of one stream call through the device manager, with a driver that answers at once
// (the fixture stream driver, not recording): a DeviceIoControl without buffers, with an
// input buffer, and with an output buffer and a returned-size pointer (the shape of most
// serial "get" requests, whose writability checks dominate), and an open with its close.
// Later figures that go through the device manager can subtract these. Google Benchmark runs
// them (--benchmark_repetitions, --benchmark_format=json and the rest of its flags).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "host/host.h"
#include "platform.h"
#include "stream_fixture.h"

namespace {

constexpr const char16_t* kKey = u"Drivers\\Bench\\Serial";
HANDLE g_port = INVALID_HANDLE_VALUE;  // COM1: of the fixture driver, open for the whole run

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

void DeviceIoControlNoBuffers(benchmark::State& state) {
  for (auto _ : state)
    DeviceIoControl(g_port, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0, nullptr, nullptr);
}
BENCHMARK(DeviceIoControlNoBuffers);

void DeviceIoControlInput(benchmark::State& state) {
  DWORD word = 0;
  for (auto _ : state)
    DeviceIoControl(g_port, IOCTL_SERIAL_SET_WAIT_MASK, &word, sizeof word, nullptr, 0, nullptr, nullptr);
}
BENCHMARK(DeviceIoControlInput);

void DeviceIoControlOutputAndReturnedSize(benchmark::State& state) {
  DWORD word = 0, returned = 0;
  for (auto _ : state)
    DeviceIoControl(g_port, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &word, sizeof word, &returned, nullptr);
}
BENCHMARK(DeviceIoControlOutputAndReturnedSize);

void GetCommModemStatusCall(benchmark::State& state) {
  DWORD word = 0;
  for (auto _ : state) GetCommModemStatus(g_port, &word);
}
BENCHMARK(GetCommModemStatusCall);

void OpenAndClose(benchmark::State& state) {
  for (auto _ : state)
    CloseHandle(CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}
BENCHMARK(OpenAndClose);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  host::Reset();
  host::SetClockSpeed(1.0);
  streamfixture::Config config;
  config.record = false;
  streamfixture::Configure(config);
  if (!WriteKey()) return 1;
  HANDLE dev = ActivateDevice(kKey, 0);
  g_port = dev ? CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)
               : INVALID_HANDLE_VALUE;
  if (g_port == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "bench_devmgr: cannot activate and open the fixture driver (%u)\n",
                 static_cast<unsigned>(GetLastError()));
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CloseHandle(g_port);
  DeactivateDevice(dev);
  return 0;
}
