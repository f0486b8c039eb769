// The bus's controls for tests and tools (host/usb_controls.h): the bus as a whole, the trace,
// fault injection and held transfers; and the bus's part of host::Reset().
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/plat.h"
#include "usbd/usbd.h"

namespace usbd {
namespace {

// Needs bus.mu held. Live devices are looked up first, then the traces kept of gone ones. An
// unknown id yields an empty vector, as does a device without transfers. The result is a copy, so
// it stays valid once the lock is released.
std::vector<host::usb::TraceEntry> TraceLocked(Bus& bus, DeviceId id) {
  if (std::shared_ptr<Device> d = FindById(bus, id)) return {d->trace.begin(), d->trace.end()};
  auto it = bus.gone_traces.find(id);
  if (it == bus.gone_traces.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// How long host::Reset() gives the removals it starts (platform ms).
constexpr DWORD kResetRemovalBoundMs = 20000;

// host::Reset(): unplug everything, wait for the removals, forget every record. A removal that
// does not finish in time means a client (or a device model) hangs; its threads would go on
// into the next test's platform, so the run ends here, naming the device and what it waits for.
void ResetBus() {
  Bus& bus = TheBus();
  Wakes w;
  std::unique_lock<std::mutex> lock(bus.mu);
  for (auto& [id, d] : bus.devices) UnplugLocked(bus, *d, w);
  lock.unlock();
  // Without this call the wake-ups collected while unplugging would go out only in the destructor
  // of w, after the wait below.
  w.Deliver();
  lock.lock();
  if (!plat::WaitFor(bus.phase_cv, lock, kResetRemovalBoundMs, [&] { return bus.devices.empty(); })) {
    for (auto& [id, d] : bus.devices) {
      char line[512];
      std::snprintf(
          line, sizeof line,
          "host::Reset: the removal of USB device %u \"%s\" (%04X:%04X) did not finish within %u ms; it "
          "waits for %s\n",
          id, d->desc.name.c_str(), d->desc.vendor, d->desc.product, kResetRemovalBoundMs, d->life_wait);
      std::fputs(line, stderr);
    }
    std::fflush(stderr);
    std::abort();
  }
  // The tables are swapped into locals so that dropping the last reference to a record, and with
  // it perhaps a device's Function, does not happen under bus.mu.
  std::map<DeviceId, std::shared_ptr<Device>> devices;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pipe>> pipes;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers;
  std::map<DeviceId, std::deque<host::usb::TraceEntry>> traces;
  devices.swap(bus.devices);
  pipes.swap(bus.pipes);
  transfers.swap(bus.transfers);
  traces.swap(bus.gone_traces);
  bus.gone_order.clear();
  bus.gone_entries = 0;
  bus.notifications = 0;
  // Addresses start again at 1, but next_id and next_serial run on, so a handle kept from before
  // the reset cannot match a new record.
  bus.next_address = 1;
  bus.arrival_faults.clear();
  PublishCountsLocked(bus);
  lock.unlock();
  // The records are destroyed here, outside the lock.
}

// The initialiser registers the hook during static initialisation; the comma expression merely
// gives the constant a value.
[[maybe_unused]] const bool kResetHookAdded = (plat::AddResetHook(10, ResetBus), true);

}  // namespace
}  // namespace usbd

namespace host::usb {

using usbd::Bus;
using usbd::Device;
using usbd::TheBus;

// True at once when no devices exist.
bool WaitIdle(DWORD timeout_ms) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  return plat::WaitFor(bus.phase_cv, lock, timeout_ms, [&] {
    for (const auto& [id, d] : bus.devices)
      if (d->phase == Phase::kArriving || d->phase == Phase::kRemoving) return false;
    return true;
  });
}

// Ids come in ascending order, the map's order, and include devices still arriving or being
// removed.
std::vector<DeviceId> Devices() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  std::vector<DeviceId> ids;
  for (const auto& [id, d] : bus.devices) ids.push_back(id);
  return ids;
}

std::vector<TraceEntry> Trace(DeviceId id) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  return usbd::TraceLocked(bus, id);
}

