// Costs of the kernel primitives every driver path uses: an uncontended critical section,
// the wake-up latency of an event, and a registry DWORD read. Google Benchmark runs them
// (--benchmark_repetitions, --benchmark_format=json and the rest of its flags).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "host/host.h"
#include "platform.h"

namespace {

using Real = std::chrono::steady_clock;

void CriticalSectionEnterLeave(benchmark::State& state) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  for (auto _ : state) {
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
  }
  DeleteCriticalSection(&cs);
}
BENCHMARK(CriticalSectionEnterLeave);

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Real::now().time_since_epoch()).count();
}

// Ping-pong on two auto-reset events: each side stamps the time just before it sets the other's
// event, and the woken side measures how long it took to run.
struct PingPong {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<std::int64_t> stamp{0};
  std::atomic<std::int64_t> answer_ns{0};  // the responder's wake-up of the round in progress
  std::atomic<bool> stop{false};
  ~PingPong() {
    CloseHandle(ping);
    CloseHandle(pong);
  }
};

DWORD Responder(LPVOID p) {
  auto* pp = static_cast<PingPong*>(p);
  for (;;) {
    if (WaitForSingleObject(pp->ping, 10000) != WAIT_OBJECT_0) return 1;
    if (pp->stop.load()) return 0;
    pp->answer_ns.store(NowNs() - pp->stamp.load());
    pp->stamp.store(NowNs());
    SetEvent(pp->pong);
  }
}

// One iteration is a round trip; its time is the mean of its two wake-ups (SetEvent to the
// waiter running). The median and the 99th percentile of the single wake-ups are counters.
void EventWakeUp(benchmark::State& state) {
  host::SetClockSpeed(1.0);
  PingPong pp;
  std::vector<double> samples;
  HANDLE t = CreateThread(nullptr, 0, Responder, &pp, 0, nullptr);
  for (auto _ : state) {
    pp.stamp.store(NowNs());
    SetEvent(pp.ping);
    if (WaitForSingleObject(pp.pong, 10000) != WAIT_OBJECT_0) {
      state.SkipWithError("the responder did not answer");
      break;
    }
    const auto back = static_cast<double>(NowNs() - pp.stamp.load());
    const auto there = static_cast<double>(pp.answer_ns.load());
    samples.push_back(back);
    samples.push_back(there);
    state.SetIterationTime((back + there) / 2 / 1e9);
  }
  pp.stop.store(true);
  SetEvent(pp.ping);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2] / 1000.0;
    state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
  }
}
BENCHMARK(EventWakeUp)->UseManualTime()->Unit(benchmark::kMicrosecond);

// RegQueryValueExW on an open key.
void RegistryDwordRead(benchmark::State& state) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Bench\\Platform", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    state.SkipWithError("could not create the key");
    return;
  }
  const DWORD value = 0x1234;
  RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  bool right = true;
  for (auto _ : state) {
    DWORD type = 0, data = 0, size = sizeof data;
    RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    right = right && data == value;
  }
  RegCloseKey(key);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Bench\\Platform");
  if (!right) state.SkipWithError("wrong values read");
}
BENCHMARK(RegistryDwordRead);

}  // namespace

int main(int argc, char** argv) {
  host::Reset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
