// Critical sections: a host recursive mutex behind the platform record, and the checks that
// make every misuse a fatal host error.
//
// OwnerThread and LockCount are written only by the owner while it holds the lock, with
// atomic stores so that other threads may read them. State marks the record live or deleted;
// it stays in the record after the delete, so a later call on the same storage is caught. The
// registry of live sections (by record address) tells a second initialisation, a delete of a
// copy and a freed block that still holds a section from honest use.
//
// A delete racing an enter on another thread: the enter counts itself in Callers before it
// reads State, and the delete marks State before it reads Callers (both sequentially
// consistent), so at least one of the two sees the other and fails, and no enter touches a
// freed lock. A leave needs no count: only the owner reaches the lock, and a delete refuses a
// held section.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "internal/plat.h"
#include "kernel/kernel_sections.h"

namespace {

constexpr DWORD kLive = 0x4C435331u;     // "LCS1"
constexpr DWORD kDeleted = 0x44454144u;  // "DEAD"

struct Section {
  std::recursive_mutex lock;
  const CRITICAL_SECTION* record;  // where it was initialised: a copied record is not a section
};

struct Registry {
  std::mutex mutex;  // guards live; a leaf lock (LocalFree takes it under the heap's lock)
  std::map<const void*, Section*> live;  // by record address
};

Registry& Sections() {
  static Registry* r = new Registry;
  return *r;
}

// Sections the calling thread owns (each counted once, however deep).
thread_local int t_held = 0;

using Where = plat::CallSite;

std::string Hex(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

DWORD Owner(LPCRITICAL_SECTION cs) {
  return __atomic_load_n(&cs->OwnerThread, __ATOMIC_RELAXED);
}
DWORD Depth(LPCRITICAL_SECTION cs) {
  return __atomic_load_n(&cs->LockCount, __ATOMIC_RELAXED);
}

bool OwnedByCaller(LPCRITICAL_SECTION cs) {
  return Owner(cs) == GetCurrentThreadId() && Depth(cs) > 0;
}

std::string NotLive(DWORD state) {
  return state == kDeleted ? "the critical section has been deleted"
                           : "the critical section was never initialised";
}

void CheckLive(LPCRITICAL_SECTION cs, const char* call, const Where& where) {
  const DWORD state = __atomic_load_n(&cs->State, __ATOMIC_SEQ_CST);
  if (state != kLive) plat::Fatal(where, call, cs, NotLive(state));
}

Section* TheSection(LPCRITICAL_SECTION cs, const char* call, const Where& where) {
  auto* s = static_cast<Section*>(cs->Impl);
  if (!s || s->record != cs) {
    plat::Fatal(where, call, cs, "the record is a copy of a critical section, not one initialised here");
  }
  return s;
}

// Opens a call that takes the lock: the caller is counted in Callers until EndCall, by when it
// owns the section (or has given up), which keeps a delete off the lock it is about to take.
Section* BeginCall(LPCRITICAL_SECTION cs, const char* call, const Where& where) {
  if (!cs) plat::Fatal(where, call, cs, "no critical section (NULL)");
  __atomic_add_fetch(&cs->Callers, 1, __ATOMIC_SEQ_CST);
  CheckLive(cs, call, where);
  return TheSection(cs, call, where);
}

void EndCall(LPCRITICAL_SECTION cs) {
  __atomic_sub_fetch(&cs->Callers, 1, __ATOMIC_SEQ_CST);
}

void NoteEntered(LPCRITICAL_SECTION cs) {
  const DWORD depth = Depth(cs);
  if (depth == 0) ++t_held;
  __atomic_store_n(&cs->OwnerThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
  __atomic_store_n(&cs->LockCount, depth + 1, __ATOMIC_RELAXED);
}

}  // namespace

namespace kern {

int SectionsHeldByThisThread() {
  return t_held;
}

const void* LiveSectionIn(const void* block, size_t size) {
  Registry& r = Sections();
  std::lock_guard lock(r.mutex);
  auto it = r.live.lower_bound(block);
  if (it == r.live.end()) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(it->first);
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  return at - begin < size ? it->first : nullptr;
}

}  // namespace kern

static void InitializeCriticalSectionAt(LPCRITICAL_SECTION lpCriticalSection, const Where& where) {
  constexpr const char* kCall = "InitializeCriticalSection";
  if (!lpCriticalSection) plat::Fatal(where, kCall, lpCriticalSection, "no critical section (NULL)");
  auto* s = new Section;
  s->record = lpCriticalSection;
  Registry& r = Sections();
  {
    std::lock_guard lock(r.mutex);
    if (r.live.count(lpCriticalSection)) {
      plat::Fatal(where, kCall, lpCriticalSection,
                  __atomic_load_n(&lpCriticalSection->State, __ATOMIC_RELAXED) == kLive
                      ? "the critical section is initialised already and was never deleted"
                      : "the storage of a critical section that was never deleted is being reused");
    }
    r.live.emplace(lpCriticalSection, s);
    lpCriticalSection->Impl = s;
    lpCriticalSection->OwnerThread = 0;
    lpCriticalSection->LockCount = 0;
    lpCriticalSection->Callers = 0;
    __atomic_store_n(&lpCriticalSection->State, kLive, __ATOMIC_SEQ_CST);
  }
  plat::Live().critical_sections.fetch_add(1);
}

static void DeleteCriticalSectionAt(LPCRITICAL_SECTION lpCriticalSection, const Where& where) {
  constexpr const char* kCall = "DeleteCriticalSection";
  LPCRITICAL_SECTION cs = lpCriticalSection;
  if (!cs) plat::Fatal(where, kCall, cs, "no critical section (NULL)");
  Registry& r = Sections();
  Section* s = nullptr;
  {
    std::lock_guard lock(r.mutex);
    const DWORD state = __atomic_exchange_n(&cs->State, kDeleted, __ATOMIC_SEQ_CST);
    auto it = r.live.find(cs);
    if (it == r.live.end()) plat::Fatal(where, kCall, cs, NotLive(state));
    s = it->second;
    if (state != kLive || cs->Impl != s) {
      plat::Fatal(where, kCall, cs, "the record was overwritten after the critical section was initialised");
    }
  }
  if (OwnedByCaller(cs)) {
    plat::Fatal(
        where, kCall, cs,
        "the calling thread still holds the critical section (depth " + std::to_string(Depth(cs)) + ")");
  }
  if (__atomic_load_n(&cs->Callers, __ATOMIC_SEQ_CST) != 0) {
    plat::Fatal(where, kCall, cs, "another thread is waiting to enter the critical section");
  }
  // Nobody is entering, so only a holder can keep the lock, and State already turns new
  // callers away: the probe cannot take the lock from anyone.
  if (!s->lock.try_lock()) {
    const DWORD owner = Owner(cs);
    plat::Fatal(where, kCall, cs,
                owner ? "thread " + Hex(owner) + " holds the critical section (depth " +
                            std::to_string(Depth(cs)) + ")"
                      : std::string("another thread holds the critical section"));
  }
  s->lock.unlock();
  {
    std::lock_guard lock(r.mutex);
    r.live.erase(cs);
  }
  cs->Impl = nullptr;
  delete s;
  plat::Live().critical_sections.fetch_sub(1);
}

static void EnterCriticalSectionAt(LPCRITICAL_SECTION lpCriticalSection, const Where& where) {
  Section* s = BeginCall(lpCriticalSection, "EnterCriticalSection", where);
  s->lock.lock();
  NoteEntered(lpCriticalSection);
  EndCall(lpCriticalSection);  // as the owner it is covered by the held check from here on
}

static BOOL TryEnterCriticalSectionAt(LPCRITICAL_SECTION lpCriticalSection, const Where& where) {
  Section* s = BeginCall(lpCriticalSection, "TryEnterCriticalSection", where);
  const bool got = s->lock.try_lock();
  if (got) NoteEntered(lpCriticalSection);
  EndCall(lpCriticalSection);
  return got ? TRUE : FALSE;
}

// Not counted in Callers: only the owner gets as far as the lock, and a delete refuses a held
// section. After the unlock nothing here touches the record, so a thread that enters after us
// may delete and free it at once.
static void LeaveCriticalSectionAt(LPCRITICAL_SECTION lpCriticalSection, const Where& where) {
  constexpr const char* kCall = "LeaveCriticalSection";
  LPCRITICAL_SECTION cs = lpCriticalSection;
  if (!cs) plat::Fatal(where, kCall, cs, "no critical section (NULL)");
  CheckLive(cs, kCall, where);
  if (!OwnedByCaller(cs)) {
    const DWORD owner = Owner(cs);
    plat::Fatal(where, kCall, cs,
                owner
                    ? "the calling thread does not own the critical section (thread " + Hex(owner) + " does)"
                    : std::string("the calling thread does not own the critical section (nobody does)"));
  }
  Section* s = TheSection(cs, kCall, where);
  const DWORD depth = Depth(cs) - 1;
  __atomic_store_n(&cs->LockCount, depth, __ATOMIC_RELAXED);
  if (depth == 0) {
    --t_held;
    __atomic_store_n(&cs->OwnerThread, 0u, __ATOMIC_RELAXED);
  }
  s->lock.unlock();
}

// ---- the platform's calls, and the host build's with their call site ---------------------
// The names are parenthesised so that host/host_build.h's call-site macros leave them alone.

void(InitializeCriticalSection)(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAt(lpCriticalSection, Where{.return_address = __builtin_return_address(0)});
}
void HostInitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                                   const char* function) {
  InitializeCriticalSectionAt(lpCriticalSection, Where{file, line, function, __builtin_return_address(0)});
}

void(DeleteCriticalSection)(LPCRITICAL_SECTION lpCriticalSection) {
  DeleteCriticalSectionAt(lpCriticalSection, Where{.return_address = __builtin_return_address(0)});
}
void HostDeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                               const char* function) {
  DeleteCriticalSectionAt(lpCriticalSection, Where{file, line, function, __builtin_return_address(0)});
}

void(EnterCriticalSection)(LPCRITICAL_SECTION lpCriticalSection) {
  EnterCriticalSectionAt(lpCriticalSection, Where{.return_address = __builtin_return_address(0)});
}
void HostEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                              const char* function) {
  EnterCriticalSectionAt(lpCriticalSection, Where{file, line, function, __builtin_return_address(0)});
}

BOOL(TryEnterCriticalSection)(LPCRITICAL_SECTION lpCriticalSection) {
  return TryEnterCriticalSectionAt(lpCriticalSection, Where{.return_address = __builtin_return_address(0)});
}
BOOL HostTryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                                 const char* function) {
  return TryEnterCriticalSectionAt(lpCriticalSection,
                                   Where{file, line, function, __builtin_return_address(0)});
}

void(LeaveCriticalSection)(LPCRITICAL_SECTION lpCriticalSection) {
  LeaveCriticalSectionAt(lpCriticalSection, Where{.return_address = __builtin_return_address(0)});
}
void HostLeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                              const char* function) {
  LeaveCriticalSectionAt(lpCriticalSection, Where{file, line, function, __builtin_return_address(0)});
}
