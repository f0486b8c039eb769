// What the rest of the kernel asks of the critical sections. Private to the kernel.
#pragma once

#include <cstddef>

namespace kern {

// Critical sections the calling thread owns (each counted once, however deep).
int SectionsHeldByThisThread();
// The first live critical section whose record starts inside [block, block + size), or null.
const void* LiveSectionIn(const void* block, size_t size);

}  // namespace kern
