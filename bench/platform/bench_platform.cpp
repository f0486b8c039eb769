// Costs of the kernel primitives every driver path uses: an uncontended critical section,
// the wake-up latency of an event, and a registry DWORD read. Prints plain figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "host/host.h"
#include "platform.h"

namespace {

using Real = std::chrono::steady_clock;

double NsSince(Real::time_point t0) {
  return std::chrono::duration<double, std::nano>(Real::now() - t0).count();
}

void CriticalSection() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  constexpr int kRounds = 5'000'000;
  // These rounds run before the clock starts, so first-use costs stay out of the average.
  for (int i = 0; i < 100'000; ++i) {  // warm up
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
  }
  const auto t0 = Real::now();
  for (int i = 0; i < kRounds; ++i) {
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
  }
  // NsSince is evaluated before printf runs, so printing is not timed; the loop's own overhead is
  // part of the figure.
  std::printf("critical section enter+leave: %.1f ns\n", NsSince(t0) / kRounds);
  DeleteCriticalSection(&cs);
}

// Ping-pong on two auto-reset events: each side stamps the time just before it sets the other's
// event, and the woken side measures how long it took to run.
struct PingPong {
  static constexpr int kRounds = 20000;
  // Auto-reset and initially unsignalled: a successful wait consumes the signal, so each SetEvent
  // lets one wait through and the two sides strictly alternate.
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // One stamp serves both directions, because each side reads it after waking and before
  // overwriting it for its reply.
  std::atomic<std::int64_t> stamp{0};
  std::vector<double> samples;  // written by the responder only, read after it ended
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Real::now().time_since_epoch()).count();
}

DWORD Responder(LPVOID p) {
  auto* pp = static_cast<PingPong*>(p);
  pp->samples.reserve(PingPong::kRounds);
  for (int i = 0; i < PingPong::kRounds; ++i) {
    // The timeout lets this thread end by itself if the pings stop, which the unlimited wait in
    // EventLatency relies on.
    if (WaitForSingleObject(pp->ping, 10000) != WAIT_OBJECT_0) return 1;
    // The sample must be taken before the next line replaces the stamp; dividing by 1000 turns
    // nanoseconds into microseconds.
    pp->samples.push_back(static_cast<double>(NowNs() - pp->stamp.load()) / 1000.0);
    pp->stamp.store(NowNs());
    SetEvent(pp->pong);
  }
  return 0;
}

void EventLatency() {
  host::SetClockSpeed(1.0);
  PingPong pp;
  std::vector<double> back;
  back.reserve(PingPong::kRounds);
  HANDLE t = CreateThread(nullptr, 0, Responder, &pp, 0, nullptr);
  for (int i = 0; i < PingPong::kRounds; ++i) {
    pp.stamp.store(NowNs());
    SetEvent(pp.ping);
    if (WaitForSingleObject(pp.pong, 10000) != WAIT_OBJECT_0) break;
    back.push_back(static_cast<double>(NowNs() - pp.stamp.load()) / 1000.0);
  }
  // The responder uses pp on this stack frame and fills pp.samples without a lock, so it has to
  // end before the samples are merged.
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  back.insert(back.end(), pp.samples.begin(), pp.samples.end());
  std::sort(back.begin(), back.end());
  if (back.empty()) {
    std::printf("event wake-up latency: no samples\n");
  } else {
    // With all 40000 samples, the median is element 20000 and p99 element 39600; size * 99 / 100
    // stays below size for any non-empty vector.
    std::printf(
        "event wake-up latency (SetEvent to waiter running, %zu samples): median %.1f us, p99 %.1f us\n",
        back.size(), back[back.size() / 2], back[back.size() * 99 / 100]);
  }
  CloseHandle(pp.ping);
  CloseHandle(pp.pong);
}

void RegistryRead() {
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Bench\\Platform", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) != ERROR_SUCCESS) {
    std::printf("registry DWORD read: could not create the key\n");
    return;
  }
  const DWORD value = 0x1234;
  RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);

  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Bench\\Platform", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    std::printf("registry DWORD read: could not open the key\n");
    return;
  }
  constexpr int kRounds = 1'000'000;
  DWORD sum = 0;
  const auto t0 = Real::now();
  for (int i = 0; i < kRounds; ++i) {
    // The query overwrites size, so it is set again each round; data restarts at 0 so that a
    // failed read cannot add the previous value.
    DWORD type = 0, data = 0, size = sizeof data;
    RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    sum += data;
  }
  const double ns = NsSince(t0) / kRounds;
  RegCloseKey(key);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Bench\\Platform");
  // Both sides wrap modulo 2^32: 4660 * 1000000 = 4660000000 becomes 365032704 in the sum and in
  // the product alike, so the comparison still holds.
  std::printf("registry DWORD read (RegQueryValueExW on an open key): %.1f ns%s\n", ns,
              sum == value * static_cast<DWORD>(kRounds) ? "" : " (wrong values read)");
}

}  // namespace

int main() {
  host::Reset();
  CriticalSection();
  EventLatency();
  RegistryRead();
  return 0;
}
