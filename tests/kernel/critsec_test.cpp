// Critical sections: re-entrant, mutually exclusive, owner and depth kept in the record.
#include <atomic>
#include <vector>

#include "fixture.h"
#include "kthread.h"

namespace {

using ktest::kBound;
using ktest::KThread;

class CritSecTest : public lyntest::PlatformTest {};

BOOL TryFromOtherThread(CRITICAL_SECTION* cs) {
  std::atomic<BOOL> got{FALSE};
  KThread t([&] {
    got = TryEnterCriticalSection(cs);
    if (got) LeaveCriticalSection(cs);
    return 0u;
  });
  EXPECT_TRUE(t.Join());
  return got.load();
}

TEST_F(CritSecTest, ReentrantAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EXPECT_EQ(host::GetCounters().critical_sections, baseline_.critical_sections + 1);
  EXPECT_EQ(cs.OwnerThread, 0u);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EXPECT_EQ(cs.OwnerThread, GetCurrentThreadId());
  EXPECT_EQ(cs.LockCount, 3u);
  EXPECT_FALSE(TryFromOtherThread(&cs));
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(cs.LockCount, 1u);
  EXPECT_FALSE(TryFromOtherThread(&cs));
  LeaveCriticalSection(&cs);
  EXPECT_EQ(cs.LockCount, 0u);
  EXPECT_EQ(cs.OwnerThread, 0u);
  EXPECT_TRUE(TryFromOtherThread(&cs));
  DeleteCriticalSection(&cs);
  EXPECT_EQ(host::GetCounters().critical_sections, baseline_.critical_sections);
}

// Four threads increment a plain counter under the lock; none of the increments is lost
// (and the sanitizer builds see no race).
TEST_F(CritSecTest, MutualExclusion) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 5000;
  {
    std::vector<std::unique_ptr<KThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.push_back(std::make_unique<KThread>([&] {
        for (int r = 0; r < kRounds; ++r) {
          EnterCriticalSection(&cs);
          EnterCriticalSection(&cs);
          long v = counter;
          counter = v + 1;
          LeaveCriticalSection(&cs);
          LeaveCriticalSection(&cs);
        }
        return 0u;
      }));
    }
    for (auto& t : threads) EXPECT_TRUE(t->Join());
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  DeleteCriticalSection(&cs);
}

// A leave by a thread that does not own the section must not release the owner's lock.
TEST_F(CritSecTest, LeaveByNonOwnerIsIgnored) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  KThread stray([&] {
    LeaveCriticalSection(&cs);
    return 0u;
  });
  ASSERT_TRUE(stray.Join());
  EXPECT_EQ(cs.OwnerThread, GetCurrentThreadId());
  EXPECT_EQ(cs.LockCount, 1u);
  EXPECT_FALSE(TryFromOtherThread(&cs));
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);  // one leave too many by the former owner: ignored as well
  EXPECT_TRUE(TryFromOtherThread(&cs));
  DeleteCriticalSection(&cs);
}

// Deleting twice, or deleting while the caller still holds the section, keeps the count right.
TEST_F(CritSecTest, DeleteIsIdempotentAndMayBeHeld) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(cs.Impl, nullptr);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(host::GetCounters().critical_sections, baseline_.critical_sections);
}

}  // namespace
