// Caller-memory checks and copies that survive unmapped or protected memory. The checks let
// the kernel do the access (process_vm_readv on our own process reports EFAULT instead of
// faulting), so no byte of a bad range is ever touched by this process. The copy, which the
// drivers make on every read and write, does what the device's kernel does: it copies, and a
// fault inside the copy ends it with a failure (a guarded copy, below) instead of the process.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pl/kernel.h"

namespace {

enum class Probe { kOk, kBad, kUnavailable };

// The process's own id for process_vm_readv, asked of the host once rather than on every copy
// (a system call each time); a forked child asks again, or it would read its parent.
std::atomic<pid_t> g_self{0};

void ForgetSelf() {
  g_self.store(0, std::memory_order_relaxed);
}

pid_t Self() {
  static const bool kForgetInChild = (pthread_atfork(nullptr, nullptr, &ForgetSelf), true);
  (void)kForgetInChild;
  pid_t pid = g_self.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_self.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::uintptr_t PageSize() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Reads one byte of every page of [p, p + n) into a scratch buffer, a batch of pages per call.
Probe ProbeReadable(std::uintptr_t p, std::uintptr_t n) {
  constexpr int kBatch = 64;
  char scratch[kBatch];
  iovec local[kBatch];
  iovec remote[kBatch];
  const std::uintptr_t page = PageSize();
  const std::uintptr_t last = p + n - 1;
  std::uintptr_t at = p;
  for (;;) {
    int count = 0;
    for (; count < kBatch; ++count) {
      local[count] = {scratch + count, 1};
      remote[count] = {reinterpret_cast<void*>(at), 1};
      const std::uintptr_t next = (at & ~(page - 1)) + page;
      if (next == 0 || next > last) {  // this page holds the range's last byte
        ++count;
        at = 0;
        break;
      }
      at = next;
    }
    const ssize_t got = process_vm_readv(Self(), local, count, remote, count, 0);
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) return Probe::kUnavailable;
    if (got != count) return Probe::kBad;
    if (at == 0) return Probe::kOk;
  }
}

// The host's mapping table, for the questions the kernel's copy cannot answer without
// writing: whether every page of [p, p + n) is mapped with the wanted permission.
bool MappedWith(std::uintptr_t p, std::uintptr_t n, char permission, int column) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  const std::uintptr_t end = p + n;  // no wrap: checked by the caller
  std::uintptr_t at = p;
  char line[512];
  while (at < end && std::fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (hi <= at) continue;
    if (lo > at || perms[column] != permission) break;  // a gap, or a page without the permission
    at = hi;
  }
  std::fclose(maps);
  return at >= end;
}

// Asks the host to fault the pages of [p, p + n) in for writing without writing them: it refuses
// (EFAULT, ENOMEM) exactly where a write would fault. Far cheaper than reading the mapping table,
// but it commits the pages, so only small ranges go this way.
Probe ProbeWritable(std::uintptr_t p, std::uintptr_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kMaxPages = 64;
  const std::uintptr_t page = PageSize();
  const std::uintptr_t first = p & ~(page - 1);
  const std::uintptr_t end = (p + n + page - 1) & ~(page - 1);
  if (end == 0 || (end - first) / page > kMaxPages) return Probe::kUnavailable;
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return Probe::kOk;
  if (errno == EFAULT || errno == ENOMEM) return Probe::kBad;
#endif
  return Probe::kUnavailable;  // an older host, or a mapping it will not populate: ask the table
}

bool RangeWraps(const void* lp, std::uintptr_t n) {
  const auto p = reinterpret_cast<std::uintptr_t>(lp);
  return p + n < p;
}

}  // namespace

BOOL IsBadReadPtr(const void* lp, UINT_PTR ucb) {
  if (ucb == 0) return FALSE;
  if (!lp || RangeWraps(lp, ucb)) return TRUE;
  const auto p = reinterpret_cast<std::uintptr_t>(lp);
  switch (ProbeReadable(p, ucb)) {
    case Probe::kOk: return FALSE;
    case Probe::kBad: return TRUE;
    case Probe::kUnavailable: break;
  }
  return MappedWith(p, ucb, 'r', 0) ? FALSE : TRUE;
}

// Neither probe writes the caller's bytes, so the check cannot race with a thread that writes
// them meanwhile.
BOOL IsBadWritePtr(void* lp, UINT_PTR ucb) {
  if (ucb == 0) return FALSE;
  if (!lp || RangeWraps(lp, ucb)) return TRUE;
  const auto p = reinterpret_cast<std::uintptr_t>(lp);
  switch (ProbeWritable(p, ucb)) {
    case Probe::kOk: return FALSE;
    case Probe::kBad: return TRUE;
    case Probe::kUnavailable: break;
  }
  return MappedWith(p, ucb, 'w', 1) ? FALSE : TRUE;
}

