// The simulated USB bus driver: device arrival and removal, the per-endpoint transfer queues,
// the trace and the fault injection.
//
// Threading model
// - Every plugged device gets three std::threads of its own, started by Plug:
//   * the lifecycle thread runs the attach (the clients' USBDeviceAttach), then waits for the
//     removal and runs it: it waits until the completion routines of the transfers that the
//     removal ended have run, calls the notification routines with USB_CLOSE_DEVICE, stops the
//     other two threads (joins them), releases the client module, calls Function::Detached(),
//     marks the device gone and detaches itself. Because each device has its own, a
//     notification that blocks for a long time holds up neither the caller of Unplug nor any
//     other device's arrival or removal.
//   * the service thread is the only thread that calls the device's Function (Control, In,
//     Out). It offers the head transfer of an endpoint when the transfer reaches the head and
//     again after each Ready(); endpoints are served round-robin in the order they became ready.
//   * the completion thread runs the clients' transfer notify routines, one at a time, in
//     completion order. It is never the issuing thread, and a routine that issues a synchronous
//     transfer of its own does not stall the device (the service thread serves it).
// - Issuing threads (client threads) queue the transfer; without a notify routine they then
//   wait on the device's done_cv until the transfer has finished or been cancelled.
// - Unplug, Ready and every USB_FUNCS entry only change state under the lock and wake the
//   threads above, so they may be called from anywhere, including inside a Function callback
//   or a notify routine.
//
// Locking: one mutex, Bus::mu, guards all bus state (see usbd.h). No Function, client entry
// point, routine, module load or registry call runs while it is held; only the platform clock
// (host::Now) is read under it. Condition variables: Bus::phase_cv for phase changes, and per
// device service_cv, completion_cv, done_cv and life_cv, all used with Bus::mu.
//
// Lifetime: devices, pipes and transfers are shared_ptr records found through handle tables;
// a handle is a tag and a never-reused serial, so a stale or foreign handle fails the lookup.
// A gone device leaves the device table but stays alive while a pipe or transfer the client
// has not closed refers to it, so that those handles keep failing with
// ERROR_DEVICE_NOT_CONNECTED rather than looking foreign; host::Reset() drops everything.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "internal/plat.h"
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
      }
    }
  }
}

LPCUSB_INTERFACE FirstInterface(const Device& d) {
  const USB_CONFIGURATION* cfg = d.info.lpActiveConfig;
  return cfg && cfg->dwNumInterfaces ? &cfg->lpInterfaces[0] : nullptr;
}

// ---- the three device threads ------------------------------------------------------------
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
      // A client that declined must not be notified once its module is gone.
      std::lock_guard<std::mutex> lock(bus.mu);
      dev->notify.clear();
    }
    FreeLibrary(module);
  }
}

void LifeMain(std::shared_ptr<Device> dev) {
  Bus& bus = TheBus();
  RunAttach(bus, dev);

  std::unique_lock<std::mutex> lock(bus.mu);
  dev->attach_returned = true;
  if (!dev->removing) dev->phase = dev->accepted ? Phase::kAttached : Phase::kUnclaimed;
  bus.phase_cv.notify_all();
  dev->life_cv.wait(lock, [&] { return dev->removing; });
  // The routines of the transfers the removal ended run before the client hears of it.
  dev->done_cv.wait(lock, [&] { return dev->completions.empty() && !dev->running; });
  dev->notifying = true;
  std::vector<NotifyEntry> routines;
  if (dev->accepted) routines = dev->notify;
  lock.unlock();

  for (const NotifyEntry& n : routines)
    n.routine(n.parameter, USB_CLOSE_DEVICE, nullptr, nullptr, nullptr, nullptr);

  lock.lock();
  dev->stop_workers = true;
  dev->service_cv.notify_all();
  dev->completion_cv.notify_all();
  lock.unlock();
  dev->service.join();
  dev->completion.join();
  // Only now: no routine of the client can run any more.
  if (dev->module) FreeLibrary(dev->module);

  lock.lock();
  dev->module = nullptr;
  std::shared_ptr<Function> function = std::move(dev->function);
  lock.unlock();
  function->Detached();
  function.reset();

  lock.lock();
  dev->phase = Phase::kGone;
  bus.gone_traces[dev->id] = std::move(dev->trace);
  auto it = bus.devices.find(dev->id);
  if (it != bus.devices.end() && it->second == dev) bus.devices.erase(it);
  // Nothing waits for this thread any more; what is left of it touches no platform state.
  if (dev->life.joinable()) dev->life.detach();
  bus.phase_cv.notify_all();
}

