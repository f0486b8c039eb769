// Host-side state of the kernel: live counters, reset hooks, fault injection.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "host/host.h"
#include "internal/plat.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_faults.h"
#include "kernel/kernel_handles.h"

namespace kern {
namespace {

// Keeps process-wide test state: armed failures, live object counts and an ordered list of reset
// hooks. Tests arm a fault counter through the host functions, and kernel calls such as LocalAlloc
// use it up through TakeFault. Other files register hooks with AddResetHook, which Reset later
// runs before it clears the kernel's own state. The array is indexed by the value of Fault, so its
// size must grow with that enum.
std::atomic<int> g_faults[3];

struct ResetHooks {
  std::mutex mutex;  // guards hooks; a leaf lock, never held while a hook runs
  std::vector<std::pair<int, void (*)()>> hooks;
};

// Function-local: other files register their hooks during static initialisation.
ResetHooks& Hooks() {
  static ResetHooks* h = new ResetHooks;
  return *h;
}

}  // namespace

// Uses up one armed failure, or returns false and leaves the counter at zero. Armed with 2, it
// returns true twice, then false.
bool TakeFault(Fault f) {
  std::atomic<int>& n = g_faults[static_cast<int>(f)];
  int cur = n.load();
  while (cur > 0) {
    // A failed exchange reloads cur, so the loop tests it again: when two threads race for the
    // last failure, only one gets it and the counter cannot go negative.
    if (n.compare_exchange_weak(cur, cur - 1)) return true;
  }
  return false;
}

void ClearFaults() {
  for (auto& f : g_faults) f.store(0);
}

}  // namespace kern

namespace plat {

// Never destroyed, so code that still runs during process exit can keep counting.
LiveCounters& Live() {
  static LiveCounters* c = new LiveCounters;
  return *c;
}

// Lower orders run first. A hook stays registered for good, and one added twice runs twice.
void AddResetHook(int order, void (*hook)()) {
  kern::ResetHooks& h = kern::Hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.hooks.emplace_back(order, hook);
  // Stable, so hooks of equal order run in the order they were added.
  std::stable_sort(h.hooks.begin(), h.hooks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace plat

namespace host {

void Reset() {
  std::vector<std::pair<int, void (*)()>> hooks;
  {
    kern::ResetHooks& h = kern::Hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Copied so that the hooks run without the lock: a hook may call AddResetHook, and what it
    // adds first runs at the next Reset.
    hooks = h.hooks;
  }
  for (const auto& [order, hook] : hooks) hook();
  kern::ResetClock();
  kern::ClearFaults();
  kern::ForgetEventNames();
}

// Each counter is read on its own, so the result is a consistent snapshot only while no other
// thread changes them.
Counters GetCounters() {
  plat::LiveCounters& l = plat::Live();
  Counters c;
  c.handles = l.handles.load();
  c.threads = l.threads.load();
  c.critical_sections = l.critical_sections.load();
  c.allocations = l.allocations.load();
  c.registry_keys = l.registry_keys.load();
  c.modules = l.modules.load();
  c.usb_devices = l.usb_devices.load();
  c.usb_pipes = l.usb_pipes.load();
  c.usb_transfers = l.usb_transfers.load();
  c.usb_notifications = l.usb_notifications.load();
  c.stream_handles = l.stream_handles.load();
  c.active_devices = l.active_devices.load();
  return c;
}

// A new counter must be added here as well as in GetCounters and ToString, or a difference in it
// goes unnoticed.
bool operator==(const Counters& a, const Counters& b) {
  return a.handles == b.handles && a.threads == b.threads && a.critical_sections == b.critical_sections &&
         a.allocations == b.allocations && a.registry_keys == b.registry_keys && a.modules == b.modules &&
         a.usb_devices == b.usb_devices && a.usb_pipes == b.usb_pipes && a.usb_transfers == b.usb_transfers &&
         a.usb_notifications == b.usb_notifications && a.stream_handles == b.stream_handles &&
         a.active_devices == b.active_devices;
}

std::string ToString(const Counters& c) {
  return "handles=" + std::to_string(c.handles) + " threads=" + std::to_string(c.threads) +
         " critical_sections=" + std::to_string(c.critical_sections) +
         " allocations=" + std::to_string(c.allocations) +
         " registry_keys=" + std::to_string(c.registry_keys) + " modules=" + std::to_string(c.modules) +
         " usb_devices=" + std::to_string(c.usb_devices) + " usb_pipes=" + std::to_string(c.usb_pipes) +
         " usb_transfers=" + std::to_string(c.usb_transfers) +
         " usb_notifications=" + std::to_string(c.usb_notifications) +
         " stream_handles=" + std::to_string(c.stream_handles) +
         " active_devices=" + std::to_string(c.active_devices);
}

// Replaces what was armed before instead of adding to it; zero or a negative n disarms. The count
// is shared by all threads.
void FailNextAllocations(int n) {
  kern::g_faults[static_cast<int>(kern::Fault::kAllocation)].store(n > 0 ? n : 0);
}
void FailNextEventCreations(int n) {
  kern::g_faults[static_cast<int>(kern::Fault::kEventCreation)].store(n > 0 ? n : 0);
}
void FailNextThreadCreations(int n) {
  kern::g_faults[static_cast<int>(kern::Fault::kThreadCreation)].store(n > 0 ? n : 0);
}

bool WaitForWaiters(HANDLE object, size_t count, DWORD timeout_ms) {
  // The qualification matters: the bare name would find this function and recurse.
  return kern::WaitForWaiters(object, count, timeout_ms);
}

}  // namespace host
