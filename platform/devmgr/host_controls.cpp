// host::devmgr: what tests and tools see of the device manager.
#include "devmgr/devmgr.h"
#include "host/devmgr.h"

namespace devmgr {
namespace {

// Caller holds Manager::mu.
std::vector<host::devmgr::Device> SnapshotLocked(const Manager& m) {
  std::vector<host::devmgr::Device> list;
  for (const auto& d : m.devices) {
    if (d->state == State::kActivating) continue;
    list.push_back({d->handle, d->device_key, d->active_key, d->legacy_name, d->device_name, d->index,
                    d->client_info, d->context, d->state == State::kRemoving, d->cpu});
  }
  return list;
}

}  // namespace
}  // namespace devmgr

namespace host::devmgr {

std::vector<Device> Devices() {
  ::devmgr::Manager& m = ::devmgr::M();
  std::lock_guard<std::mutex> lock(m.mu);
  return ::devmgr::SnapshotLocked(m);
}

bool FindDevice(std::u16string_view name, Device* out) {
  std::shared_ptr<::devmgr::Device> d = ::devmgr::FindActive(name);
  if (!d) return false;
  // FindActive has released Manager::mu by now and Devices takes it again. A device that vanished
  // in between gives false and leaves *out alone; one whose removal has just begun is still
  // returned, with removing set.
  for (const Device& x : Devices()) {
    if (x.handle == d->handle) {
      *out = x;
      return true;
    }
  }
  return false;
}

void OnDeactivation(DeactivationHook hook) {
  ::devmgr::Manager& m = ::devmgr::M();
  std::lock_guard<std::mutex> lock(m.mu);
  m.hook = std::move(hook);
}

void WithholdLegacyNames(bool on) {
  ::devmgr::Manager& m = ::devmgr::M();
  std::lock_guard<std::mutex> lock(m.mu);
  m.withhold_names = on;
}

bool WaitDevices(const std::function<bool(const std::vector<Device>&)>& pred, DWORD timeout_ms) {
  ::devmgr::Manager& m = ::devmgr::M();
  std::unique_lock<std::mutex> lock(m.mu);
  // Each test of pred gets a new snapshot, taken while the lock is held.
  return plat::WaitFor(m.changed, lock, timeout_ms, [&] { return pred(::devmgr::SnapshotLocked(m)); });
}

bool WaitForPort(std::u16string_view name, DWORD timeout_ms) {
  // The predicate compares names itself because FindActive would lock Manager::mu a second time on
  // this thread.
  return WaitDevices(
      [&](const std::vector<Device>& list) {
        for (const Device& d : list)
          if (!d.removing && ::devmgr::Names(d.legacy_name, d.device_name, name)) return true;
        return false;
      },
      timeout_ms);
}

}  // namespace host::devmgr
