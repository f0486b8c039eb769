// An endpoint's transfer queue: offering its head transfer to the device's Function (on the
// service thread, the issuing one or the device model's), applying the answer, the bus's own
// clear-halt request, the interrupt endpoints' polls, the completion of a transfer and where its
// routine runs.
#include <algorithm>
#include <cstring>

#include "host/host.h"
#include "kernel/kernel_clock.h"
#include "usbd/usbd.h"

namespace usbd {

using host::usb::Function;
using host::usb::StepResult;

namespace {

// Function calls and notify routines in progress on this thread.
thread_local int t_function_calls = 0;
thread_local int t_routines = 0;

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

}  // namespace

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
  ++t_function_calls;
  if (control) {
    r = function->Control(t->setup, data, offered);
  } else if (t->in) {
    r = function->In(ep.address, data, offered);
  } else {
    r = function->Out(ep.address, data, offered);
  }
  --t_function_calls;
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
  if (t.routine && !t.closed && !w.ClaimHere(d, tp)) {
    t.routine_queued = true;
    d.completions.push_back(tp);
    // A routine running now (there or on another thread) wakes the completion thread when it
    // returns.
    if (!d.running) w.Completion(d);
  }
  if (t.waiters) w.Waiters(tp);
  w.Trace();
  (void)bus;
}

bool InFunctionCall() {
  return t_function_calls != 0;
}

bool RoutinesMayRunHere() {
  return t_function_calls == 0 && t_routines == 0;
}

// Only the transfer the context serves, and only as the device's next routine: with nothing
// queued for the completion thread and no routine running, the order of routines and their
// one-at-a-time run are those the completion thread would give.
bool Wakes::ClaimHere(Device& d, const std::shared_ptr<Transfer>& t) {
  if (t.get() != here_ || claimed_ || d.running || !d.completions.empty() || !RoutinesMayRunHere())
    return false;
  ClaimRoutineLocked(d, t, here_thread_);
  claimed_ = t;
  return true;
}

void ClaimRoutineLocked(Device& d, const std::shared_ptr<Transfer>& t, DWORD thread) {
  d.running = t;
  d.running_thread = thread;
  // Read without the lock only by a closer that has seen d.running == t under it.
  t->in_routine.store(true, std::memory_order_relaxed);
}

void RunRoutineLocked(std::unique_lock<std::mutex>& lock, Device& d, const std::shared_ptr<Transfer>& t,
                      Wakes& w) {
  lock.unlock();
  w.Deliver();
  ++t_routines;
  t->routine(t->parameter);
  --t_routines;
  // From here a closer may go: the routine has returned (what it wrote is visible to it).
  t->in_routine.store(false, std::memory_order_release);
  lock.lock();
  d.running.reset();
  if (t->waiters) w.Waiters(t);  // a CloseTransfer waits for this return
}

void RunHereLocked(std::unique_lock<std::mutex>& lock, Wakes& w) {
  const std::shared_ptr<Transfer> t = w.TakeClaimed();
  if (!t) return;
  Device& d = *t->device;
  RunRoutineLocked(lock, d, t, w);
  // What completed meanwhile waited for this routine.
  if (!d.completions.empty()) {
    w.Completion(d);
  } else if (d.removing || d.declining) {
    w.Life(d);
  }
}

}  // namespace usbd
