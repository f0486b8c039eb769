// Bus captures: every transfer's submission and completion, handed to host-side observers.
//
// The events are made under the bus lock, where the trace records the same moments, so their
// order and time stamps are the bus's own. Observers never run there: each capture has a queue
// and a thread that calls its observer with no bus lock held, so an observer that writes a file
// or issues transfers of its own cannot hold up or deadlock the bus.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kernel/kernel_clock.h"
#include "usbd/usbd.h"

namespace usbd {

std::atomic<bool> capture_active{false};

namespace {

using host::usb::CaptureEvent;

struct Session {
  host::usb::CaptureId id = 0;
  host::usb::CaptureObserver observer;
  std::condition_variable cv;  // queue filled or stop set; waited on by the session's thread
  std::deque<CaptureEvent> queue;
  size_t queued_bytes = 0;
  std::uint64_t dropped = 0;
  bool stop = false;
  std::thread thread;
};

struct Captures {
  // Guards `sessions` and each session's queue, queued_bytes, dropped and stop. A leaf taken
  // inside Bus::mu (by the hooks) and alone (by the sessions' threads).
  std::mutex mu;
  std::vector<std::shared_ptr<Session>> sessions;
  host::usb::CaptureId next_id = 1;
  std::uint64_t next_error_id = 0;  // ids of refused transfers, apart from the bus's serials
};

Captures& TheCaptures() {
  static Captures* c = new Captures;  // never destroyed, like the bus
  return *c;
}

void SessionMain(std::shared_ptr<Session> s) {
  Captures& c = TheCaptures();
  std::unique_lock<std::mutex> lock(c.mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stop || !s->queue.empty(); });
    if (s->queue.empty()) return;  // stopped, and everything delivered
    CaptureEvent e = std::move(s->queue.front());
    s->queue.pop_front();
    s->queued_bytes -= sizeof(CaptureEvent) + e.data.size();
    lock.unlock();
    s->observer(e);
    lock.lock();
  }
}

void Publish(CaptureEvent&& e) {
  Captures& c = TheCaptures();
  std::lock_guard<std::mutex> lock(c.mu);
  const size_t bytes = sizeof(CaptureEvent) + e.data.size();
  for (size_t i = 0; i < c.sessions.size(); ++i) {
    Session& s = *c.sessions[i];
    if (s.queued_bytes + bytes > host::usb::kCaptureBacklog) {
      ++s.dropped;
      continue;
    }
    const bool was_empty = s.queue.empty();
    if (i + 1 == c.sessions.size()) {
      s.queue.push_back(std::move(e));
    } else {
      s.queue.push_back(e);
    }
    s.queued_bytes += bytes;
    // The session's thread only waits on an empty queue, so only the first event wakes it.
    // Notified under the lock, while the session is sure to be alive.
    if (was_empty) s.cv.notify_one();
  }
}

BYTE IntervalOf(const Device& d, BYTE endpoint) {
  const host::usb::DeviceSpec& s = d.desc;
  if (s.active_config >= s.configs.size()) return 0;
  for (const host::usb::InterfaceSpec& is : s.configs[s.active_config].interfaces)
    for (const host::usb::EndpointSpec& es : is.endpoints)
      if (es.address == endpoint) return es.interval;
  return 0;
}

CaptureEvent EventOf(const Transfer& t, CaptureEvent::Type type) {
  CaptureEvent e;
  e.type = type;
  e.id = t.serial;
  e.device = t.device->id;
  e.address = t.device->address;
  // The default pipe has no direction of its own: each transfer on it takes its setup
  // packet's, and the number says which way its data went.
  e.endpoint = static_cast<BYTE>(t.endpoint | (t.in ? USB_ENDPOINT_DIRECTION_MASK : 0));
  e.kind = t.kind;
  e.setup = t.setup;
  e.flags = t.flags;
  if (t.kind == host::usb::Kind::kInterrupt) e.interval = IntervalOf(*t.device, t.endpoint);
  e.requested = t.length;
  e.time_ns = kern::NowNs();
  return e;
}

}  // namespace

void CaptureSubmitLocked(const Transfer& t) {
  CaptureEvent e = EventOf(t, CaptureEvent::kSubmission);
  if (!t.in) e.data = t.data;
  Publish(std::move(e));
}

void CaptureCompleteLocked(const Transfer& t, bool cancelled) {
  CaptureEvent e = EventOf(t, CaptureEvent::kCompletion);
  e.transferred = t.transferred;
  e.status = t.status;
  e.cancelled = cancelled;
  if (t.in) e.data.assign(t.data.begin(), t.data.begin() + t.transferred);
  Publish(std::move(e));
}

void CaptureRefusedLocked(const Device& d, host::usb::Kind kind, BYTE endpoint, bool in,
                          const USB_DEVICE_REQUEST& setup, DWORD flags, DWORD length, DWORD error) {
  CaptureEvent e;
  e.type = CaptureEvent::kError;
  {
    Captures& c = TheCaptures();
    std::lock_guard<std::mutex> lock(c.mu);
    // Bit 63 keeps them apart from the bus's transfer serials, which never get that far.
    e.id = (std::uint64_t{1} << 63) | c.next_error_id++;
  }
  e.device = d.id;
  e.address = d.address;
  e.endpoint = static_cast<BYTE>(endpoint | (in ? USB_ENDPOINT_DIRECTION_MASK : 0));
  e.kind = kind;
  e.setup = setup;
  e.flags = flags;
  if (kind == host::usb::Kind::kInterrupt) e.interval = IntervalOf(d, endpoint);
  e.requested = length;
  e.error = error;
  e.time_ns = kern::NowNs();
  Publish(std::move(e));
}

}  // namespace usbd

namespace host::usb {

CaptureId StartCapture(CaptureObserver observer) {
  if (!observer) return 0;
  auto s = std::make_shared<usbd::Session>();
  s->observer = std::move(observer);
  usbd::Captures& c = usbd::TheCaptures();
  try {
    s->thread = std::thread(usbd::SessionMain, s);
  } catch (const std::exception&) {
    return 0;
  }
  // Under the bus lock, so that every event made after this returns sees the flag set.
  std::lock_guard<std::mutex> bus_lock(usbd::TheBus().mu);
  std::lock_guard<std::mutex> lock(c.mu);
  s->id = c.next_id++;
  c.sessions.push_back(s);
  usbd::capture_active.store(true, std::memory_order_relaxed);
  return s->id;
}

std::uint64_t StopCapture(CaptureId id) {
  usbd::Captures& c = usbd::TheCaptures();
  std::shared_ptr<usbd::Session> s;
  {
    std::lock_guard<std::mutex> bus_lock(usbd::TheBus().mu);
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = std::find_if(c.sessions.begin(), c.sessions.end(), [&](const auto& p) { return p->id == id; });
    if (it == c.sessions.end()) return 0;
    s = *it;
    c.sessions.erase(it);
    usbd::capture_active.store(!c.sessions.empty(), std::memory_order_relaxed);
    s->stop = true;
    s->cv.notify_one();
  }
  // Its own observer stopping it would wait here for itself.
  if (s->thread.get_id() == std::this_thread::get_id()) {
    s->thread.detach();
  } else {
    s->thread.join();
  }
  std::lock_guard<std::mutex> lock(c.mu);
  return s->dropped;
}

size_t Captures() {
  usbd::Captures& c = usbd::TheCaptures();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.sessions.size();
}

}  // namespace host::usb
