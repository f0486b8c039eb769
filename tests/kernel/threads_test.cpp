// Threads: waitable handles, exit codes, priorities, ids, last error per thread.
#include <atomic>
#include <set>

#include "fixture.h"
#include "kthread.h"

namespace {

using ktest::kBound;
using ktest::KThread;

// Runs real threads and checks what the rest of the program can see of them while they run and
// after they end. Most tests hold a thread at an event, inspect its handle, counters or last error
// from the main thread, then release it and wait for it to finish. The fixture's baseline_ is the
// reference for the shared host counters, so leftover threads or handles show up as a difference.
// Waits on events and thread handles use either kBound or a zero timeout that only polls.
class ThreadTest : public lyntest::PlatformTest {};

// Both events are manual-reset and start unsignalled, so a set stays visible however late the
// other side looks. The thread holds a bare pointer to this object, so a test waits for the
// thread's handle before the Gate goes out of scope and closes the events.
struct Gate {
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Written by the new thread before it sets started, and compared only after the thread has
  // ended, so it needs no lock.
  DWORD id_seen = 0;
  ~Gate() {
    CloseHandle(started);
    CloseHandle(go);
  }
};

// The wait result is ignored, so the exit code is 77 whichever way the wait ends. 77 differs from
// STILL_ACTIVE, which lets a test tell a finished thread from a running one.
DWORD GatedRoutine(LPVOID p) {
  Gate* g = static_cast<Gate*>(p);
  g->id_seen = GetCurrentThreadId();
  SetEvent(g->started);
  WaitForSingleObject(g->go, kBound);
  return 77;
}

TEST_F(ThreadTest, HandleIsSignalledWhenRoutineReturns) {
  Gate g;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, GatedRoutine, &g, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(g.started, kBound), WAIT_OBJECT_0);
  // The thread is parked at go here, so the count is exactly one above the baseline and the handle
  // cannot be signalled yet.
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads + 1);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  SetEvent(g.go);
  ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
  // Counted down before the handle was signalled: no wait needed to see it.
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 77u);
  EXPECT_EQ(g.id_seen, id);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(CloseHandle(t));
}

// Closing a thread's handle does not stop it; it finishes and its count goes down.
TEST_F(ThreadTest, ClosingHandleLetsThreadRunOn) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), kBound); }, go,
      0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(CloseHandle(t));
  // The thread still waits on go, so it stays counted although its handle is gone. The one extra
  // handle checked next is go itself.
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads + 1);
  EXPECT_EQ(host::GetCounters().handles, baseline_.handles + 1);
  SetEvent(go);
  CloseHandle(go);
  // No thread handle is left to wait on, so the end of the thread is observed through the counters
  // instead.
  EXPECT_TRUE(WaitForBaseline(kBound));
}

TEST_F(ThreadTest, PriorityIsRecordedAndChecked) {
  Gate g;
  HANDLE t = CreateThread(nullptr, 0, GatedRoutine, &g, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
  // The numbering runs upward from time critical to idle. The loop therefore leaves the thread at
  // idle, which the check after the refused values relies on.
  for (int p = THREAD_PRIORITY_TIME_CRITICAL; p <= THREAD_PRIORITY_IDLE; ++p) {
    EXPECT_TRUE(SetThreadPriority(t, p));
    EXPECT_EQ(GetThreadPriority(t), p);
  }
  // THREAD_PRIORITY_ERROR_RETURN must be refused as a priority, because GetThreadPriority could
  // not otherwise tell it from a failure.
  for (int bad : {-1, 8, 251, THREAD_PRIORITY_ERROR_RETURN}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(t, bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_IDLE);
  SetEvent(g.go);
  ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);

  // Not a thread: an event, a closed handle.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event was created while t was still open, so it cannot have been given t's handle value.
  // The loop below then tests two different handles.
  CloseHandle(t);
  for (HANDLE h : {ev, t}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD code;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  CloseHandle(ev);
}

TEST_F(ThreadTest, CreationRefusals) {
  struct Case {
    LPTHREAD_START_ROUTINE routine;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {[](LPVOID) -> DWORD { return 0; }, CREATE_SUSPENDED, ERROR_NOT_SUPPORTED},
      {nullptr, 0, ERROR_INVALID_PARAMETER},
      {[](LPVOID) -> DWORD { return 0; }, 0x1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, c.routine, nullptr, c.flags, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A refused creation must leave neither a thread nor a handle behind.
  EXPECT_EQ(host::GetCounters(), baseline_);
}

TEST_F(ThreadTest, ThreadIdsAreUniqueAndNonZero) {
  const DWORD main_id = GetCurrentThreadId();
  EXPECT_NE(main_id, 0u);
  EXPECT_EQ(GetCurrentThreadId(), main_id);
  std::set<DWORD> ids{main_id};
  for (int i = 0; i < 8; ++i) {
    // Declared before the thread object, so it outlives the lambda that writes to it by reference.
    std::atomic<DWORD> inside{0};
    KThread t([&] {
      inside = GetCurrentThreadId();
      return 0u;
    });
    ASSERT_NE(t.handle(), nullptr);
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(inside.load(), t.id());
    // Each thread is joined before the next starts, so an id reused after its owner ended would
    // make this insert fail.
    EXPECT_TRUE(ids.insert(t.id()).second);
  }
}

TEST_F(ThreadTest, LastErrorIsPerThread) {
  SetLastError(1234);
  HANDLE set = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE checked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Set again because creating the events may itself change the last error.
  SetLastError(1234);
  // Neither starting value is the one expected at the end, so a thread that never ran its body
  // fails both checks.
  std::atomic<DWORD> initial{1}, later{0};
  KThread t([&] {
    initial = GetLastError();
    SetLastError(ERROR_BUSY);
    SetEvent(set);
    WaitForSingleObject(checked, kBound);
    later = GetLastError();
    return 0u;
  });
  ASSERT_EQ(WaitForSingleObject(set, kBound), WAIT_OBJECT_0);
  EXPECT_EQ(GetLastError(), 1234u);
  // The thread is blocked on checked while this runs. If the value were shared, the thread would
  // read ERROR_TIMEOUT instead of its own ERROR_BUSY.
  SetLastError(ERROR_TIMEOUT);
  SetEvent(checked);
  ASSERT_TRUE(t.Join());
  EXPECT_EQ(initial.load(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(later.load(), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  CloseHandle(set);
  CloseHandle(checked);
}

}  // namespace
