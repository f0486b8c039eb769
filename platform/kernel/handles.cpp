// The handle table: every event and thread handle maps to a reference-counted object.
#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "internal/plat.h"
#include "kernel/kernel_handles.h"

namespace kern {
namespace {

struct HandleTable {
  std::mutex mutex;  // guards map; outermost kernel lock (before the name table and SyncMutex)
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> map;
  // Handle values step by 4 from a value no platform constant uses; never reused, never
  // NULL and never INVALID_HANDLE_VALUE.
  std::uintptr_t next = 0x10000;
};

// Never destroyed: detached threads may still drop their references while the process exits.
HandleTable& Table() {
  static HandleTable* t = new HandleTable;
  return *t;
}

}  // namespace

std::mutex& SyncMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void SignalLocked(Object& o, Wakeups& wake) {
  if (o.manual_reset) {
    o.signalled = true;
    for (auto& [w, index] : o.waiters) {
      if (w->result < 0) {
        w->result = index;
        wake.Add(*w);
      }
    }
    return;
  }
  for (auto& [w, index] : o.waiters) {
    if (w->result < 0) {
      w->result = index;  // handed straight to one waiter: the object stays non-signalled
      wake.Add(*w);
      return;
    }
  }
  o.signalled = true;
}

HANDLE InsertHandle(std::shared_ptr<Object> obj) {
  HandleTable& t = Table();
  std::uintptr_t value;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.next += 4;
    value = t.next;
    t.map.emplace(value, std::move(obj));
  }
  plat::Live().handles.fetch_add(1);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.map.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == t.map.end()) return nullptr;
  return it->second;
}

}  // namespace kern

BOOL CloseHandle(HANDLE hObject) {
  kern::HandleTable& t = kern::Table();
  std::shared_ptr<kern::Object> dropped;  // released after the table's lock: it may be the last reference
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.map.find(reinterpret_cast<std::uintptr_t>(hObject));
    if (it != t.map.end()) {
      dropped = std::move(it->second);
      t.map.erase(it);
    }
  }
  if (!dropped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  plat::Live().handles.fetch_sub(1);
  dropped->Closed();
  return TRUE;
}