// What the device did with the offered step; called with the lock held.
void ApplyStep(Bus& bus, const std::shared_ptr<Transfer>& t, const StepResult& r, DWORD offered) {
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
    CompleteLocked(bus, t, status, false);
    return;
  }
  t->offset += bytes;
  if (r.status != USB_NO_ERROR) {
    CompleteLocked(bus, t, r.status, false);
  } else if (t->offset >= t->out_limit || !r.pending) {
    CompleteLocked(bus, t, USB_NO_ERROR, false);
  }
  // else: the device took what it could; the rest waits for Ready.
}

void ServiceMain(std::shared_ptr<Device> dev) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  for (;;) {
    dev->service_cv.wait(lock, [&] { return dev->stop_workers || !dev->ready.empty(); });
    if (dev->stop_workers) return;
    const BYTE address = dev->ready.front();
    dev->ready.pop_front();
    Endpoint& ep = dev->pipes_by_ep[address];
    ep.ready = false;
    if (ep.queue.empty()) continue;
    std::shared_ptr<Transfer> t = ep.queue.front();
    if (t->held || t->in_service) continue;
    if (t->stall) {
      CompleteLocked(bus, t, USB_STALL_ERROR, false);
      continue;
    }
    const bool control = t->kind == host::usb::Kind::kControl;
    if (!control && !t->in && t->out_limit < t->length && t->offset >= t->out_limit) {
      CompleteLocked(bus, t, USB_NO_ERROR, false);  // partial acceptance reached
      continue;
    }
    BYTE* data = t->data.empty() ? nullptr : t->data.data();
    DWORD offered = t->length;
    if (!control && !t->in) {
      data = data ? data + t->offset : nullptr;
      offered = t->out_limit - t->offset;
    }
    std::shared_ptr<Function> function = dev->function;
    t->in_service = true;
    lock.unlock();
    StepResult r;
    if (control) {
      r = function->Control(t->setup, data, offered);
    } else if (t->in) {
      r = function->In(address, data, offered);
    } else {
      r = function->Out(address, data, offered);
    }
    function.reset();
    lock.lock();
    t->in_service = false;
    if (t->done) continue;  // cancelled while the device had it
    ApplyStep(bus, t, r, offered);
  }
}

void CompletionMain(std::shared_ptr<Device> dev) {
  Bus& bus = TheBus();
  const DWORD self = GetCurrentThreadId();
  std::unique_lock<std::mutex> lock(bus.mu);
  dev->running_thread = self;
  for (;;) {
    dev->completion_cv.wait(lock, [&] { return dev->stop_workers || !dev->completions.empty(); });
    if (dev->completions.empty()) return;
    std::shared_ptr<Transfer> t = std::move(dev->completions.front());
    dev->completions.pop_front();
    if (!t->routine_queued || t->closed) {
      dev->done_cv.notify_all();
      continue;
    }
    t->routine_queued = false;
    dev->running = t;
    lock.unlock();
    t->routine(t->parameter);
    lock.lock();
    dev->running.reset();
    dev->done_cv.notify_all();
  }
}

void StopThreads(Device& d) {
  {
    std::lock_guard<std::mutex> lock(TheBus().mu);
    d.stop_workers = true;
    d.service_cv.notify_all();
    d.completion_cv.notify_all();
  }
  if (d.service.joinable()) d.service.join();
  if (d.completion.joinable()) d.completion.join();
}

std::shared_ptr<Device> FindById(Bus& bus, DeviceId id) {
  auto it = bus.devices.find(id);
  return it == bus.devices.end() ? nullptr : it->second;
}