namespace {

// Builds with a sanitizer copy through the kernel instead: their runtimes check and track every
// access, and a fault inside one of their checks must not be jumped out of.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LYN_GUARDED_COPY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LYN_GUARDED_COPY 0
#endif
#endif
#ifndef LYN_GUARDED_COPY
#define LYN_GUARDED_COPY 1
#endif

// The kernel's copy: src (the "remote" side) into dest (the "local" side), EFAULT for either;
// a large copy goes in pieces the call accepts whole.
BOOL KernelCopy(char* d, char* s, DWORD cbSize) {
  constexpr DWORD kPiece = 1u << 30;
  for (DWORD done = 0; done < cbSize;) {
    const DWORD n = std::min(kPiece, cbSize - done);
    iovec local{d + done, n};
    iovec remote{s + done, n};
    const ssize_t got = process_vm_readv(Self(), &local, 1, &remote, 1, 0);
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
      // No such call here: check both sides in the mapping table, then copy.
      if (!MappedWith(reinterpret_cast<std::uintptr_t>(s + done), n, 'r', 0) ||
          !MappedWith(reinterpret_cast<std::uintptr_t>(d + done), n, 'w', 1)) {
        return FALSE;
      }
      std::memmove(d + done, s + done, n);
    } else if (got != static_cast<ssize_t>(n)) {
      return FALSE;
    }
    done += n;
  }
  return TRUE;
}

#if LYN_GUARDED_COPY
// The copy in progress on this thread, where a fault inside it jumps back to. Set only around
// the copy's own loads and stores, which call nothing.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* t_guard = nullptr;

struct sigaction g_previous[2];  // the SIGSEGV and SIGBUS actions found when ours went in
bool g_guarding = false;         // ours went in; written once, under the once flag below

void OnFault(int sig, siginfo_t* info, void* context) {
  sigjmp_buf* guard = t_guard;
  if (guard && info && info->si_code > 0) {  // a fault of this thread's copy, not a sent signal
    t_guard = nullptr;
    siglongjmp(*guard, 1);
  }
  // Not ours: it goes where it went before. A default action is restored and the faulting
  // instruction runs again, so the process ends as it would have without us.
  const struct sigaction& was = g_previous[sig == SIGSEGV ? 0 : 1];
  if (was.sa_flags & SA_SIGINFO) {
    was.sa_sigaction(sig, info, context);
  } else if (was.sa_handler != SIG_DFL && was.sa_handler != SIG_IGN) {
    was.sa_handler(sig);
  } else if (was.sa_handler == SIG_IGN && info && info->si_code <= 0) {
    return;  // a sent one, which the process ignores
  } else {
    signal(sig, SIG_DFL);
    if (!info || info->si_code <= 0) raise(sig);
  }
}

bool Guarding() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ours {};
    ours.sa_sigaction = &OnFault;
    // Not blocked inside the handler, so the jump back needs no saved signal mask (no system
    // call per copy to save one).
    ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    g_guarding = sigaction(SIGSEGV, &ours, &g_previous[0]) == 0;
    if (g_guarding && sigaction(SIGBUS, &ours, &g_previous[1]) != 0) {
      sigaction(SIGSEGV, &g_previous[0], nullptr);
      g_guarding = false;
    }
  });
  return g_guarding;
}

// Byte by byte through volatile pointers, so that the compiler neither turns it into a call
// (which could fault outside the guard's reach) nor merges the accesses past a fault.
__attribute__((noinline)) void CopyBytes(volatile char* d, const volatile char* s, DWORD n) {
  if (d < s) {
    for (DWORD i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (DWORD i = n; i-- > 0;) d[i] = s[i];
  }
}

BOOL GuardedCopy(char* d, const char* s, DWORD n) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 0) != 0) return FALSE;  // the copy faulted: t_guard was cleared
  t_guard = &guard;
  CopyBytes(d, s, n);
  t_guard = nullptr;
  return TRUE;
}
#endif

}  // namespace

BOOL CeSafeCopyMemory(LPVOID pDest, LPCVOID pSrc, DWORD cbSize) {
  if (cbSize == 0) return TRUE;
  if (!pDest || !pSrc || RangeWraps(pDest, cbSize) || RangeWraps(pSrc, cbSize)) return FALSE;
  auto* d = static_cast<char*>(pDest);
  auto* s = static_cast<char*>(const_cast<void*>(pSrc));
#if LYN_GUARDED_COPY
  if (Guarding()) return GuardedCopy(d, s, cbSize);
#endif
  return KernelCopy(d, s, cbSize);
}

HRESULT CeAllocAsynchronousBuffer(PVOID* ppDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                  DWORD ArgumentDescriptor) {
  if (!ppDestMarshalled) return E_INVALIDARG;
  // One address space on this host: the caller's pointer stays valid on every thread.
  *ppDestMarshalled = pSrcUnmarshalled;
  return S_OK;
}

HRESULT CeFreeAsynchronousBuffer(PVOID pDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                 DWORD ArgumentDescriptor) {
  return S_OK;
}
