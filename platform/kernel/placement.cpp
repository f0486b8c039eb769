// Where threads run (host/placement.h): each placed thread is bound to its one CPU with
// sched affinity and scheduled as a batch thread, both of which the threads it creates inherit
// from it.
#include <pthread.h>
#include <sched.h>

#include <map>
#include <mutex>

#include "host/devmgr.h"
#include "host/placement.h"
#include "internal/plat.h"
#include "kernel/kernel_placement.h"

namespace kern::placement {
namespace {

struct State {
  std::mutex mu;  // guards the fields below; a leaf lock (taken under the bus's lock)
  bool on = false;
  std::vector<int> cpus;                 // the CPUs taken in turn
  size_t next = 0;                       // index into cpus of the next device's CPU
  std::map<std::uint32_t, int> devices;  // CPU of each placed device on the bus
};

State& S() {
  static State* s = new State;  // never destroyed: device threads may still ask at exit
  return *s;
}

thread_local int t_cpu = -1;

// A batch thread woken by another does not take the CPU from it: it runs once the waker blocks
// (or its slice ends), as a thread of equal priority does on the device's one processor. With
// wake-up preemption a thread signalled from inside a critical section ran at once, blocked on
// the section still held, and cost the CPU two more switches to get it back.
bool Bind(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(thread, sizeof set, &set) != 0) return false;
  const sched_param normal{};
  pthread_setschedparam(thread, SCHED_BATCH, &normal);  // a host that refuses keeps plain sharing
  return true;
}

bool PlaceThisThread(int cpu) {
  if (cpu < 0 || !Bind(pthread_self(), cpu)) return false;
  t_cpu = cpu;
  return true;
}

int DeviceCpuOf(std::uint32_t device_id) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.devices.find(device_id);
  return it == s.devices.end() ? -1 : it->second;
}

void ResetPlacement() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.on = false;
  s.cpus.clear();
  s.next = 0;
  s.devices.clear();
}

// After the bus (10): its removals have finished, so no device thread asks any more.
[[maybe_unused]] const bool kResetHookAdded = (plat::AddResetHook(12, &ResetPlacement), true);

}  // namespace

int AssignDevice(std::uint32_t device_id) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.on || s.cpus.empty()) return -1;
  const int cpu = s.cpus[s.next];
  s.next = (s.next + 1) % s.cpus.size();
  s.devices[device_id] = cpu;
  return cpu;
}

void PlaceDeviceThread(std::uint32_t device_id) {
  PlaceThisThread(DeviceCpuOf(device_id));
}

void ForgetDevice(std::uint32_t device_id) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.devices.erase(device_id);
}

int ThisThreadCpu() {
  return t_cpu;
}

void InheritPlacement(int cpu) {
  t_cpu = cpu;
}

}  // namespace kern::placement

namespace host::placement {

using kern::placement::S;

bool Enable(bool on) {
  std::vector<int> cpus;
  if (on) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    if (cpus.empty()) return false;
  }
  kern::placement::State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.on = on;
  s.cpus = std::move(cpus);
  s.next = 0;
  return true;
}

bool Enabled() {
  kern::placement::State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.on;
}

std::vector<int> Cpus() {
  kern::placement::State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.cpus;
}

int DeviceCpu(host::usb::DeviceId id) {
  return kern::placement::DeviceCpuOf(id);
}

bool JoinDevice(host::usb::DeviceId id, std::thread& thread) {
  const int cpu = Enabled() ? kern::placement::DeviceCpuOf(id) : -1;
  if (cpu < 0 || !thread.joinable()) return false;
  if (thread.get_id() == std::this_thread::get_id()) return kern::placement::PlaceThisThread(cpu);
  return kern::placement::Bind(thread.native_handle(), cpu);
}

bool JoinPort(std::u16string_view name) {
  if (!Enabled()) return false;
  host::devmgr::Device port;
  if (!host::devmgr::FindDevice(name, &port)) return false;
  return kern::placement::PlaceThisThread(port.cpu);
}

int ThisThreadCpu() {
  return kern::placement::ThisThreadCpu();
}

}  // namespace host::placement
