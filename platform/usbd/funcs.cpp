// The function table the bus lends each attached device (USB_FUNCS). Every entry looks its
// handles up in the bus's tables first, so a stale, foreign or closed handle fails with
// ERROR_INVALID_HANDLE instead of being dereferenced.
#include <algorithm>
#include <cstring>
#include <new>

#include "host/host.h"
#include "usbd/usbd.h"

namespace usbd {
namespace {

using host::usb::Fault;
using host::usb::Kind;

std::shared_ptr<Pipe> FindPipeLocked(USB_PIPE h) {
  std::uint64_t serial = 0;
  if (!DecodeHandle(h, Tag::kPipe, &serial)) return nullptr;
  auto it = TheBus().pipes.find(serial);
  return it == TheBus().pipes.end() ? nullptr : it->second;
}

std::shared_ptr<Transfer> FindTransferLocked(USB_TRANSFER h) {
  std::uint64_t serial = 0;
  if (!DecodeHandle(h, Tag::kTransfer, &serial)) return nullptr;
  auto it = TheBus().transfers.find(serial);
  return it == TheBus().transfers.end() ? nullptr : it->second;
}

// The first injected fault whose window covers this transfer; every fault on the endpoint
// counts the transfer, so each one's skip/count window holds whatever the others do.
bool TakeFaultLocked(Device& d, BYTE endpoint, Fault* out) {
  bool found = false;
  for (FaultState& fs : d.faults) {
    if (fs.fault.endpoint != endpoint) continue;
    const DWORD index = fs.seen++;
    if (index < fs.fault.skip) continue;
    if (fs.fault.count != 0 && index - fs.fault.skip >= fs.fault.count) continue;
    if (!found) *out = fs.fault;
    found = true;
  }
  return found;
}

struct IssueArgs {
  std::shared_ptr<Device> device;
  std::shared_ptr<Pipe> pipe;  // null on the default pipe
  BYTE endpoint = 0;
  Kind kind = Kind::kBulk;
  bool in = false;
  DWORD flags = 0;
  USB_DEVICE_REQUEST setup{};
  BYTE* buffer = nullptr;
  DWORD length = 0;
  LPTRANSFER_NOTIFY_ROUTINE routine = nullptr;
  LPVOID parameter = nullptr;
  DWORD thread = 0;  // the issuing thread, where the routine may run (with a routine only)
};

// Queues the transfer and, without a notify routine, waits for its end. A transfer alone on its
// endpoint is offered to the device on this thread; when one with a routine completes there and
// is the device's next routine, the routine runs here too, before the issue returns. On refusal
// returns NULL with *error set.
USB_TRANSFER IssueLocked(std::unique_lock<std::mutex>& lock, const IssueArgs& a, Wakes& w, DWORD* error) {
  Bus& bus = TheBus();
  Device& d = *a.device;
  if (d.removing) {
    *error = ERROR_DEVICE_NOT_CONNECTED;
    return nullptr;
  }
  if (d.declining) {  // the client that issues it has declined the device
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (a.pipe && !a.pipe->open) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  std::shared_ptr<Transfer> t;
  try {
    t = std::make_shared<Transfer>();
    if (a.in) {
      t->data.resize(a.length);
    } else if (a.length) {
      t->data.assign(a.buffer, a.buffer + a.length);
    }
    // The table grows here, where running out of memory is still a clean refusal; only when it
    // must: reserve() re-buckets to the size asked, reallocating on nearly every transfer.
    if (bus.transfers.size() + 1 > bus.transfers.max_load_factor() * bus.transfers.bucket_count())
      bus.transfers.reserve(bus.transfers.size() + 1);
  } catch (const std::bad_alloc&) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  Fault fault;
  const bool faulted = TakeFaultLocked(d, a.endpoint, &fault);
  if (faulted && fault.kind == Fault::kRefuse) {
    *error = fault.refuse_error;
    return nullptr;
  }
  t->serial = bus.next_serial++;
  t->device = a.device;
  t->pipe = a.pipe;
  t->kind = a.kind;
  t->endpoint = a.endpoint;
  t->in = a.in;
  t->flags = a.flags;
  t->setup = a.setup;
  t->client_buffer = a.buffer;
  t->length = a.length;
  t->out_limit = a.length;
  t->routine = a.routine;
  t->parameter = a.parameter;
  if (faulted) {
    if (fault.kind == Fault::kStall) t->stall = true;
    if (fault.kind == Fault::kNoCompletion) t->held = true;
    if (fault.kind == Fault::kPartial && !a.in) t->out_limit = std::min(a.length, fault.partial_bytes);
  }
  t->trace_seq = d.trace_next++;
  host::usb::TraceEntry e;
  e.kind = a.kind;
  e.endpoint = a.endpoint;
  e.in = a.in;
  e.setup = a.setup;
  e.flags = a.flags;
  e.requested = a.length;
  e.async = a.routine != nullptr;
  if (!a.in) e.data = t->data;
  e.issued_ms = host::Now();
  d.trace.push_back(std::move(e));
  w.Trace();
  if (d.trace.size() > kTraceLimit) {
    d.trace.pop_front();
    ++d.trace_base;
  }
  if (CaptureActive()) CaptureSubmitLocked(*t);
  bus.transfers.emplace(t->serial, t);
  PublishCountsLocked(bus);

  Endpoint& ep = d.pipes_by_ep[a.endpoint];
  ep.queue.push_back(t);
  const bool alone = ep.queue.size() == 1;
  if (a.routine) w.AllowHere(t, a.thread);
  if (faulted && fault.kind == Fault::kRemoveAt) UnplugLocked(bus, d, w);
  // Served here rather than handed to the service thread (and, without a routine, waited for):
  // the device model answers at once in most cases, and then neither the service nor the
  // completion thread has to wake. Issued from inside a Function call (a model calling the bus)
  // a transfer with a routine goes to the service thread, so the model is not entered again.
  if (alone && a.routine && InFunctionCall()) {
    KickLocked(d, ep, w);
  } else if (alone) {
    OfferLocked(lock, bus, d, ep, w);
  }
  RunHereLocked(lock, w);
  if (!a.routine && !t->done) {
    if (!w.Empty()) {
      lock.unlock();
      w.Deliver();
      lock.lock();
    }
    ++t->waiters;
    t->cv.wait(lock, [&] { return t->done; });
    --t->waiters;
  }
  return static_cast<USB_TRANSFER>(EncodeHandle(Tag::kTransfer, t->serial));
}

USB_TRANSFER Refuse(DWORD error) {
  SetLastError(error);
  return nullptr;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ---- entries ------------------------------------------------------------------------------
DWORD GetUSBDVersion(LPDWORD major, LPDWORD minor) {
  if (major) *major = 1;
  if (minor) *minor = 2;
  return TRUE;
}

LPCUSB_DEVICE GetDeviceInfo(USB_HANDLE h) {
  std::lock_guard<std::mutex> lock(TheBus().mu);
  std::shared_ptr<Device> d = FindDeviceLocked(h);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &d->info;
}

LPCUSB_INTERFACE FindInterface(LPCUSB_DEVICE info, UCHAR number, UCHAR alternate) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  // The pointer is only compared, never followed, until it is known to be one of ours.
  for (const auto& [id, d] : bus.devices) {
    if (&d->info != info) continue;
    const USB_CONFIGURATION* cfg = d->info.lpActiveConfig;
    for (DWORD i = 0; cfg && i < cfg->dwNumInterfaces; ++i) {
      const USB_INTERFACE& itf = cfg->lpInterfaces[i];
      if (itf.Descriptor.bInterfaceNumber == number && itf.Descriptor.bAlternateSetting == alternate)
        return &itf;
    }
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

BOOL RegisterNotificationRoutine(USB_HANDLE h, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID parameter) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = FindDeviceLocked(h);
  if (!d) return Fail(ERROR_INVALID_HANDLE);
  if (!routine) return Fail(ERROR_INVALID_PARAMETER);
  if (d->notifying) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  for (const NotifyEntry& n : d->notify)
    if (n.routine == routine && n.parameter == parameter) return TRUE;
  d->notify.push_back({routine, parameter});
  ++bus.notifications;
  PublishCountsLocked(bus);
  return TRUE;
}

BOOL UnRegisterNotificationRoutine(USB_HANDLE h, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID parameter) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = FindDeviceLocked(h);
  if (!d) return Fail(ERROR_INVALID_HANDLE);
  auto it = std::find_if(d->notify.begin(), d->notify.end(), [&](const NotifyEntry& n) {
    return n.routine == routine && n.parameter == parameter;
  });
  if (it == d->notify.end()) return Fail(ERROR_NOT_FOUND);
  d->notify.erase(it);
  --bus.notifications;
  PublishCountsLocked(bus);
  return TRUE;
}

USB_PIPE OpenPipe(USB_HANDLE h, LPCUSB_ENDPOINT_DESCRIPTOR descriptor) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Device> d = FindDeviceLocked(h);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!descriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const BYTE address = descriptor->bEndpointAddress;
  if (address == 0 || !d->pipes_by_ep.count(address)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_shared<Pipe>();
  p->serial = bus.next_serial++;
  p->device = d;
  p->endpoint = address;
  bus.pipes.emplace(p->serial, p);
  PublishCountsLocked(bus);
  return static_cast<USB_PIPE>(EncodeHandle(Tag::kPipe, p->serial));
}

BOOL ClosePipe(USB_PIPE h) {
  Bus& bus = TheBus();
  Wakes w;
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Pipe> p = FindPipeLocked(h);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  bus.pipes.erase(p->serial);
  PublishCountsLocked(bus);
  p->open = false;
  Endpoint& ep = p->device->pipes_by_ep[p->endpoint];
  std::deque<std::shared_ptr<Transfer>> pending = ep.queue;
  for (const std::shared_ptr<Transfer>& t : pending)
    if (t->pipe == p) CompleteLocked(bus, t, USB_CANCELED_ERROR, true, w);
  return TRUE;
}

// Clears the endpoint's halt; transfers queued behind it go on to the device.
BOOL ResetPipe(USB_PIPE h) {
  Wakes w;
  std::lock_guard<std::mutex> lock(TheBus().mu);
  std::shared_ptr<Pipe> p = FindPipeLocked(h);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  ClearHaltLocked(*p->device, p->device->pipes_by_ep[p->endpoint], w);
  return TRUE;
}

BOOL IsPipeHalted(USB_PIPE h, LPBOOL halted) {
  std::lock_guard<std::mutex> lock(TheBus().mu);
  std::shared_ptr<Pipe> p = FindPipeLocked(h);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  if (!halted) return Fail(ERROR_INVALID_PARAMETER);
  *halted = p->device->pipes_by_ep[p->endpoint].halted ? TRUE : FALSE;
  return TRUE;
}

USB_TRANSFER IssueVendorTransfer(USB_HANDLE h, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                                 DWORD flags, LPCUSB_DEVICE_REQUEST setup, LPVOID buffer, ULONG) {
  const DWORD self = routine ? GetCurrentThreadId() : 0;
  Wakes w;
  std::unique_lock<std::mutex> lock(TheBus().mu);
  IssueArgs a;
  a.device = FindDeviceLocked(h);
  if (!a.device) {
    lock.unlock();
    return Refuse(ERROR_INVALID_HANDLE);
  }
  if (!setup || (setup->wLength && !buffer)) {
    lock.unlock();
    return Refuse(ERROR_INVALID_PARAMETER);
  }
  a.setup = *setup;  // the caller's packet may change as soon as this returns
  a.endpoint = 0;
  a.kind = Kind::kControl;
  a.in = (flags & USB_IN_TRANSFER) || (a.setup.bmRequestType & 0x80);
  // What goes on the wire carries the direction in the packet itself; the device model and
  // the trace see that packet.
  if (a.in) a.setup.bmRequestType |= 0x80;
  a.flags = flags;
  a.buffer = static_cast<BYTE*>(buffer);
  a.length = a.setup.wLength;
  a.routine = routine;
  a.parameter = parameter;
  a.thread = self;
  DWORD error = 0;
  USB_TRANSFER t = IssueLocked(lock, a, w, &error);
  if (!t && CaptureActive())
    CaptureRefusedLocked(*a.device, a.kind, a.endpoint, a.in, a.setup, a.flags, a.length, error);
  lock.unlock();
  return t ? t : Refuse(error);
}

USB_TRANSFER IssueControlTransfer(USB_PIPE, LPTRANSFER_NOTIFY_ROUTINE, LPVOID, DWORD, LPCVOID, DWORD, LPVOID,
                                  ULONG) {
  // Only endpoints of the active configuration have pipes, never the default one.
  return Refuse(ERROR_NOT_SUPPORTED);
}

USB_TRANSFER IssueData(USB_PIPE h, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter, DWORD flags,
                       DWORD size, LPVOID buffer) {
  const DWORD self = routine ? GetCurrentThreadId() : 0;
  Wakes w;
  std::unique_lock<std::mutex> lock(TheBus().mu);
  std::shared_ptr<Pipe> p = FindPipeLocked(h);
  if (!p) {
    lock.unlock();
    return Refuse(ERROR_INVALID_HANDLE);
  }
  const Endpoint& ep = p->device->pipes_by_ep[p->endpoint];
  const bool in = (flags & USB_IN_TRANSFER) != 0;
  DWORD error = 0;
  if (ep.type != USB_ENDPOINT_TYPE_BULK && ep.type != USB_ENDPOINT_TYPE_INTERRUPT) {
    error = ERROR_NOT_SUPPORTED;
  } else if (in != ((ep.address & USB_ENDPOINT_DIRECTION_MASK) != 0) || (size && !buffer)) {
    error = ERROR_INVALID_PARAMETER;
  }
  if (error) {
    lock.unlock();
    return Refuse(error);
  }
  IssueArgs a;
  a.device = p->device;
  a.pipe = p;
  a.endpoint = p->endpoint;
  // The trace shows what goes over the wire: the endpoint's type, whichever call issued it.
  a.kind = ep.type == USB_ENDPOINT_TYPE_INTERRUPT ? Kind::kInterrupt : Kind::kBulk;
  a.in = in;
  a.flags = flags;
  a.buffer = static_cast<BYTE*>(buffer);
  a.length = size;
  a.routine = routine;
  a.parameter = parameter;
  a.thread = self;
  USB_TRANSFER t = IssueLocked(lock, a, w, &error);
  if (!t && CaptureActive())
    CaptureRefusedLocked(*a.device, a.kind, a.endpoint, a.in, a.setup, a.flags, a.length, error);
  lock.unlock();
  return t ? t : Refuse(error);
}

USB_TRANSFER IssueBulkTransfer(USB_PIPE h, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter, DWORD flags,
                               DWORD size, LPVOID buffer, ULONG) {
  return IssueData(h, routine, parameter, flags, size, buffer);
}

USB_TRANSFER IssueInterruptTransfer(USB_PIPE h, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                                    DWORD flags, DWORD size, LPVOID buffer, ULONG) {
  return IssueData(h, routine, parameter, flags, size, buffer);
}

BOOL IsTransferComplete(USB_TRANSFER h) {
  std::lock_guard<std::mutex> lock(TheBus().mu);
  std::shared_ptr<Transfer> t = FindTransferLocked(h);
  if (!t) return Fail(ERROR_INVALID_HANDLE);
  return t->done ? TRUE : FALSE;
}

BOOL GetTransferStatus(USB_TRANSFER h, LPDWORD bytes, LPDWORD error) {
  std::lock_guard<std::mutex> lock(TheBus().mu);
  std::shared_ptr<Transfer> t = FindTransferLocked(h);
  if (!t) return Fail(ERROR_INVALID_HANDLE);
  // An unfinished transfer has had no error yet: it reports the bytes that have got through
  // so far (an IN transfer delivers its bytes only when it completes), so that a client that
  // gives up waiting can account for the part of an OUT transfer the device already took.
  if (bytes) *bytes = t->done ? t->transferred : (t->in ? 0 : t->offset);
  if (error) *error = t->done ? t->status : USB_NO_ERROR;
  return TRUE;
}

// Cancels an unfinished transfer; its notify routine still runs. The handle stays valid.
BOOL AbortTransfer(USB_TRANSFER h, DWORD) {
  Bus& bus = TheBus();
  Wakes w;
  std::lock_guard<std::mutex> lock(bus.mu);
  std::shared_ptr<Transfer> t = FindTransferLocked(h);
  if (!t) return Fail(ERROR_INVALID_HANDLE);
  CompleteLocked(bus, t, USB_CANCELED_ERROR, true, w);
  return TRUE;
}

// How often CloseTransfer looks for a running routine to return before it blocks: about 2 us on
// today's x86 (a pause each), enough for a routine that has just set its waiter's event to
// return, and well below what blocking and being woken again cost.
constexpr int kCloseLooks = 64;

void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Releases the handle, cancelling an unfinished transfer first. Once it returns the notify
// routine of the transfer never runs: a queued call is dropped, and a call in progress on
// another thread is waited for (unless this is that call).
BOOL CloseTransfer(USB_TRANSFER h) {
  Bus& bus = TheBus();
  const DWORD self = GetCurrentThreadId();
  Wakes w;
  std::unique_lock<std::mutex> lock(bus.mu);
  std::shared_ptr<Transfer> t = FindTransferLocked(h);
  if (!t) {
    lock.unlock();
    return Fail(ERROR_INVALID_HANDLE);
  }
  bus.transfers.erase(t->serial);
  PublishCountsLocked(bus);
  t->closed = true;
  t->routine_queued = false;
  CompleteLocked(bus, t, USB_CANCELED_ERROR, true, w);
  Device& d = *t->device;
  if (d.running == t && d.running_thread != self) {
    lock.unlock();
    w.Deliver();
    // Most often the routine has just set the event this caller waited for and is on its way
    // out; the acquire pairs with the release at its return.
    for (int i = 0; i < kCloseLooks; ++i) {
      if (!t->in_routine.load(std::memory_order_acquire)) return TRUE;
      CpuRelax();
    }
    lock.lock();
    ++t->waiters;
    t->cv.wait(lock, [&] { return d.running != t; });
    --t->waiters;
  }
  return TRUE;
}

}  // namespace

const USB_FUNCS kFuncs = {
    sizeof(USB_FUNCS),
    GetUSBDVersion,
    GetDeviceInfo,
    FindInterface,
    RegisterNotificationRoutine,
    UnRegisterNotificationRoutine,
    OpenPipe,
    ClosePipe,
    ResetPipe,
    IsPipeHalted,
    IssueVendorTransfer,
    IssueControlTransfer,
    IssueBulkTransfer,
    IssueInterruptTransfer,
    IsTransferComplete,
    GetTransferStatus,
    AbortTransfer,
    CloseTransfer,
};

}  // namespace usbd