// host::Reset(): unplug everything, wait for the removals, forget every record.
void ResetBus() {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.mu);
  for (auto& [id, d] : bus.devices) UnplugLocked(bus, *d);
  constexpr DWORD kRemovalBoundMs = 5000;
  if (!plat::WaitFor(bus.phase_cv, lock, kRemovalBoundMs, [&] { return bus.devices.empty(); })) {
    // A client still blocks its removal; its lifecycle thread finishes on its own.
    for (auto& [id, d] : bus.devices)
      std::fprintf(stderr, "usbd: removal of device %u (%s) still blocked at reset\n", id,
                   d->desc.name.c_str());
  }
  std::map<DeviceId, std::shared_ptr<Device>> devices;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pipe>> pipes;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers;
  std::map<DeviceId, std::deque<host::usb::TraceEntry>> traces;
  devices.swap(bus.devices);
  pipes.swap(bus.pipes);
  transfers.swap(bus.transfers);
  traces.swap(bus.gone_traces);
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

void KickLocked(Device& d, Endpoint& ep) {
  if (ep.ready || d.removing) return;
  ep.ready = true;
  d.ready.push_back(ep.address);
  d.service_cv.notify_one();
}

void CompleteLocked(Bus& bus, const std::shared_ptr<Transfer>& tp, DWORD status, bool cancelled) {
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
  Endpoint& ep = d.pipes_by_ep[t.endpoint];
  auto pos = std::find(ep.queue.begin(), ep.queue.end(), tp);
  if (pos != ep.queue.end()) {
    const bool was_head = pos == ep.queue.begin();
    ep.queue.erase(pos);
    if (was_head && !ep.queue.empty()) KickLocked(d, ep);
  }
  if (!cancelled) ep.halted = status == USB_STALL_ERROR;
  if (t.routine && !t.closed) {
    t.routine_queued = true;
    d.completions.push_back(tp);
    d.completion_cv.notify_one();
  }
  d.done_cv.notify_all();
  (void)bus;
}

void UnplugLocked(Bus& bus, Device& d) {
  if (d.removing) return;
  d.removing = true;
  d.phase = Phase::kRemoving;
  for (auto& [address, ep] : d.pipes_by_ep) {
    ep.ready = false;
    std::deque<std::shared_ptr<Transfer>> pending = ep.queue;
    for (const std::shared_ptr<Transfer>& t : pending)
      CompleteLocked(bus, t, USB_DEVICE_NOT_RESPONDING_ERROR, true);
  }
  d.ready.clear();
  d.done_cv.notify_all();
  d.life_cv.notify_all();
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
    std::lock_guard<std::mutex> lock(bus.mu);
    id = bus.next_id++;
    dev->id = id;
    try {
      dev->service = std::thread(usbd::ServiceMain, dev);
      dev->completion = std::thread(usbd::CompletionMain, dev);
      dev->life = std::thread(usbd::LifeMain, dev);
      bus.devices[id] = dev;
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
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  if (d) usbd::UnplugLocked(bus, *d);
}

void Ready(DeviceId id, BYTE ep) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  if (!d) return;
  auto it = d->pipes_by_ep.find(ep);
  if (it != d->pipes_by_ep.end()) usbd::KickLocked(*d, it->second);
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
  if (std::shared_ptr<Device> d = usbd::FindById(bus, id)) return {d->trace.begin(), d->trace.end()};
  auto it = bus.gone_traces.find(id);
  if (it == bus.gone_traces.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void ClearTrace(DeviceId id) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  if (std::shared_ptr<Device> d = usbd::FindById(bus, id)) {
    d->trace.clear();
    d->trace_base = d->trace_next;
  } else {
    bus.gone_traces.erase(id);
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

void ReleaseHeld(DeviceId id, BYTE endpoint) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = usbd::FindById(bus, id);
  if (!d) return;
  auto it = d->pipes_by_ep.find(endpoint);
  if (it == d->pipes_by_ep.end()) return;
  for (const std::shared_ptr<usbd::Transfer>& t : it->second.queue) t->held = false;
  if (!it->second.queue.empty()) usbd::KickLocked(*d, it->second);
}

}  // namespace host::usb
