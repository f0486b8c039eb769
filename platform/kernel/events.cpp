// Events and the waits on any kernel object.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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

// This thread's wake-up word, kept from wait to wait (a waker may still hold it after the
// thread has ended: it is shared).
const std::shared_ptr<WakeWord>& ThisThreadWord() {
  thread_local const std::shared_ptr<WakeWord> word = std::make_shared<WakeWord>();
  return word;
}

// Sleeps while `word` is 0, for at most `real_ns` of host time (forever when negative). Returns
// on a wake-up, a time-out, a signal or a set that came before the sleep: the caller looks again.
void SleepOn(WakeWord& word, std::int64_t real_ns) {
  timespec t{};
  if (real_ns >= 0) {
    t.tv_sec = static_cast<time_t>(real_ns / 1000000000);
    t.tv_nsec = static_cast<long>(real_ns % 1000000000);
  }
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word.value), FUTEX_WAIT_PRIVATE, 0u,
          real_ns >= 0 ? &t : nullptr, nullptr, 0);
}

DWORD WaitObjects(const std::shared_ptr<Object>* objs, size_t count, DWORD ms) {
  std::unique_lock<std::mutex> lock(SyncMutex());
  for (size_t i = 0; i < count; ++i) {
    if (TryTakeLocked(*objs[i])) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
  }
  if (ms == 0) return WAIT_TIMEOUT;

  Waiter w;
  w.word = ThisThreadWord();
  for (size_t i = 0; i < count; ++i) objs[i]->waiters.emplace_back(&w, static_cast<int>(i));
  WaitersChanged().notify_all();
  const bool timed = ms != INFINITE;
  const std::int64_t deadline = timed ? NowNs() + static_cast<std::int64_t>(ms) * 1000000 : 0;
  std::vector<Waiter*>& timed_waiters = TimedWaiters();
  if (timed) timed_waiters.push_back(&w);
  while (w.result < 0) {
    std::int64_t real_ns = -1;
    if (timed) {
      const std::int64_t left = deadline - NowNs();
      if (left <= 0) break;
      real_ns = RealFromPlatformNs(left).count();
    }
    // Still waiting, so no waker has decided for this wait yet: any set the word holds is a late
    // one meant for an earlier wait, or a re-time after a clock change, and is spent here.
    w.word->value.store(0, std::memory_order_relaxed);
    lock.unlock();
    SleepOn(*w.word, real_ns);
    lock.lock();
  }
  if (timed) timed_waiters.erase(std::find(timed_waiters.begin(), timed_waiters.end(), &w));
  for (size_t i = 0; i < count; ++i) {
    auto& v = objs[i]->waiters;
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

void WakeWord::Wake() {
  value.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeTimedWaiters() {
  std::lock_guard<std::mutex> lock(SyncMutex());
  for (Waiter* w : TimedWaiters()) w->word->Wake();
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
  std::shared_ptr<kern::Object> objs[MAXIMUM_WAIT_OBJECTS];  // the waiter's own references
  for (DWORD i = 0; i < nCount; ++i) {
    objs[i] = kern::LookupHandle(lpHandles[i]);
    if (!objs[i] || (objs[i]->kind != kern::Kind::kEvent && objs[i]->kind != kern::Kind::kThread)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  return kern::WaitObjects(objs, nCount, dwMilliseconds);
}
