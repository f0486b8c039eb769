// Atomic reads, writes and bit operations on the drivers' shared flag words, built on the
// platform's interlocked operations (sequentially consistent, on LONG-sized words). The
// platform has no plain atomic load or store, and no interlocked OR, AND or exchange on an
// unsigned word, so these are the drivers' own; a DWORD is handed to the LONG primitives as
// the same bits.
#pragma once

#include "platform.h"

namespace lyn_atomics_detail {
inline LONG volatile* AsLong(DWORD volatile* p) {
  return reinterpret_cast<LONG volatile*>(p);
}
}  // namespace lyn_atomics_detail

// The word's current value. A compare-exchange that stores only what is there already is the
// platform's one read with a full fence.
inline DWORD AtomicRead(const DWORD volatile* p) {
  auto* word = lyn_atomics_detail::AsLong(const_cast<DWORD volatile*>(p));
  return static_cast<DWORD>(InterlockedCompareExchange(word, 0, 0));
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
  LONG seen = InterlockedCompareExchange(word, 0, 0);
  for (;;) {
    const LONG was =
        InterlockedCompareExchange(word, static_cast<LONG>(static_cast<DWORD>(seen) | bits), seen);
    if (was == seen) return static_cast<DWORD>(was);
    seen = was;
  }
}

inline DWORD AtomicAnd(DWORD volatile* p, DWORD bits) {
  LONG volatile* word = lyn_atomics_detail::AsLong(p);
  LONG seen = InterlockedCompareExchange(word, 0, 0);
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
