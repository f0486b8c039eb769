// Events and the waits on any kernel object.
#include <algorithm>
#include <exception>
#include <map>
#include <string>

#include "internal/plat.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_faults.h"
#include "kernel/kernel_handles.h"

namespace kern {
namespace {

struct Event;

struct NameTable {
  std::mutex mutex;  // guards map; after the handle table's lock, before SyncMutex()
  std::map<std::u16string, std::weak_ptr<Event>> map;
};

NameTable& Names() {
  static NameTable* t = new NameTable;
  return *t;
}

struct Event : Object {
  Event(bool manual, bool initial, std::u16string n) : Object(Kind::kEvent, manual), name(std::move(n)) {
    signalled = initial;
  }
  ~Event() override {
    if (name.empty()) return;
    // The name dies with the object, unless a reset has already handed it to a newer event.
    NameTable& t = Names();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.map.find(name);
    if (it != t.map.end() && it->second.expired()) t.map.erase(it);
  }
  const std::u16string name;
};

// Notified (under SyncMutex()) whenever a waiter registers.
std::condition_variable& WaitersChanged() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// Timed waits in progress, guarded by SyncMutex().
std::vector<Waiter*>& TimedWaiters() {
  static std::vector<Waiter*>* v = new std::vector<Waiter*>;
  return *v;
}

size_t PendingWaitersLocked(const Object& o) {
  size_t n = 0;
  for (const auto& entry : o.waiters) n += entry.first->result < 0 ? 1 : 0;
  return n;
}

// Releases only the threads waiting now (auto-reset: the first of them) and leaves the event
// non-signalled, so a thread that starts waiting afterwards is not released.
void PulseLocked(Object& o, Wakeups& wake) {
  for (auto& [w, index] : o.waiters) {
    if (w->result < 0) {
      w->result = index;
      wake.Add(*w);
      if (!o.manual_reset) break;
    }
  }
  o.signalled = false;
}

// Takes a signalled object for a wait (consuming it when auto-reset). Caller holds SyncMutex().
bool TryTakeLocked(Object& o) {
  if (!o.signalled) return false;
  if (!o.manual_reset) o.signalled = false;
  return true;
}

DWORD WaitObjects(const std::vector<std::shared_ptr<Object>>& objs, DWORD ms) {
  std::unique_lock<std::mutex> lock(SyncMutex());
  for (size_t i = 0; i < objs.size(); ++i) {
    if (TryTakeLocked(*objs[i])) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
  }
  if (ms == 0) return WAIT_TIMEOUT;

  Waiter w;
  for (size_t i = 0; i < objs.size(); ++i) objs[i]->waiters.emplace_back(&w, static_cast<int>(i));
  WaitersChanged().notify_all();
  if (ms == INFINITE) {
    w.cv->wait(lock, [&] { return w.result >= 0; });
  } else {
    const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(ms) * 1000000;
    std::vector<Waiter*>& timed = TimedWaiters();
    timed.push_back(&w);
    while (w.result < 0) {
      const std::int64_t left = deadline - NowNs();
      if (left <= 0) break;
      w.cv->wait_for(lock, RealFromPlatformNs(left));
    }
    timed.erase(std::find(timed.begin(), timed.end(), &w));
  }
  for (const auto& o : objs) {
    auto& v = o->waiters;
    for (auto it = v.begin(); it != v.end();) it = (it->first == &w) ? v.erase(it) : it + 1;
  }
  return w.result >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(w.result) : WAIT_TIMEOUT;
}

}  // namespace

bool WaitForWaiters(HANDLE h, size_t count, DWORD timeout_ms) {
  std::shared_ptr<Object> o = LookupHandle(h);
  if (!o) return false;
  std::unique_lock<std::mutex> lock(SyncMutex());
  const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeout_ms) * 1000000;
  while (PendingWaitersLocked(*o) < count) {
    const std::int64_t left = deadline - NowNs();
    if (left <= 0) return false;
    WaitersChanged().wait_for(lock, RealFromPlatformNs(left));
  }
  return true;
}

void WakeTimedWaiters() {
  std::lock_guard<std::mutex> lock(SyncMutex());
  for (Waiter* w : TimedWaiters()) w->cv->notify_one();
}

void ForgetEventNames() {
  NameTable& t = Names();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.map.clear();
}

}  // namespace kern

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
  if (kern::TakeFault(kern::Fault::kEventCreation)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  try {
    std::u16string name = lpName ? std::u16string(lpName) : std::u16string();
    std::shared_ptr<kern::Event> ev;
    bool existed = false;
    if (name.empty()) {
      ev = std::make_shared<kern::Event>(bManualReset != FALSE, bInitialState != FALSE, std::u16string());
    } else {
      kern::NameTable& t = kern::Names();
      std::lock_guard<std::mutex> lock(t.mutex);
      std::weak_ptr<kern::Event>& slot = t.map[name];
      ev = slot.lock();  // a live event: kept alive by the handle table below, never dropped here
      existed = ev != nullptr;
      if (!ev) {
        ev = std::make_shared<kern::Event>(bManualReset != FALSE, bInitialState != FALSE, name);
        slot = ev;
      }
    }
    HANDLE h = kern::InsertHandle(std::move(ev));
    // Set either way, so a caller can tell a fresh event from an opened one by the last error.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  } catch (const std::exception&) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
}

BOOL EventModify(HANDLE hEvent, DWORD func) {
  if (func != EVENT_PULSE && func != EVENT_RESET && func != EVENT_SET) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<kern::Object> ev = kern::LookupAs<kern::Object>(hEvent, kern::Kind::kEvent);
  if (!ev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    kern::Wakeups wake;  // notified after the lock (declared first, destroyed last)
    std::lock_guard<std::mutex> lock(kern::SyncMutex());
    switch (func) {
      case EVENT_SET: kern::SignalLocked(*ev, wake); break;
      case EVENT_RESET: ev->signalled = false; break;
      case EVENT_PULSE: kern::PulseLocked(*ev, wake); break;
    }
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (bWaitAll || nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<kern::Object>> objs;  // the waiter's own references
  objs.reserve(nCount);
  for (DWORD i = 0; i < nCount; ++i) {
    std::shared_ptr<kern::Object> o = kern::LookupHandle(lpHandles[i]);
    if (!o || (o->kind != kern::Kind::kEvent && o->kind != kern::Kind::kThread)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(std::move(o));
  }
  return kern::WaitObjects(objs, dwMilliseconds);
}
