// Local memory and the fault injections.
#include <cstring>

#include "fixture.h"
#include "kthread.h"

namespace {

class MemoryTest : public lyntest::PlatformTest {};

TEST_F(MemoryTest, ZeroInitAndCounting) {
  for (UINT flags : {static_cast<UINT>(LPTR), static_cast<UINT>(LMEM_ZEROINIT)}) {
    // Dirty a block first so that a zero-filled one is not zero by luck of a fresh page.
    auto* dirty = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, 4096));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, 4096);
    EXPECT_EQ(LocalFree(dirty), nullptr);
    auto* p = static_cast<unsigned char*>(LocalAlloc(flags, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(host::GetCounters().allocations, baseline_.allocations + 1);
    bool all_zero = true;
    for (int i = 0; i < 4096; ++i) all_zero = all_zero && p[i] == 0;
    EXPECT_TRUE(all_zero);
    EXPECT_EQ(LocalFree(p), nullptr);
    EXPECT_EQ(host::GetCounters().allocations, baseline_.allocations);
  }
  HLOCAL empty = LocalAlloc(LPTR, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(LocalFree(empty), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// A second free of the same block, or a pointer LocalAlloc never gave, is refused as the
// platform reports a failure (the pointer comes back), instead of corrupting the heap.
TEST_F(MemoryTest, DoubleAndForeignFreeAreRefused) {
  HLOCAL p = LocalAlloc(LPTR, 16);
  ASSERT_EQ(LocalFree(p), nullptr);
  int local = 0;
  for (HLOCAL bad : {p, static_cast<HLOCAL>(&local)}) {
    SetLastError(0);
    EXPECT_EQ(LocalFree(bad), bad);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(host::GetCounters().allocations, baseline_.allocations);
}

struct FaultCase {
  const char* name;
  void (*inject)(int);
  bool (*attempt)();  // true when the call succeeded (it cleans up after itself)
  DWORD error;
};

bool TryAlloc() {
  HLOCAL p = LocalAlloc(LPTR, 8);
  if (p) LocalFree(p);
  return p != nullptr;
}
bool TryEvent() {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (h) CloseHandle(h);
  return h != nullptr;
}
bool TryNamedEvent() {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, u"InjectedFault");
  if (h) CloseHandle(h);
  return h != nullptr;
}
bool TryThread() {
  HANDLE h = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  if (!h) return false;
  WaitForSingleObject(h, ktest::kBound);
  CloseHandle(h);
  return true;
}

class FaultTest : public MemoryTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, NextCallsFailThenRecover) {
  const FaultCase& c = GetParam();
  c.inject(2);
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_FALSE(c.attempt());
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(c.attempt());
  EXPECT_TRUE(c.attempt());
  // Zero turns a pending injection off; a reset does too.
  c.inject(5);
  c.inject(0);
  EXPECT_TRUE(c.attempt());
  c.inject(5);
  host::Reset();
  EXPECT_TRUE(c.attempt());
  EXPECT_EQ(host::GetCounters(), baseline_);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultTest,
    ::testing::Values(FaultCase{"allocation", host::FailNextAllocations, TryAlloc, ERROR_NOT_ENOUGH_MEMORY},
                      FaultCase{"event", host::FailNextEventCreations, TryEvent, ERROR_OUTOFMEMORY},
                      FaultCase{"named_event", host::FailNextEventCreations, TryNamedEvent,
                                ERROR_OUTOFMEMORY},
                      FaultCase{"thread", host::FailNextThreadCreations, TryThread, ERROR_OUTOFMEMORY}),
    [](const auto& info) { return std::string(info.param.name); });

// Each injection touches only its own kind of call.
TEST_F(MemoryTest, InjectionsAreIndependent) {
  host::FailNextAllocations(1);
  EXPECT_TRUE(TryEvent());
  EXPECT_TRUE(TryThread());
  EXPECT_FALSE(TryAlloc());
  host::FailNextEventCreations(1);
  EXPECT_TRUE(TryAlloc());
  EXPECT_TRUE(TryThread());
  EXPECT_FALSE(TryEvent());
  host::FailNextThreadCreations(1);
  EXPECT_TRUE(TryAlloc());
  EXPECT_TRUE(TryEvent());
  EXPECT_FALSE(TryThread());
}

}  // namespace
