// The simulated USB bus driver: device arrival and removal, the per-endpoint transfer queues,
// the trace and the fault injection.
//
// Threading model
// - Every plugged device gets three std::threads of its own, started by Plug:
//   * the lifecycle thread runs the attach (the clients' USBDeviceAttach; a client that declines
//     has its transfers ended and their routines run before its module is released), then waits
//     for the removal and runs it: it waits until the completion routines of the transfers that
//     the removal ended have run, calls the notification routines with USB_CLOSE_DEVICE, stops
//     the other two threads (joins them), waits for Function calls still running on issuing
//     threads, releases the client module, calls Function::Detached(), marks the device gone
//     and detaches itself. Because each device has its own, a notification that blocks for a
//     long time holds up neither the caller of Unplug nor any other device's arrival or removal.
//   * the service thread offers the head transfer of an endpoint to the device's Function
//     (Control, In, Out) when the transfer reaches the head, again after each Ready(), and for
//     an interrupt IN endpoint not before its next poll is due; endpoints are served round-robin
//     in the order they became ready.
//   * the completion thread runs the clients' transfer notify routines, one at a time, in
//     completion order. It is never the issuing thread, and a routine that issues a synchronous
//     transfer of its own does not stall the device.
// - Issuing threads (client threads) queue the transfer. A synchronous one (no notify routine)
//   that is alone on its endpoint is offered on the issuing thread itself, which then waits on
//   the transfer's own condition variable only when the device NAKed it; the service thread
//   takes the later offers. So the Function is called from the service thread and from client
//   threads, but never twice at once for one endpoint (Endpoint::busy).
// - Unplug, Ready and every USB_FUNCS entry only change state under the lock and wake the
//   threads above, so they may be called from anywhere, including inside a Function callback
//   or a notify routine.
//
// Locking: one mutex, Bus::mu, guards all bus state (see usbd.h). No Function, client entry
// point, routine, module load or registry call runs while it is held; only the platform clock
// is read under it. Condition variables, all used with Bus::mu: Bus::phase_cv for phase
// changes; Bus::trace_cv for trace entries added or finished (tests wait on it, and a model in
// WaitControlDone); per device service_cv, completion_cv and life_cv, each waited on by that one
// thread; per transfer cv, waited on by that transfer's issuer or closer only. Wake-ups are
// collected under the lock and given after it has been released (Wakes). The capture hooks
// (capture.cpp) run under it too: they read the clock and fill the captures' queues.
//
// Lifetime: devices, pipes and transfers are shared_ptr records found through handle tables;
// a handle is a tag and a never-reused serial, so a stale or foreign handle fails the lookup.
// A gone device leaves the device table but stays alive while a pipe or transfer the client
// has not closed refers to it, so that those handles keep failing with
// ERROR_DEVICE_NOT_CONNECTED rather than looking foreign; host::Reset() drops everything.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "internal/plat.h"
#include "kernel/kernel_clock.h"
#include "usbd/usbd.h"

