// The three threads of each plugged device (see bus.cpp): the lifecycle thread (attach, removal),
// the service thread (offers endpoints' head transfers) and the completion thread (clients'
// notify routines), and the start of a removal.
#include <algorithm>

#include "kernel/kernel_clock.h"
#include "kernel/kernel_placement.h"
#include "usbd/usbd.h"

namespace usbd {

using host::usb::Function;

namespace {

// Ends every unfinished transfer of the device with `status` (a cancellation).
void EndAllLocked(Bus& bus, Device& d, DWORD status, Wakes& w) {
  for (auto& [address, ep] : d.pipes_by_ep) {
    std::deque<std::shared_ptr<Transfer>> pending = ep.queue;
    for (const std::shared_ptr<Transfer>& t : pending) CompleteLocked(bus, t, status, true, w);
  }
}

// A client that declined is not called again once its module is released: its notification
// goes, its transfers end and the routines of those transfers have returned before.
void ReleaseDeclined(Bus& bus, Device& d) {
  Wakes w;
  std::unique_lock<std::mutex> lock(bus.mu);
  bus.notifications -= static_cast<long>(d.notify.size());
  d.notify.clear();
  d.declining = true;
  EndAllLocked(bus, d, USB_CANCELED_ERROR, w);
  PublishCountsLocked(bus);
  d.life_wait = "the completion routines of a client that declined the device to return";
  lock.unlock();
  w.Deliver();
  lock.lock();
  d.life_cv.wait(lock, [&] { return d.completions.empty() && !d.running; });
  d.declining = false;
  d.life_wait = "the client's USBDeviceAttach to return";
}

// Offers the clients to the device, most specific registration first, until one accepts.
void RunAttach(Bus& bus, const std::shared_ptr<Device>& dev) {
  std::vector<Candidate> candidates = FindClients(dev->desc);
  auto handle = static_cast<USB_HANDLE>(EncodeHandle(Tag::kDevice, dev->id));
  for (Candidate& c : candidates) {
    HMODULE module = LoadLibraryW(c.dll.c_str());
    if (!module) continue;
    auto attach = ProcAs<LPUSB_DEVICE_ATTACH>(GetProcAddressW(module, u"USBDeviceAttach"));
    if (attach) {
      BOOL accept = FALSE;
      BOOL ok = attach(handle, &kFuncs, FirstInterface(*dev), c.driver_id.c_str(), &accept, &c.settings, 0);
      if (ok && accept) {
        std::lock_guard<std::mutex> lock(bus.mu);
        dev->module = module;
        dev->accepted = true;
        return;
      }
      ReleaseDeclined(bus, *dev);
    }
    FreeLibrary(module);
  }
}

// Keeps the trace of a device that is gone; the traces of removed devices share one budget,
// the earliest removed giving way first. So both the entries and the devices kept are bounded.
void KeepGoneTraceLocked(Bus& bus, Device& d) {
  if (d.trace.empty()) return;
  bus.gone_entries += d.trace.size();
  bus.gone_traces[d.id] = std::move(d.trace);
  bus.gone_order.push_back(d.id);
  while (bus.gone_entries > kGoneTraceLimit) {
    auto oldest = bus.gone_traces.find(bus.gone_order.front());
    std::deque<host::usb::TraceEntry>& entries = oldest->second;
    const size_t drop = std::min(entries.size(), bus.gone_entries - kGoneTraceLimit);
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
    bus.gone_entries -= drop;
    if (entries.empty()) {
      bus.gone_traces.erase(oldest);
      bus.gone_order.pop_front();
    }
  }
}

}  // namespace

void LifeMain(std::shared_ptr<Device> dev) {
  Bus& bus = TheBus();
  Device& d = *dev;
  // First: the client's threads, created from here, start on the device's CPU too.
  kern::placement::PlaceDeviceThread(d.id);
  RunAttach(bus, dev);

  std::unique_lock<std::mutex> lock(bus.mu);
  d.attach_returned = true;
  if (!d.removing) d.phase = d.accepted ? Phase::kAttached : Phase::kUnclaimed;
  bus.phase_cv.notify_all();
  d.life_wait = "its removal (Unplug)";
  d.life_cv.wait(lock, [&] { return d.removing; });
  // The routines of the transfers the removal ended run before the client hears of it.
  d.life_wait = "the completion routines of the transfers it ended to return";
  d.life_cv.wait(lock, [&] { return d.completions.empty() && !d.running; });
  d.notifying = true;
  std::vector<NotifyEntry> routines;
  if (d.accepted) routines = d.notify;
  d.life_wait = "the client's notification routine (USB_CLOSE_DEVICE) to return";
  lock.unlock();

  for (const NotifyEntry& n : routines)
    n.routine(n.parameter, USB_CLOSE_DEVICE, nullptr, nullptr, nullptr, nullptr);

  lock.lock();
  d.stop_workers = true;
  d.life_wait = "its service and completion threads to end";
  lock.unlock();
  d.service_cv.notify_all();
  d.completion_cv.notify_all();
  d.service.join();
  d.completion.join();
  lock.lock();
  // A client thread may still be inside a Function call that the removal overtook.
  d.life_wait = "the device model's calls on client threads to return";
  d.life_cv.wait(lock, [&] { return d.calls == 0; });
  HMODULE module = d.module;
  d.module = nullptr;
  d.life_wait = "the release of the client module to return";
  lock.unlock();
  // Only now: no routine of the client can run any more.
  if (module) FreeLibrary(module);

  lock.lock();
  std::shared_ptr<Function> function = std::move(d.function);
  d.life_wait = "the device model's Detached() to return";
  lock.unlock();
  function->Detached();
  function.reset();

  kern::placement::ForgetDevice(d.id);
  lock.lock();
  d.phase = Phase::kGone;
  KeepGoneTraceLocked(bus, d);
  bus.notifications -= static_cast<long>(d.notify.size());
  d.notify.clear();
  auto it = bus.devices.find(d.id);
  if (it != bus.devices.end() && it->second == dev) bus.devices.erase(it);
  PublishCountsLocked(bus);
  // Nothing waits for this thread any more; what is left of it touches no platform state.
  if (d.life.joinable()) d.life.detach();
  // The record goes before anyone hears that the removal has ended, so that whoever waits for
  // it finds the device's memory returned too (a leak check that counts allocations across a
  // plug and its removal sees them balanced). Its members call nothing out.
  dev.reset();
  bus.phase_cv.notify_all();
}

void ServiceMain(std::shared_ptr<Device> dev) {
  Bus& bus = TheBus();
  Device& d = *dev;
  kern::placement::PlaceDeviceThread(d.id);
  Wakes w;
  std::unique_lock<std::mutex> lock(bus.mu);
  for (;;) {
    if (d.stop_workers) return;
    const std::int64_t next_poll = DuePollsLocked(d);
    if (d.ready.empty()) {
      if (!w.Empty()) {
        lock.unlock();
        w.Deliver();
        lock.lock();
      } else if (next_poll) {
        d.service_cv.wait_for(lock,
                              kern::RealFromPlatformNs(std::max<std::int64_t>(next_poll - kern::NowNs(), 0)));
      } else {
        d.service_cv.wait(lock);
      }
      continue;
    }
    const BYTE address = d.ready.front();
    d.ready.pop_front();
    Endpoint& ep = d.pipes_by_ep[address];
    ep.scheduled = false;
    OfferLocked(lock, bus, d, ep, w);
  }
}

void CompletionMain(std::shared_ptr<Device> dev) {
  Bus& bus = TheBus();
  Device& d = *dev;
  kern::placement::PlaceDeviceThread(d.id);
  const DWORD self = GetCurrentThreadId();
  Wakes w;
  std::unique_lock<std::mutex> lock(bus.mu);
  for (;;) {
    // A routine running on another thread (the one that completed its transfer) goes first;
    // that thread wakes this one when it returns.
    if (d.completions.empty() || d.running) {
      if (d.completions.empty() && d.stop_workers) return;
      if (!w.Empty()) {
        lock.unlock();
        w.Deliver();
        lock.lock();
      } else {
        d.completion_cv.wait(lock);
      }
      continue;
    }
    std::shared_ptr<Transfer> t = std::move(d.completions.front());
    d.completions.pop_front();
    if (t->routine_queued && !t->closed) {
      t->routine_queued = false;
      ClaimRoutineLocked(d, t, self);
      RunRoutineLocked(lock, d, t, w);
    }
    if (d.completions.empty() && (d.removing || d.declining)) w.Life(d);
  }
}

void StopThreads(Device& d) {
  {
    std::lock_guard<std::mutex> lock(TheBus().mu);
    d.stop_workers = true;
  }
  d.service_cv.notify_all();
  d.completion_cv.notify_all();
  if (d.service.joinable()) d.service.join();
  if (d.completion.joinable()) d.completion.join();
}

void UnplugLocked(Bus& bus, Device& d, Wakes& w) {
  if (d.removing) return;
  d.removing = true;
  d.phase = Phase::kRemoving;
  for (auto& [address, ep] : d.pipes_by_ep) ep.scheduled = false;
  // Everything unfinished ends; nothing is offered any more (KickLocked and OfferLocked look
  // at `removing`).
  EndAllLocked(bus, d, USB_DEVICE_NOT_RESPONDING_ERROR, w);
  d.ready.clear();
  d.polls.clear();
  w.Life(d);
  bus.phase_cv.notify_all();
}

}  // namespace usbd
