// Critical sections: re-entrant, mutually exclusive, owner and depth kept in the record, and
// every misuse a fatal error.
#include <atomic>
#include <cstring>
#include <string>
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

// A thread that enters the section and holds it until told to let go.
class Holder {
 public:
  explicit Holder(CRITICAL_SECTION* cs)
      : thread_([this, cs] {
          EnterCriticalSection(cs);
          SetEvent(held_);
          WaitForSingleObject(release_, kBound);
          LeaveCriticalSection(cs);
          return 0u;
        }) {
    EXPECT_EQ(WaitForSingleObject(held_, kBound), WAIT_OBJECT_0) << "the holder never entered";
  }
  ~Holder() {
    SetEvent(release_);
    EXPECT_TRUE(thread_.Join());
    CloseHandle(held_);
    CloseHandle(release_);
  }
  DWORD id() const { return thread_.id(); }

 private:
  HANDLE held_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  KThread thread_;
};

// The section has no event to wait on, so a thread's arrival inside EnterCriticalSection is
// seen in the record's count of callers, checked at a short interval within a bound.
bool WaitForCallers(const CRITICAL_SECTION& cs, LONG n) {
  return lyntest::WaitCondition([&] { return __atomic_load_n(&cs.Callers, __ATOMIC_SEQ_CST) >= n; }, kBound);
}

// Each row misuses a section in a way that is undefined on the device; the platform stops the
// process with a message that names this file and line, the call and the section.
struct MisuseCase {
  const char* name;
  void (*misuse)();
  const char* message;  // the call and the reason, as a regular expression
};

void EnterNeverInitialised() {
  CRITICAL_SECTION cs{};  // zeroed, as LocalAlloc(LPTR) gives it
  EnterCriticalSection(&cs);
}
void LeaveGarbage() {
  CRITICAL_SECTION cs;
  std::memset(&cs, 0xA5, sizeof cs);
  LeaveCriticalSection(&cs);
}
void DeleteNeverInitialised() {
  CRITICAL_SECTION cs{};
  DeleteCriticalSection(&cs);
}
// Today's fault: a second thread's Enter on a deleted section returned at once.
void EnterAfterDeleteOnAnotherThread() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  KThread late([&] {
    EnterCriticalSection(&cs);
    return 0u;
  });
  late.Join();
}
void TryEnterAfterDelete() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  TryEnterCriticalSection(&cs);
}
void LeaveAfterDelete() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  LeaveCriticalSection(&cs);
}
void DeleteTwice() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}
void LeaveNotEntered() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  LeaveCriticalSection(&cs);
}
void LeaveOnceTooOften() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
}
void LeaveHeldByAnotherThread() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  Holder holder(&cs);
  LeaveCriticalSection(&cs);
}
void DeleteHeldByCaller() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}
void DeleteHeldByAnotherThread() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  Holder holder(&cs);
  DeleteCriticalSection(&cs);
}
void DeleteWhileAThreadWaitsToEnter() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  Holder holder(&cs);
  KThread waiter([&] {
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    return 0u;
  });
  if (!WaitForCallers(cs, 1)) return;  // no death: the row fails, saying it never got there
  DeleteCriticalSection(&cs);
}
void InitialiseTwice() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  InitializeCriticalSection(&cs);
}
void EnterACopy() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  CRITICAL_SECTION copy = cs;
  EnterCriticalSection(&copy);
}
void EnterNull() {
  EnterCriticalSection(nullptr);
}
void FreeABlockHoldingASection() {
  struct Record {
    DWORD before;
    CRITICAL_SECTION lock;
  };
  auto* r = static_cast<Record*>(LocalAlloc(LPTR, sizeof(Record)));
  InitializeCriticalSection(&r->lock);
  LocalFree(r);
}
DWORD ReturnHolding(LPVOID cs) {
  EnterCriticalSection(static_cast<CRITICAL_SECTION*>(cs));
  return 0;
}
void ThreadEndsHoldingASection() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  HANDLE t = CreateThread(nullptr, 0, ReturnHolding, &cs, 0, nullptr);
  WaitForSingleObject(t, kBound);
}

class CritSecMisuseTest : public CritSecTest, public ::testing::WithParamInterface<MisuseCase> {
 protected:
  // The default style forks a process that has threads running; this one starts afresh.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CritSecTest::SetUp();
  }
};

