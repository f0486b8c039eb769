// Registry figures: a DWORD read on an open key (alone and with readers on other threads, and
// by a non-ASCII name asked in another case, which takes the case-folding table), a one-entry
// SetKeyValues read (open, query, close), and importing the platform image.
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform.h"
#include "setkeyvalues.h"

namespace {

using Real = std::chrono::steady_clock;

double NsSince(Real::time_point t0) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Real::now() - t0).count());
}

void Setup() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Bench\\Registry", 0, nullptr, 0, 0, nullptr, &key, nullptr);
  // A key with a realistic number of neighbours, so the lookup is not the only entry.
  for (int i = 0; i < 16; ++i) {
    const std::u16string name = u"Other" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    const DWORD v = static_cast<DWORD>(i);
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  }
  const DWORD value = 0x1234;
  RegSetValueExW(key, u"Interface", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegSetValueExW(key, u"Schnittstelle für Ключ", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

// ns per read on each of `threads` threads reading at once.
double DwordRead(int threads, int rounds, const char16_t* name = u"interface") {
  std::latch start(threads + 1);  // every reader has its key open before the clock starts
  std::vector<double> per(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      HKEY key = nullptr;
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Bench\\Registry", 0, 0, &key);
      start.arrive_and_wait();
      DWORD sum = 0;
      const auto t0 = Real::now();
      for (int i = 0; i < rounds; ++i) {
        DWORD type = 0, data = 0, size = sizeof data;
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        sum += data;
      }
      per[t] = NsSince(t0) / rounds;
      if (sum != 0x1234u * static_cast<DWORD>(rounds)) std::printf("  (wrong values read)\n");
      RegCloseKey(key);
    });
  }
  start.arrive_and_wait();
  for (auto& t : pool) t.join();
  double worst = 0;
  for (double d : per) worst = d > worst ? d : worst;
  return worst;
}

double SetKeyValuesRead(int rounds) {
  DWORD v = 0;
  KeyValue table[] = {{u"Interface", REG_DWORD, 4, &v}, {nullptr, 0, 0, nullptr}};
  const auto t0 = Real::now();
  for (int i = 0; i < rounds; ++i) {
    table[0].Size = 4;
    SetKeyValues(u"Bench\\Registry", table, FALSE, FALSE);
  }
  return NsSince(t0) / rounds;
}

double ImportPlatformImage(int rounds) {
  const auto t0 = Real::now();
  for (int i = 0; i < rounds; ++i) host::ImportRegFile(std::string(LYN_SOURCE_DIR) + "/platform.reg");
  return NsSince(t0) / rounds / 1000.0;
}

}  // namespace

int main() {
  host::Reset();
  Setup();
  std::printf("registry DWORD read, one thread: %.1f ns\n", DwordRead(1, 2'000'000));
  std::printf("registry DWORD read, 4 threads at once (slowest thread): %.1f ns\n", DwordRead(4, 1'000'000));
  std::printf("registry DWORD read, non-ASCII name in another case: %.1f ns\n",
              DwordRead(1, 2'000'000, u"SCHNITTSTELLE FÜR ключ"));
  std::printf("SetKeyValues one-entry read (open, query, close): %.1f ns\n", SetKeyValuesRead(200'000));
  std::printf("import of platform.reg: %.1f us\n", ImportPlatformImage(2'000));
  return 0;
}
