// Local memory. Live blocks are tracked (with their sizes) so that a double or foreign
// LocalFree is refused instead of corrupting the heap, and so that a block that still holds a
// critical section is caught before the section's record is lost.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "internal/plat.h"
#include "kernel/kernel_faults.h"
#include "kernel/kernel_sections.h"

namespace {

struct Blocks {
  std::mutex mutex;                        // guards live; a leaf lock
  std::unordered_map<void*, SIZE_T> live;  // block -> size asked for
};

Blocks& Heap() {
  static Blocks* b = new Blocks;
  return *b;
}

}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (kern::TakeFault(kern::Fault::kAllocation)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A zero-byte request still yields a distinct block that LocalFree accepts.
  const SIZE_T size = uBytes ? uBytes : 1;
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    Blocks& b = Heap();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.live.emplace(p, uBytes);
  } catch (const std::exception&) {
    std::free(p);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  plat::Live().allocations.fetch_add(1);
  return p;
}

static HLOCAL LocalFreeAt(HLOCAL hMem, const plat::CallSite& where) {
  if (!hMem) return nullptr;
  {
    Blocks& b = Heap();
    std::lock_guard<std::mutex> lock(b.mutex);
    auto it = b.live.find(hMem);
    if (it == b.live.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return hMem;
    }
    if (const void* section = kern::LiveSectionIn(hMem, it->second)) {
      char text[96];
      std::snprintf(text, sizeof text, "the block holds critical section %p, which was never deleted",
                    section);
      plat::Fatal(where, "LocalFree", hMem, text);
    }
    b.live.erase(it);
  }
  std::free(hMem);
  plat::Live().allocations.fetch_sub(1);
  return nullptr;
}

// Parenthesised so that host/host_build.h's call-site macro leaves the name alone.
HLOCAL(LocalFree)(HLOCAL hMem) {
  return LocalFreeAt(hMem, plat::CallSite{.return_address = __builtin_return_address(0)});
}
HLOCAL HostLocalFree(HLOCAL hMem, const char* file, int line, const char* function) {
  return LocalFreeAt(hMem, plat::CallSite{file, line, function, __builtin_return_address(0)});
}
