// Threads: each CreateThread runs the routine on a detached std::thread; the handle's object
// is signalled once the routine has returned.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>

#include "internal/plat.h"
#include "kernel/kernel_faults.h"
#include "kernel/kernel_handles.h"
#include "kernel/kernel_placement.h"
#include "kernel/kernel_sections.h"

namespace kern {
namespace {

// Ids start above 0 (0 marks a free critical section) and are never reused.
std::atomic<DWORD> g_next_thread_id{0x100};
thread_local DWORD t_thread_id = 0;

// Flags accepted and ignored: the platform's stack reservation hint.
constexpr DWORD kStackSizeIsReservation = 0x00010000u;

struct Thread : Object {
  explicit Thread(DWORD thread_id) : Object(Kind::kThread, true), id(thread_id) {}
  const DWORD id;
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  DWORD exit_code = STILL_ACTIVE;  // guarded by SyncMutex()
};

// The thread takes the name of the module its routine lives in ("lynusb", "lyncom"), as the
// device's own tools show a thread by its module: profilers and the benchmark tell the drivers'
// threads apart from the bus's and the simulator's by it.
void NameAfterModule(LPTHREAD_START_ROUTINE routine) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(routine), &info) || !info.dli_fname) return;
  std::string_view name = info.dli_fname;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with("lib")) name.remove_prefix(3);
  name = name.substr(0, name.find('.'));
  char text[16];  // the kernel's limit, the terminating zero included
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(std::min<size_t>(name.size(), 15)), name.data());
  if (*text) pthread_setname_np(pthread_self(), text);
}

void RunThread(std::shared_ptr<Thread> self, LPTHREAD_START_ROUTINE routine, LPVOID param, int cpu) {
  t_thread_id = self->id;
  // The kernel started it on its creator's CPUs; its placement goes with them (host/placement.h).
  placement::InheritPlacement(cpu);
  NameAfterModule(routine);
  const DWORD code = routine(param);
  // A section its thread still holds stays held for ever: whoever enters it next hangs.
  if (const int held = SectionsHeldByThisThread()) {
    char count[64];
    std::snprintf(count, sizeof count, "thread 0x%x ended holding %d critical section(s)", self->id, held);
    plat::Fatal("thread routine " + plat::DescribeCode(reinterpret_cast<const void*>(routine)),
                "CreateThread", param, count);
  }
  // Counted down first: whoever sees the handle signalled also sees the count already down.
  plat::Live().threads.fetch_sub(1);
  {
    Wakeups wake;  // notified after the lock (declared first, destroyed last)
    std::lock_guard<std::mutex> lock(SyncMutex());
    self->exit_code = code;
    SignalLocked(*self, wake);
  }
  // From here on only our own reference is touched; the handle may be closed already.
}

}  // namespace
}  // namespace kern

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, DWORD dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId) {
  if (dwCreationFlags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!lpStartAddress || (dwCreationFlags & ~kern::kStackSizeIsReservation) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (kern::TakeFault(kern::Fault::kThreadCreation)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  std::shared_ptr<kern::Thread> t;
  try {
    t = std::make_shared<kern::Thread>(kern::g_next_thread_id.fetch_add(1));
  } catch (const std::exception&) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  HANDLE h = kern::InsertHandle(t);
  // The thread id is published before the thread runs, so the caller has it even if the
  // routine ends at once.
  if (lpThreadId) *lpThreadId = t->id;
  plat::Live().threads.fetch_add(1);
  try {
    std::thread(kern::RunThread, t, lpStartAddress, lpParameter, kern::placement::ThisThreadCpu()).detach();
  } catch (const std::exception&) {
    plat::Live().threads.fetch_sub(1);
    CloseHandle(h);
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  return h;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  auto t = kern::LookupAs<kern::Thread>(hThread, kern::Kind::kThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (nPriority < THREAD_PRIORITY_TIME_CRITICAL || nPriority > THREAD_PRIORITY_IDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t->priority.store(nPriority);
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  auto t = kern::LookupAs<kern::Thread>(hThread, kern::Kind::kThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return t->priority.load();
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = kern::LookupAs<kern::Thread>(hThread, kern::Kind::kThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(kern::SyncMutex());
  *lpExitCode = t->exit_code;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  if (kern::t_thread_id == 0) kern::t_thread_id = kern::g_next_thread_id.fetch_add(1);
  return kern::t_thread_id;
}
