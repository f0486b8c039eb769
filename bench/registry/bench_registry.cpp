// Registry figures: a DWORD read on an open key (alone and with readers on other threads, and
// by a non-ASCII name asked in another case, which takes the case-folding table), a one-entry
// SetKeyValues read (open, query, close), and importing the platform image. Google Benchmark
// runs them (--benchmark_repetitions, --benchmark_format=json and the rest of its flags).
#include <benchmark/benchmark.h>

#include <string>

#include "host/host.h"
#include "platform.h"
#include "setkeyvalues.h"

namespace {

constexpr DWORD kValue = 0x1234;

void Setup() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Bench\\Registry", 0, nullptr, 0, 0, nullptr, &key, nullptr);
  // A key with a realistic number of neighbours, so the lookup is not the only entry.
  for (int i = 0; i < 16; ++i) {
    const std::u16string name = u"Other" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    const DWORD v = static_cast<DWORD>(i);
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  }
  RegSetValueExW(key, u"Interface", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kValue), 4);
  RegSetValueExW(key, u"Schnittstelle für Ключ", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kValue), 4);
  RegCloseKey(key);
}

// Each thread reads on a key of its own; with ->Threads(n) they read at once.
void DwordRead(benchmark::State& state, const char16_t* name) {
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Bench\\Registry", 0, 0, &key);
  bool right = true;
  for (auto _ : state) {
    DWORD type = 0, data = 0, size = sizeof data;
    RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    right = right && data == kValue;
  }
  RegCloseKey(key);
  if (!right) state.SkipWithError("wrong values read");
}
BENCHMARK_CAPTURE(DwordRead, ascii, u"interface")->Threads(1)->Threads(4);
BENCHMARK_CAPTURE(DwordRead, non_ascii_other_case, u"SCHNITTSTELLE FÜR ключ");

void SetKeyValuesOneEntry(benchmark::State& state) {
  DWORD v = 0;
  KeyValue table[] = {{u"Interface", REG_DWORD, 4, &v}, {nullptr, 0, 0, nullptr}};
  for (auto _ : state) {
    table[0].Size = 4;
    SetKeyValues(u"Bench\\Registry", table, FALSE, FALSE);
  }
  if (v != kValue) state.SkipWithError("wrong value read");
}
BENCHMARK(SetKeyValuesOneEntry);

void ImportPlatformImage(benchmark::State& state) {
  const std::string path = std::string(LYN_SOURCE_DIR) + "/platform.reg";
  for (auto _ : state) {
    if (!host::ImportRegFile(path)) {
      state.SkipWithError("platform.reg does not import");
      break;
    }
  }
}
BENCHMARK(ImportPlatformImage)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  host::Reset();
  Setup();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
