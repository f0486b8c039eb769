// The device side of the bus (host/usb_device.h): what a device model calls to arrive, leave,
// signal its endpoints ready and follow its phase.
#include <thread>

#include "internal/plat.h"
#include "kernel/kernel_placement.h"
#include "usbd/usbd.h"

namespace host::usb {

using usbd::Bus;
using usbd::Device;
using usbd::TheBus;

namespace {

int Rank(Phase p) {
  return static_cast<int>(p);
}

// `here`: the caller holds no lock of the Function and is not inside a call of it, so the
// endpoint's waiting transfer can be offered on its thread, and the routine of a transfer that
// completes there can run there.
void ReadyOn(DeviceId id, BYTE ep, bool here) {
  Bus& bus = TheBus();
  const DWORD self = here ? GetCurrentThreadId() : 0;
  usbd::Wakes w;
  std::unique_lock<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  if (!d) return;
  auto it = d->pipes_by_ep.find(ep);
  if (it == d->pipes_by_ep.end()) return;
  usbd::Endpoint& e = it->second;
  // Busy or already queued for the service thread: that one offers it.
  if (here && !e.busy && !e.scheduled) {
    if (!e.queue.empty()) w.AllowHere(e.queue.front(), self);
    usbd::OfferLocked(lock, bus, *d, e, w);
    usbd::RunHereLocked(lock, w);
  } else {
    usbd::KickLocked(*d, e, w);
  }
}

}  // namespace

DeviceId Plug(std::shared_ptr<Function> function, const DeviceSpec& desc) {
  if (!function) return 0;
  auto dev = std::make_shared<Device>();
  dev->desc = desc;
  dev->function = std::move(function);
  usbd::BuildInfo(*dev);
  Bus& bus = TheBus();
  DeviceId id = 0;
  bool started = false;
  {
    std::unique_lock<std::mutex> lock(bus.mu);
    dev->address = usbd::TakeAddressLocked(bus);
    if (!dev->address) {  // a full bus; no thread started yet
      lock.unlock();
      // Whoever plugs learns only the 0; this says why.
      NKDbgPrintfW(u"USBD: device %04x:%04x not plugged: all %u addresses of the bus are in use\n",
                   desc.vendor, desc.product, static_cast<unsigned>(kMaxDevices));
      return 0;
    }
    for (const Fault& f : bus.arrival_faults) dev->faults.push_back({f, 0});
    id = bus.next_id++;
    dev->id = id;
    // Before its threads start: each places itself on the device's CPU first thing.
    kern::placement::AssignDevice(id);
    try {
      dev->service = std::thread(usbd::ServiceMain, dev);
      dev->completion = std::thread(usbd::CompletionMain, dev);
      dev->life = std::thread(usbd::LifeMain, dev);
      bus.devices[id] = dev;
      usbd::PublishCountsLocked(bus);
      started = true;
    } catch (const std::exception&) {
      // fall through: stop what did start
    }
  }
  if (!started) {
    usbd::StopThreads(*dev);
    kern::placement::ForgetDevice(id);
    return 0;
  }
  return id;
}

void Unplug(DeviceId id) {
  Bus& bus = TheBus();
  usbd::Wakes w;
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  if (d) usbd::UnplugLocked(bus, *d, w);
}

void Ready(DeviceId id, BYTE ep) {
  ReadyOn(id, ep, false);
}

void ReadyHere(DeviceId id, BYTE ep) {
  ReadyOn(id, ep, true);
}

Phase GetPhase(DeviceId id) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  return d ? d->phase : Phase::kGone;
}

bool WaitPhase(DeviceId id, Phase phase, DWORD timeout_ms) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  return plat::WaitFor(bus.phase_cv, lock, timeout_ms, [&] {
    std::shared_ptr<Device> d = usbd::FindById(bus, id);
    return !d || Rank(d->phase) >= Rank(phase);
  });
}

bool WaitControlDone(DeviceId id, DWORD timeout_ms) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  // A control transfer stays on the default pipe's queue from its issue until it ends.
  return plat::WaitFor(bus.trace_cv, lock, timeout_ms, [&] {
    std::shared_ptr<Device> d = usbd::FindById(bus, id);
    if (!d) return true;
    auto it = d->pipes_by_ep.find(0);
    return it == d->pipes_by_ep.end() || it->second.queue.empty();
  });
}

}  // namespace host::usb