void ClearTrace(DeviceId id) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  if (std::shared_ptr<Device> d = usbd::FindById(bus, id)) {
    d->trace.clear();
    // Sequence numbers run on, so a transfer issued before the clear cannot write into a newer
    // entry. With trace_next at 5, trace_base becomes 5: transfer 3 completing later is skipped by
    // CompleteLocked, and transfer 5 lands in trace[0].
    d->trace_base = d->trace_next;
  } else if (auto it = bus.gone_traces.find(id); it != bus.gone_traces.end()) {
    // Must come before the erase, which invalidates the iterator.
    bus.gone_entries -= it->second.size();
    bus.gone_traces.erase(it);
    bus.gone_order.erase(std::find(bus.gone_order.begin(), bus.gone_order.end(), id));
  }
}

void InjectFault(DeviceId id, const Fault& fault) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  // The 0 starts the fault's count of transfers at the injection.
  if (std::shared_ptr<Device> d = usbd::FindById(bus, id)) d->faults.push_back({fault, 0});
}

// Transfers already marked held stay held; ReleaseHeld or CompleteHeld lets them go.
void ClearFaults(DeviceId id) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  if (std::shared_ptr<Device> d = usbd::FindById(bus, id)) d->faults.clear();
}

void InjectArrivalFault(const Fault& fault) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  bus.arrival_faults.push_back(fault);
}

// Faults already in a device's own list stay there.
void ClearArrivalFaults() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  bus.arrival_faults.clear();
}

bool WaitTrace(DeviceId id, const std::function<bool(const std::vector<TraceEntry>&)>& pred,
               DWORD timeout_ms) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  // pred runs with bus.mu held, so it must not call back into functions here that lock it.
  return plat::WaitFor(bus.trace_cv, lock, timeout_ms, [&] { return pred(usbd::TraceLocked(bus, id)); });
}

bool WaitHeld(DeviceId id, BYTE endpoint, size_t count, DWORD timeout_ms) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  return plat::WaitFor(bus.trace_cv, lock, timeout_ms, [&] {
    // Looked up anew on every check, since the device may go during the wait.
    std::shared_ptr<Device> d = usbd::FindById(bus, id);
    if (!d) return false;
    auto it = d->pipes_by_ep.find(endpoint);
    if (it == d->pipes_by_ep.end()) return false;
    size_t held = 0;
    for (const std::shared_ptr<usbd::Transfer>& t : it->second.queue) held += t->held && !t->done;
    return held >= count;
  });
}

bool CompleteHeld(DeviceId id, BYTE endpoint, DWORD status, DWORD bytes, const std::vector<BYTE>& data) {
  Bus& bus = TheBus();
  usbd::Wakes w;
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  if (!d || d->removing) return false;
  auto it = d->pipes_by_ep.find(endpoint);
  if (it == d->pipes_by_ep.end()) return false;
  for (const std::shared_ptr<usbd::Transfer>& t : it->second.queue) {
    if (!t->held || t->done) continue;
    // As a device would answer: never more than the transfer's buffer.
    const DWORD n = std::min(bytes, t->length);
    if (t->in) {
      // Bytes claimed beyond the given data read as zero: with 4 bytes of data and n = 8, the last
      // 4 are zero.
      std::fill(t->data.begin(), t->data.end(), 0);
      std::copy_n(data.begin(), std::min<size_t>(data.size(), n), t->data.begin());
      t->transferred = n;
    } else {
      // CompleteLocked takes an OUT transfer's count from offset.
      t->offset = n;
    }
    t->held = false;
    // The status passes unchanged: unlike in ApplyStep, a short IN does not become an underrun.
    usbd::CompleteLocked(bus, t, status, false, w);
    return true;
  }
  return false;
}

void ReleaseHeld(DeviceId id, BYTE endpoint) {
  Bus& bus = TheBus();
  usbd::Wakes w;
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  if (!d) return;
  auto it = d->pipes_by_ep.find(endpoint);
  if (it == d->pipes_by_ep.end()) return;
  for (const std::shared_ptr<usbd::Transfer>& t : it->second.queue) t->held = false;
  // OfferLocked drops a held head without listing the endpoint again, so it must be kicked here.
  // One kick is enough, as each head that completes kicks the next.
  usbd::KickLocked(*d, it->second, w);
}

}  // namespace host::usb
