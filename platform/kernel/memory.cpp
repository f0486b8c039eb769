// Local memory. Live blocks are tracked so that a double or foreign LocalFree is refused
// instead of corrupting the heap.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_set>

#include "internal/plat.h"
#include "kernel/kernel_faults.h"

namespace {

struct Blocks {
  std::mutex mutex;  // guards live; a leaf lock
  std::unordered_set<void*> live;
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
    b.live.insert(p);
  } catch (const std::exception&) {
    std::free(p);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  plat::Live().allocations.fetch_add(1);
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  {
    Blocks& b = Heap();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.live.erase(hMem) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return hMem;
    }
  }
  std::free(hMem);
  plat::Live().allocations.fetch_sub(1);
  return nullptr;
}