namespace usbd {

Bus& TheBus() {
  static Bus* bus = new Bus;  // never destroyed: device threads may still use it at exit
  return *bus;
}

namespace {

using host::usb::Fault;
using host::usb::Function;
using host::usb::StepResult;

int Rank(Phase p) {
  return static_cast<int>(p);
}

// ---- device information ----------------------------------------------------------------
void BuildInfo(Device& d) {
  const host::usb::DeviceSpec& s = d.desc;
  const size_t nc = s.configs.size();
  d.configs.resize(nc);
  d.interfaces.resize(nc);
  d.endpoints.resize(nc);
  for (size_t c = 0; c < nc; ++c) {
    const host::usb::ConfigSpec& cs = s.configs[c];
    d.interfaces[c].resize(cs.interfaces.size());
    d.endpoints[c].resize(cs.interfaces.size());
    DWORD total = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    std::vector<BYTE> numbers;
    for (size_t i = 0; i < cs.interfaces.size(); ++i) {
      const host::usb::InterfaceSpec& is = cs.interfaces[i];
      if (std::find(numbers.begin(), numbers.end(), is.number) == numbers.end()) numbers.push_back(is.number);
      std::vector<USB_ENDPOINT>& eps = d.endpoints[c][i];
      eps.resize(is.endpoints.size());
      for (size_t e = 0; e < is.endpoints.size(); ++e) {
        const host::usb::EndpointSpec& es = is.endpoints[e];
        USB_ENDPOINT& ep = eps[e];
        ep.dwCount = sizeof(USB_ENDPOINT);
        ep.Descriptor = {
            sizeof(USB_ENDPOINT_DESCRIPTOR), 5, es.address, es.attributes, es.max_packet, es.interval};
        ep.lpvExtended = nullptr;
      }
      USB_INTERFACE& itf = d.interfaces[c][i];
      itf.dwCount = sizeof(USB_INTERFACE);
      itf.Descriptor = {sizeof(USB_INTERFACE_DESCRIPTOR),
                        4,
                        is.number,
                        is.alternate,
                        static_cast<UCHAR>(eps.size()),
                        is.cls,
                        is.subclass,
                        is.protocol,
                        0};
      itf.lpvExtended = nullptr;
      itf.lpEndpoints = eps.empty() ? nullptr : eps.data();
      total +=
          sizeof(USB_INTERFACE_DESCRIPTOR) + static_cast<DWORD>(eps.size() * sizeof(USB_ENDPOINT_DESCRIPTOR));
    }
    USB_CONFIGURATION& cfg = d.configs[c];
    cfg.dwCount = sizeof(USB_CONFIGURATION);
    cfg.Descriptor = {sizeof(USB_CONFIGURATION_DESCRIPTOR),
                      2,
                      static_cast<USHORT>(total),
                      static_cast<UCHAR>(numbers.size()),
                      cs.value,
                      0,
                      cs.attributes,
                      cs.max_power};
    cfg.lpvExtended = nullptr;
    cfg.dwNumInterfaces = static_cast<DWORD>(d.interfaces[c].size());
    cfg.lpInterfaces = d.interfaces[c].empty() ? nullptr : d.interfaces[c].data();
  }
  d.info.dwCount = sizeof(USB_DEVICE);
  d.info.Descriptor = {sizeof(USB_DEVICE_DESCRIPTOR),
                       1,
                       0x0200,
                       s.cls,
                       s.subclass,
                       s.protocol,
                       64,
                       s.vendor,
                       s.product,
                       s.release,
                       0,
                       0,
                       0,
                       static_cast<UCHAR>(nc)};
  d.info.lpConfigs = nc ? d.configs.data() : nullptr;
  d.info.lpActiveConfig = s.active_config < nc ? &d.configs[s.active_config] : nullptr;

  Endpoint& control = d.pipes_by_ep[0];
  control.address = 0;
  control.type = USB_ENDPOINT_TYPE_CONTROL;
  if (s.active_config < nc) {
    for (const host::usb::InterfaceSpec& is : s.configs[s.active_config].interfaces) {
      for (const host::usb::EndpointSpec& es : is.endpoints) {
        if (es.address == 0 || d.pipes_by_ep.count(es.address)) continue;  // first alternate wins
        Endpoint& ep = d.pipes_by_ep[es.address];
        ep.address = es.address;
        ep.type = es.attributes & USB_ENDPOINT_TYPE_MASK;
        if (ep.type == USB_ENDPOINT_TYPE_INTERRUPT && (es.address & USB_ENDPOINT_DIRECTION_MASK))
          ep.interval_ns = std::int64_t{es.interval} * 1000000;
      }
    }
  }
}

LPCUSB_INTERFACE FirstInterface(const Device& d) {
  const USB_CONFIGURATION* cfg = d.info.lpActiveConfig;
  return cfg && cfg->dwNumInterfaces ? &cfg->lpInterfaces[0] : nullptr;
}

// ---- the three device threads ------------------------------------------------------------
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

void LifeMain(std::shared_ptr<Device> dev) {
  Bus& bus = TheBus();
  Device& d = *dev;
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

// What the device did with the offered step; called with the lock held.
void ApplyStep(Bus& bus, const std::shared_ptr<Transfer>& t, const StepResult& r, DWORD offered, Wakes& w) {
  const DWORD bytes = std::min(r.bytes, offered);
  if (t->kind == host::usb::Kind::kControl || t->in) {
    if (r.status == USB_NO_ERROR && r.pending && bytes == 0) return;  // NAK: wait for Ready
    if (t->in) {
      t->transferred = bytes;
    } else {
      t->offset = bytes;
    }
    DWORD status = r.status;
    // A short IN completes without error only when the client allowed it.
    if (status == USB_NO_ERROR && t->in && bytes < t->length && !(t->flags & USB_SHORT_TRANSFER_OK))
      status = USB_DATA_UNDERRUN_ERROR;
    CompleteLocked(bus, t, status, false, w);
    return;
  }
  t->offset += bytes;
  if (r.status != USB_NO_ERROR) {
    CompleteLocked(bus, t, r.status, false, w);
  } else if (t->offset >= t->out_limit || !r.pending) {
    CompleteLocked(bus, t, USB_NO_ERROR, false, w);
  }
  // else: the device took what it could; the rest waits for Ready.
}

// CLEAR_FEATURE(ENDPOINT_HALT): the bus keeps the halt for both ends, so it answers the request
// itself instead of the Function.
bool IsClearHalt(const USB_DEVICE_REQUEST& s) {
  return s.bmRequestType == (USB_REQUEST_HOST_TO_DEVICE | USB_REQUEST_STANDARD | USB_REQUEST_FOR_ENDPOINT) &&
         s.bRequest == USB_REQUEST_CLEAR_FEATURE && s.wValue == USB_FEATURE_ENDPOINT_STALL && s.wLength == 0;
}

void ServeClearHaltLocked(Bus& bus, Device& d, const std::shared_ptr<Transfer>& t, Wakes& w) {
  auto target = d.pipes_by_ep.find(static_cast<BYTE>(t->setup.wIndex & 0xFF));
  if (target == d.pipes_by_ep.end() || (t->setup.wIndex & 0xFF70)) {
    CompleteLocked(bus, t, USB_STALL_ERROR, false, w);  // no such endpoint
    return;
  }
  CompleteLocked(bus, t, USB_NO_ERROR, false, w);
  ClearHaltLocked(d, target->second, w);
}

// Lists an interrupt endpoint whose next poll is not due yet; the service thread sleeps until
// the earliest of them.
void SchedulePollLocked(Device& d, Endpoint& ep, Wakes& w) {
  if (ep.scheduled) return;
  ep.scheduled = true;
  d.polls.push_back(ep.address);
  w.Service(d);
}

// Moves the polls that are due to the ready list; returns the platform time of the earliest
// one still to come, 0 when there is none.
std::int64_t DuePollsLocked(Device& d) {
  if (d.polls.empty()) return 0;
  const std::int64_t now = kern::NowNs();
  std::int64_t earliest = 0;
  for (size_t i = 0; i < d.polls.size();) {
    const std::int64_t due = d.pipes_by_ep[d.polls[i]].next_poll_ns;
    if (due <= now) {
      d.ready.push_back(d.polls[i]);
      d.polls.erase(d.polls.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (earliest == 0 || due < earliest) earliest = due;
    ++i;
  }
  return earliest;
}

void ServiceMain(std::shared_ptr<Device> dev) {
  Bus& bus = TheBus();
  Device& d = *dev;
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
  const DWORD self = GetCurrentThreadId();
  Wakes w;
  std::unique_lock<std::mutex> lock(bus.mu);
  d.running_thread = self;
  for (;;) {
    if (d.completions.empty()) {
      if (d.stop_workers) return;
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
      d.running = t;
      lock.unlock();
      w.Deliver();
      t->routine(t->parameter);
      lock.lock();
      d.running.reset();
      if (t->waiters) w.Waiters(t);  // a CloseTransfer waits for this return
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

std::shared_ptr<Device> FindById(Bus& bus, DeviceId id) {
  auto it = bus.devices.find(id);
  return it == bus.devices.end() ? nullptr : it->second;
}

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
  bus.next_address = 1;
  PublishCountsLocked(bus);
  lock.unlock();
  // The records are destroyed here, outside the lock.
}

[[maybe_unused]] const bool kResetHookAdded = (plat::AddResetHook(10, ResetBus), true);

}  // namespace

// ---- shared with funcs.cpp ---------------------------------------------------------------
std::shared_ptr<Device> FindDeviceLocked(USB_HANDLE h) {
  std::uint64_t serial = 0;
  if (!DecodeHandle(h, Tag::kDevice, &serial) || serial > 0xFFFFFFFFu) return nullptr;
  return FindById(TheBus(), static_cast<DeviceId>(serial));
}

Wakes::DeviceWakes& Wakes::Slot(Device& d) {
  for (DeviceWakes& s : devices_)
    if (s.device.get() == &d) return s;
  devices_.push_back({d.shared_from_this()});
  return devices_.back();
}

void Wakes::Deliver() {
  for (const std::shared_ptr<Transfer>& t : transfers_) t->cv.notify_all();
  transfers_.clear();
  for (const DeviceWakes& s : devices_) {
    if (s.service) s.device->service_cv.notify_one();
    if (s.completion) s.device->completion_cv.notify_one();
    if (s.life) s.device->life_cv.notify_one();
  }
  devices_.clear();
  if (trace_) TheBus().trace_cv.notify_all();
  trace_ = false;
}

void KickLocked(Device& d, Endpoint& ep, Wakes& w) {
  if (d.removing || ep.queue.empty()) return;
  if (ep.busy) {
    ep.offer_again = true;
    return;
  }
  if (ep.scheduled) return;
  ep.scheduled = true;
  d.ready.push_back(ep.address);
  w.Service(d);
}

void OfferLocked(std::unique_lock<std::mutex>& lock, Bus& bus, Device& d, Endpoint& ep, Wakes& w) {
  if (d.removing || ep.queue.empty()) return;
  if (ep.busy) {
    ep.offer_again = true;
    return;
  }
  const std::shared_ptr<Transfer> t = ep.queue.front();
  if (t->held) return;
  if (t->stall || (ep.halted && ep.address != 0)) {
    CompleteLocked(bus, t, USB_STALL_ERROR, false, w);
    return;
  }
  const bool control = t->kind == host::usb::Kind::kControl;
  if (control && IsClearHalt(t->setup)) {
    ServeClearHaltLocked(bus, d, t, w);
    return;
  }
  if (!control && !t->in && t->out_limit < t->length && t->offset >= t->out_limit) {
    CompleteLocked(bus, t, USB_NO_ERROR, false, w);  // partial acceptance reached
    return;
  }
  if (ep.interval_ns) {
    const std::int64_t now = kern::NowNs();
    if (now < ep.next_poll_ns) {
      SchedulePollLocked(d, ep, w);
      return;
    }
    ep.next_poll_ns = now + ep.interval_ns;
  }
  BYTE* data = t->data.empty() ? nullptr : t->data.data();
  DWORD offered = t->length;
  if (!control && !t->in) {
    data = data ? data + t->offset : nullptr;
    offered = t->out_limit - t->offset;
  }
  std::shared_ptr<Function> function = d.function;
  ep.busy = true;
  ++d.calls;
  lock.unlock();
  w.Deliver();
  StepResult r;
  if (control) {
    r = function->Control(t->setup, data, offered);
  } else if (t->in) {
    r = function->In(ep.address, data, offered);
  } else {
    r = function->Out(ep.address, data, offered);
  }
  function.reset();
  lock.lock();
  ep.busy = false;
  if (--d.calls == 0 && d.removing) w.Life(d);
  if (!t->done) ApplyStep(bus, t, r, offered, w);  // else cancelled while the device had it
  if (ep.offer_again) {
    ep.offer_again = false;
    KickLocked(d, ep, w);
  }
}

void ClearHaltLocked(Device& d, Endpoint& ep, Wakes& w) {
  ep.halted = false;
  KickLocked(d, ep, w);
}

void PublishCountsLocked(Bus& bus) {
  plat::LiveCounters& live = plat::Live();
  live.usb_devices = static_cast<long>(bus.devices.size());
  live.usb_pipes = static_cast<long>(bus.pipes.size());
  live.usb_transfers = static_cast<long>(bus.transfers.size());
  live.usb_notifications = bus.notifications;
}

void CompleteLocked(Bus& bus, const std::shared_ptr<Transfer>& tp, DWORD status, bool cancelled, Wakes& w) {
  Transfer& t = *tp;
  if (t.done) return;
  Device& d = *t.device;
  t.done = true;
  t.status = status;
  if (!t.in) {
    t.transferred = t.offset;
  } else if (cancelled) {
    t.transferred = 0;
  }
  if (t.in && !cancelled && t.transferred && t.client_buffer)
    std::memcpy(t.client_buffer, t.data.data(), t.transferred);
  if (t.trace_seq >= d.trace_base && t.trace_seq - d.trace_base < d.trace.size()) {
    host::usb::TraceEntry& e = d.trace[t.trace_seq - d.trace_base];
    e.transferred = t.transferred;
    e.status = status;
    e.completed = !cancelled;
    e.cancelled = cancelled;
    e.completed_ms = host::Now();
    if (t.in) e.data.assign(t.data.begin(), t.data.begin() + t.transferred);
  }
  if (CaptureActive()) CaptureCompleteLocked(t, cancelled);
  Endpoint& ep = d.pipes_by_ep[t.endpoint];
  // A halted bulk or interrupt endpoint stays halted until the host clears it; the default
  // pipe takes the next setup packet whatever the last one got.
  if (!cancelled && status == USB_STALL_ERROR && ep.address != 0) ep.halted = true;
  auto pos = std::find(ep.queue.begin(), ep.queue.end(), tp);
  if (pos != ep.queue.end()) {
    const bool was_head = pos == ep.queue.begin();
    ep.queue.erase(pos);
    if (was_head) KickLocked(d, ep, w);
  }
  if (t.routine && !t.closed) {
    t.routine_queued = true;
    d.completions.push_back(tp);
    w.Completion(d);
  }
  if (t.waiters) w.Waiters(tp);
  w.Trace();
  (void)bus;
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

// ---- the device side ---------------------------------------------------------------------
namespace host::usb {

using usbd::Bus;
using usbd::Device;
using usbd::TheBus;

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
      NKDbgPrintfW(u"USBD: device %04x:%04x not plugged: all %u addresses of the bus are in use\n", desc.vendor,
                   desc.product, static_cast<unsigned>(kMaxDevices));
      return 0;
    }
    id = bus.next_id++;
    dev->id = id;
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

namespace {

// `here`: the caller holds no lock of the Function and is not inside a call of it, so the
// endpoint's waiting transfer can be offered on its thread.
void ReadyOn(DeviceId id, BYTE ep, bool here) {
  Bus& bus = TheBus();
  usbd::Wakes w;
  std::unique_lock<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  if (!d) return;
  auto it = d->pipes_by_ep.find(ep);
  if (it == d->pipes_by_ep.end()) return;
  usbd::Endpoint& e = it->second;
  // Busy or already queued for the service thread: that one offers it.
  if (here && !e.busy && !e.scheduled)
    usbd::OfferLocked(lock, bus, *d, e, w);
  else
    usbd::KickLocked(*d, e, w);
}

}  // namespace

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
    return !d || usbd::Rank(d->phase) >= usbd::Rank(phase);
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

bool WaitIdle(DWORD timeout_ms) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  return plat::WaitFor(bus.phase_cv, lock, timeout_ms, [&] {
    for (const auto& [id, d] : bus.devices)
      if (d->phase == Phase::kArriving || d->phase == Phase::kRemoving) return false;
    return true;
  });
}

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
    d->trace_base = d->trace_next;
  } else if (auto it = bus.gone_traces.find(id); it != bus.gone_traces.end()) {
    bus.gone_entries -= it->second.size();
    bus.gone_traces.erase(it);
    bus.gone_order.erase(std::find(bus.gone_order.begin(), bus.gone_order.end(), id));
  }
}

void InjectFault(DeviceId id, const Fault& fault) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  if (std::shared_ptr<Device> d = usbd::FindById(bus, id)) d->faults.push_back({fault, 0});
}

void ClearFaults(DeviceId id) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  if (std::shared_ptr<Device> d = usbd::FindById(bus, id)) d->faults.clear();
}

bool WaitTrace(DeviceId id, const std::function<bool(const std::vector<TraceEntry>&)>& pred,
               DWORD timeout_ms) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  return plat::WaitFor(bus.trace_cv, lock, timeout_ms, [&] { return pred(usbd::TraceLocked(bus, id)); });
}

bool WaitHeld(DeviceId id, BYTE endpoint, size_t count, DWORD timeout_ms) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  return plat::WaitFor(bus.trace_cv, lock, timeout_ms, [&] {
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
      std::fill(t->data.begin(), t->data.end(), 0);
      std::copy_n(data.begin(), std::min<size_t>(data.size(), n), t->data.begin());
      t->transferred = n;
    } else {
      t->offset = n;
    }
    t->held = false;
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
  usbd::KickLocked(*d, it->second, w);
}

}  // namespace host::usb
