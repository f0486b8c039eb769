// Critical sections: a host recursive mutex behind the platform record. OwnerThread and
// LockCount are written only by the owner while it holds the lock, with atomic stores so that
// other threads may read them.
#include <mutex>
#include <new>

#include "internal/plat.h"

namespace {

std::recursive_mutex* Lock(LPCRITICAL_SECTION cs) {
  return static_cast<std::recursive_mutex*>(cs->Impl);
}

void NoteEntered(LPCRITICAL_SECTION cs) {
  __atomic_store_n(&cs->OwnerThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
  __atomic_store_n(&cs->LockCount, __atomic_load_n(&cs->LockCount, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

bool OwnedByCaller(LPCRITICAL_SECTION cs) {
  return __atomic_load_n(&cs->OwnerThread, __ATOMIC_RELAXED) == GetCurrentThreadId() &&
         __atomic_load_n(&cs->LockCount, __ATOMIC_RELAXED) > 0;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  lpCriticalSection->Impl = new std::recursive_mutex;
  lpCriticalSection->OwnerThread = 0;
  lpCriticalSection->LockCount = 0;
  plat::Live().critical_sections.fetch_add(1);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection || !lpCriticalSection->Impl) return;  // never initialised, or deleted already
  std::recursive_mutex* m = Lock(lpCriticalSection);
  // A mutex must not be destroyed while locked; the owner may delete it while still inside.
  if (OwnedByCaller(lpCriticalSection)) {
    for (DWORD n = __atomic_load_n(&lpCriticalSection->LockCount, __ATOMIC_RELAXED); n > 0; --n) m->unlock();
  }
  delete m;
  lpCriticalSection->Impl = nullptr;
  lpCriticalSection->OwnerThread = 0;
  lpCriticalSection->LockCount = 0;
  plat::Live().critical_sections.fetch_sub(1);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection || !lpCriticalSection->Impl) return;
  Lock(lpCriticalSection)->lock();
  NoteEntered(lpCriticalSection);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection || !lpCriticalSection->Impl) return FALSE;
  if (!Lock(lpCriticalSection)->try_lock()) return FALSE;
  NoteEntered(lpCriticalSection);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection || !lpCriticalSection->Impl) return;
  // Unlocking a mutex the caller does not hold would corrupt it: a stray leave is ignored.
  if (!OwnedByCaller(lpCriticalSection)) return;
  const DWORD depth = __atomic_load_n(&lpCriticalSection->LockCount, __ATOMIC_RELAXED) - 1;
  __atomic_store_n(&lpCriticalSection->LockCount, depth, __ATOMIC_RELAXED);
  if (depth == 0) __atomic_store_n(&lpCriticalSection->OwnerThread, 0u, __ATOMIC_RELAXED);
  Lock(lpCriticalSection)->unlock();
}
