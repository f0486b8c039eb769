// Atomic reads, writes and bit operations on the drivers' shared flag words. The platform has
// no plain atomic load, and no interlocked OR, AND or exchange on an unsigned word, so these
// are the drivers' own: the writes and bit operations are built on its interlocked operations
// (sequentially consistent, on LONG-sized words; a DWORD is handed over as the same bits), the
// loads on the compiler's.
#pragma once

#include "platform.h"

namespace lyn_atomics_detail {
inline LONG volatile* AsLong(DWORD volatile* p) {
  return reinterpret_cast<LONG volatile*>(p);
}
}  // namespace lyn_atomics_detail

// The word's current value: the compiler's atomic load (a plain aligned load on x86). The
// platform's one interlocked read, a compare-exchange that stores what is there, would write
// the word, and so race with the plain reads its owner makes under its lock.
inline DWORD AtomicRead(const DWORD volatile* p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

inline void AtomicWrite(DWORD volatile* p, DWORD v) {
  InterlockedExchange(lyn_atomics_detail::AsLong(p), static_cast<LONG>(v));
}

// Each returns the word's previous value.
inline DWORD AtomicExchange(DWORD volatile* p, DWORD v) {
  return static_cast<DWORD>(InterlockedExchange(lyn_atomics_detail::AsLong(p), static_cast<LONG>(v)));
}

inline DWORD AtomicOr(DWORD volatile* p, DWORD bits) {
  LONG volatile* word = lyn_atomics_detail::AsLong(p);
  LONG seen = static_cast<LONG>(AtomicRead(p));
  for (;;) {
    const LONG was =
        InterlockedCompareExchange(word, static_cast<LONG>(static_cast<DWORD>(seen) | bits), seen);
    if (was == seen) return static_cast<DWORD>(was);
    seen = was;
  }
}

inline DWORD AtomicAnd(DWORD volatile* p, DWORD bits) {
  LONG volatile* word = lyn_atomics_detail::AsLong(p);
  LONG seen = static_cast<LONG>(AtomicRead(p));
  for (;;) {
    const LONG was =
        InterlockedCompareExchange(word, static_cast<LONG>(static_cast<DWORD>(seen) & bits), seen);
    if (was == seen) return static_cast<DWORD>(was);
    seen = was;
  }
}

// Byte flags. The platform's interlocked operations work on whole LONGs only, and a byte's
// neighbours belong to other fields, so these use the compiler's own atomic byte accesses
// (a plain byte load or store on x86, with the fence the word operations have).
inline BYTE AtomicReadByte(const BYTE volatile* p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

inline void AtomicWriteByte(BYTE volatile* p, BYTE v) {
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