TEST_P(CritSecMisuseTest, IsAFatalErrorNamingTheCallSite) {
  const MisuseCase& c = GetParam();
  const std::string pattern = std::string("platform: fatal: .*critsec_test\\.cpp:[0-9]+ in .*: ") + c.message;
  EXPECT_DEATH(c.misuse(), pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CritSecMisuseTest,
    ::testing::Values(
        MisuseCase{"enter_never_initialised", EnterNeverInitialised,
                   "EnterCriticalSection\\(0x[0-9a-f]+\\): the critical section was never initialised"},
        MisuseCase{"leave_garbage", LeaveGarbage,
                   "LeaveCriticalSection\\(0x[0-9a-f]+\\): .*never initialised"},
        MisuseCase{"delete_never_initialised", DeleteNeverInitialised,
                   "DeleteCriticalSection\\(0x[0-9a-f]+\\): .*never initialised"},
        MisuseCase{"enter_after_delete_on_another_thread", EnterAfterDeleteOnAnotherThread,
                   "EnterCriticalSection\\(0x[0-9a-f]+\\): the critical section has been deleted"},
        MisuseCase{"try_enter_after_delete", TryEnterAfterDelete,
                   "TryEnterCriticalSection\\(.*has been deleted"},
        MisuseCase{"leave_after_delete", LeaveAfterDelete, "LeaveCriticalSection\\(.*has been deleted"},
        MisuseCase{"delete_twice", DeleteTwice, "DeleteCriticalSection\\(.*has been deleted"},
        MisuseCase{"leave_not_entered", LeaveNotEntered,
                   "LeaveCriticalSection\\(.*does not own the critical section \\(nobody does\\)"},
        MisuseCase{"leave_once_too_often", LeaveOnceTooOften, "LeaveCriticalSection\\(.*nobody does"},
        MisuseCase{
            "leave_held_by_another_thread", LeaveHeldByAnotherThread,
            "LeaveCriticalSection\\(.*does not own the critical section \\(thread 0x[0-9a-f]+ does\\)"},
        MisuseCase{
            "delete_held_by_caller", DeleteHeldByCaller,
            "DeleteCriticalSection\\(.*the calling thread still holds the critical section \\(depth 2\\)"},
        MisuseCase{"delete_held_by_another_thread", DeleteHeldByAnotherThread,
                   "DeleteCriticalSection\\(.*thread 0x[0-9a-f]+ holds the critical section \\(depth 1\\)"},
        MisuseCase{"delete_while_a_thread_waits_to_enter", DeleteWhileAThreadWaitsToEnter,
                   "DeleteCriticalSection\\(.*another thread is waiting to enter"},
        MisuseCase{"initialise_twice", InitialiseTwice, "InitializeCriticalSection\\(.*initialised already"},
        MisuseCase{"enter_a_copy", EnterACopy, "EnterCriticalSection\\(.*a copy of a critical section"},
        MisuseCase{"enter_null", EnterNull, "EnterCriticalSection\\(\\(nil\\)\\): no critical section"},
        MisuseCase{
            "free_a_block_holding_a_section", FreeABlockHoldingASection,
            "LocalFree\\(0x[0-9a-f]+\\): the block holds critical section 0x[0-9a-f]+, which was never "
            "deleted"}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of a thread is found away from any call of the test, so the message names the routine.
TEST_F(CritSecTest, AThreadEndingWhileItHoldsASectionIsAFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ThreadEndsHoldingASection(),
               "platform: fatal: thread routine .*: CreateThread\\(0x[0-9a-f]+\\): thread 0x[0-9a-f]+ ended "
               "holding 1 critical section\\(s\\)");
}

// Honest use at the edges of the rules: a section's storage may be reused after its delete,
// a block may be freed once its section is deleted, and a thread that has entered and left a
// section after its last other user may delete it at once, while that user is still on its
// way out of LeaveCriticalSection.
TEST_F(CritSecTest, DeleteAfterTheLastUserLeftAndReuseOfStorage) {
  CRITICAL_SECTION cs;
  for (int i = 0; i < 3; ++i) {
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
  }

  struct Shared {
    CRITICAL_SECTION lock;
    bool done;
  };
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    auto* s = static_cast<Shared*>(LocalAlloc(LPTR, sizeof(Shared)));
    ASSERT_NE(s, nullptr);
    InitializeCriticalSection(&s->lock);
    KThread user([s] {
      EnterCriticalSection(&s->lock);
      s->done = true;
      LeaveCriticalSection(&s->lock);
      return 0u;
    });
    bool done = false;
    while (!done) {
      EnterCriticalSection(&s->lock);
      done = s->done;
      LeaveCriticalSection(&s->lock);
    }
    // The user may not have returned from LeaveCriticalSection yet.
    DeleteCriticalSection(&s->lock);
    ASSERT_EQ(LocalFree(s), nullptr);
    ASSERT_TRUE(user.Join());
  }
  EXPECT_EQ(host::GetCounters().critical_sections, baseline_.critical_sections);
}

}  // namespace
