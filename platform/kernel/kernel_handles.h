// Kernel objects (events, threads), the handle table that names them, and the one lock that
// guards every object's signal state and waiter list. Private to the kernel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace kern {

// kStream and kDeviceSearch are the device manager's: an open device and a device search.
// Only events and threads can be waited on.
enum class Kind { kEvent, kThread, kStream, kDeviceSearch };

// The word a waiting thread sleeps on (a host futex): 0 while it waits, 1 once someone has
// woken it. Each thread has one and reuses it from wait to wait; it is shared so that a waker
// that decided under SyncMutex() may still set it after the lock, even if the waiter has gone
// meanwhile (a time-out). A late set meant for an earlier wait costs the thread one more look
// at its result, never a lost wake-up: the result itself is only read and written under
// SyncMutex().
struct WakeWord {
  std::atomic<std::uint32_t> value{0};
  void Wake();  // sets the word and wakes the thread sleeping on it, if it sleeps
};

// A thread blocked in WaitForSingleObject/WaitForMultipleObjects. It lives on the waiting
// thread's stack; signallers reach it only through the objects' waiter lists, under SyncMutex(),
// and wake it after dropping that lock (Wakeups): woken under the lock, it would only block
// again on the lock.
struct Waiter {
  std::shared_ptr<WakeWord> word;
  int result = -1;  // index of the object that released it, -1 while still waiting
};

// Waiters released under SyncMutex(), to be woken once it has been dropped.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { Notify(); }
  void Add(const Waiter& w) {
    if (!first_)
      first_ = w.word;
    else
      more_.push_back(w.word);
  }
  // Call without SyncMutex() held.
  void Notify() {
    if (first_) first_->Wake();
    for (const auto& word : more_) word->Wake();
    first_.reset();
    more_.clear();
  }

 private:
  std::shared_ptr<WakeWord> first_;
  std::vector<std::shared_ptr<WakeWord>> more_;
};

struct Object {
  explicit Object(Kind k, bool manual) : kind(k), manual_reset(manual) {}
  virtual ~Object() = default;
  // CloseHandle runs it once, on the closing thread, after the handle has left the table and
  // with no kernel lock held; threads still inside a call on the object keep it alive.
  virtual void Closed() {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const Kind kind;
  const bool manual_reset;  // auto-reset objects are consumed by the wait they release
  // Both guarded by SyncMutex():
  bool signalled = false;
  std::vector<std::pair<Waiter*, int>> waiters;  // registered waiters (FIFO) with their index
};

// Guards the signal state and waiter lists of every object. Innermost lock of the kernel:
// taken after the handle table's and the event-name table's locks, never before them.
std::mutex& SyncMutex();

// Releases waiters of `o` as a set does (manual: all, stays signalled; auto: the first waiter,
// or stays signalled for the next wait). Caller holds SyncMutex() and notifies `wake` after
// dropping it.
void SignalLocked(Object& o, Wakeups& wake);

// Handle table: values are unique for the life of the process and never reused.
HANDLE InsertHandle(std::shared_ptr<Object> obj);
// The object behind a handle, or null (a closed, foreign or NULL handle).
std::shared_ptr<Object> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE h, Kind kind) {
  std::shared_ptr<Object> o = LookupHandle(h);
  if (!o || o->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(std::move(o));
}

// Waits (platform ms) until at least `count` threads are blocked waiting on the object behind
// `h`; false on time-out or a bad handle. Lets tests line up waiters without sleeping.
bool WaitForWaiters(HANDLE h, size_t count, DWORD timeout_ms);

// Wakes every timed wait so that it re-times its remainder after a clock speed change.
// Called without any kernel lock held.
void WakeTimedWaiters();

// Forgets the event-name table (live named events keep working, but are no longer found by name).
void ForgetEventNames();

}  // namespace kern
