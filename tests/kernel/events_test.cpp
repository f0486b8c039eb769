// Events and waits: the semantics the drivers build their workers and time-outs on.
#include <atomic>
#include <set>
#include <vector>

#include "fixture.h"
#include "kernel/kernel_handles.h"
#include "kthread.h"

namespace {

using ktest::kBound;
using ktest::KThread;

class EventTest : public lyntest::PlatformTest {};

struct ResetCase {
  const char* name;
  BOOL manual;
  DWORD second_wait;  // result of a second zero wait after one set
};

class EventResetTest : public EventTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(EventResetTest, SetIsConsumedOnlyByAutoReset) {
  const ResetCase& c = GetParam();
  HANDLE ev = CreateEventW(nullptr, c.manual, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(ev));
  ASSERT_TRUE(SetEvent(ev));  // a second set does not count twice
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), c.second_wait);
  ASSERT_TRUE(ResetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(EventModify(ev, EVENT_SET));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(EventModify(ev, EVENT_RESET));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(ev));
}

TEST_P(EventResetTest, InitialStateIsSignalled) {
  const ResetCase& c = GetParam();
  HANDLE ev = CreateEventW(nullptr, c.manual, TRUE, nullptr);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), c.second_wait);
  CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventResetTest,
                         ::testing::Values(ResetCase{"manual", TRUE, WAIT_OBJECT_0},
                                           ResetCase{"auto", FALSE, WAIT_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three threads wait; one set of an auto-reset event releases exactly one of them, and a set
// made before anyone waits is likewise consumed by exactly one wait.
TEST_F(EventTest, AutoResetSetReleasesExactlyOneWaiter) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE released = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> count{0};
  {
    std::vector<std::unique_ptr<KThread>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::make_unique<KThread>([&] {
        DWORD r = WaitForSingleObject(ev, kBound);
        if (r == WAIT_OBJECT_0) count.fetch_add(1);
        SetEvent(released);
        return r;
      }));
    }
    ASSERT_TRUE(kern::WaitForWaiters(ev, 3, kBound));
    for (int expected = 1; expected <= 3; ++expected) {
      ASSERT_TRUE(SetEvent(ev));
      ASSERT_EQ(WaitForSingleObject(released, kBound), WAIT_OBJECT_0);
      EXPECT_EQ(count.load(), expected);
      // The set went to a waiter, so nothing is left for a later wait.
      EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
      if (expected < 3) {
        EXPECT_TRUE(kern::WaitForWaiters(ev, 3 - expected, kBound));
      }
    }
  }

  // Set before anyone waits: two racing waiters, one wins.
  ASSERT_TRUE(SetEvent(ev));
  std::atomic<int> winners{0};
  {
    KThread a([&] { return WaitForSingleObject(ev, 200) == WAIT_OBJECT_0 ? (winners++, 0u) : 1u; });
    KThread b([&] { return WaitForSingleObject(ev, 200) == WAIT_OBJECT_0 ? (winners++, 0u) : 1u; });
    EXPECT_TRUE(a.Join());
    EXPECT_TRUE(b.Join());
  }
  EXPECT_EQ(winners.load(), 1);
  CloseHandle(released);
  CloseHandle(ev);
}

struct PulseCase {
  const char* name;
  BOOL manual;
  int released_by_pulse;
};

class PulseTest : public EventTest, public ::testing::WithParamInterface<PulseCase> {};

// A pulse releases the threads waiting at that moment (auto-reset: one of them) and leaves the
// event non-signalled: a wait that starts afterwards is not released.
TEST_P(PulseTest, ReleasesOnlyCurrentWaiters) {
  const PulseCase& c = GetParam();
  constexpr int kWaiters = 3;
  HANDLE ev = CreateEventW(nullptr, c.manual, FALSE, nullptr);
  std::atomic<int> count{0};
  std::vector<std::unique_ptr<KThread>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<KThread>([&] {
      DWORD r = WaitForSingleObject(ev, kBound);
      if (r == WAIT_OBJECT_0) count.fetch_add(1);
      return r;
    }));
  }
  ASSERT_TRUE(kern::WaitForWaiters(ev, kWaiters, kBound));
  ASSERT_TRUE(PulseEvent(ev));
  // Wait for as many threads to end as the pulse released.
  std::vector<HANDLE> running;
  for (auto& w : waiters) running.push_back(w->handle());
  for (int i = 0; i < c.released_by_pulse; ++i) {
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), FALSE, kBound);
    ASSERT_LT(r, running.size());
    running.erase(running.begin() + r);
  }
  EXPECT_EQ(count.load(), c.released_by_pulse);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);

  // The rest are still waiting; EventModify's pulse is the same operation.
  const int left = kWaiters - c.released_by_pulse;
  if (left > 0) {
    ASSERT_TRUE(kern::WaitForWaiters(ev, left, kBound));
    ASSERT_TRUE(EventModify(ev, EVENT_PULSE));
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), FALSE, kBound);
    ASSERT_LT(r, running.size());
    EXPECT_EQ(count.load(), c.released_by_pulse + 1);
    for (int i = 1; i < left; ++i) ASSERT_TRUE(SetEvent(ev));
  }
  for (auto& w : waiters) EXPECT_TRUE(w->Join());
  EXPECT_EQ(count.load(), kWaiters);
  // A pulse with nobody waiting is lost.
  ASSERT_TRUE(PulseEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PulseTest,
                         ::testing::Values(PulseCase{"manual", TRUE, 3}, PulseCase{"auto", FALSE, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventTest, NamedEventIsSharedByName) {
  SetLastError(1234);
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, u"Bob");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = CreateEventW(nullptr, TRUE, TRUE, u"Bob");  // opens the existing one; flags ignored
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(a, b);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(a));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // auto-reset, consumed through b
  // Names are case-sensitive, and an unnamed or differently named event is another object.
  HANDLE c = CreateEventW(nullptr, FALSE, FALSE, u"bob");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  SetEvent(c);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  CloseHandle(c);

  // Still alive through b after a's handle is closed; forgotten once the last handle goes.
  CloseHandle(a);
  HANDLE d = CreateEventW(nullptr, FALSE, FALSE, u"Bob");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(d);
  CloseHandle(b);
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"Bob");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(e);
}

// Closing the handle a thread waits on does not end or break the wait: a second handle of the
// same named event still releases it.
TEST_F(EventTest, CloseWhileWaitingThenSignalThroughSecondHandle) {
  HANDLE h1 = CreateEventW(nullptr, FALSE, FALSE, u"CloseWhileWaiting");
  HANDLE h2 = CreateEventW(nullptr, FALSE, FALSE, u"CloseWhileWaiting");
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  KThread waiter([&] { return WaitForSingleObject(h1, kBound); });
  ASSERT_TRUE(kern::WaitForWaiters(h2, 1, kBound));
  ASSERT_TRUE(CloseHandle(h1));
  EXPECT_EQ(host::GetCounters().handles, baseline_.handles + 2);  // h2 and the thread
  ASSERT_TRUE(SetEvent(h2));
  ASSERT_EQ(WaitForSingleObject(waiter.handle(), kBound), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(waiter.handle(), &code));
  EXPECT_EQ(code, WAIT_OBJECT_0);
  CloseHandle(h2);
}

// The waiter keeps the object alive after its only handle is closed; the wait times out.
TEST_F(EventTest, CloseOnlyHandleWhileWaitingTimesOut) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  KThread waiter([&] {
    SetEvent(gate);
    return WaitForSingleObject(ev, 300);
  });
  ASSERT_EQ(WaitForSingleObject(gate, kBound), WAIT_OBJECT_0);
  // Either already registered or about to look the handle up: both ends are sound.
  ASSERT_TRUE(CloseHandle(ev));
  ASSERT_EQ(WaitForSingleObject(waiter.handle(), kBound), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(waiter.handle(), &code));
  EXPECT_TRUE(code == WAIT_TIMEOUT || code == WAIT_FAILED) << code;
  CloseHandle(gate);
}

TEST_F(EventTest, ClosedAndForeignHandlesAreRefused) {
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE thread_handle = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(thread_handle, nullptr);
  const HANDLE bad[] = {closed, nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234),
                        reinterpret_cast<HANDLE>(&closed)};
  for (HANDLE h : bad) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(h));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE pair[] = {thread_handle, h};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (DWORD f : {EVENT_PULSE, EVENT_RESET, EVENT_SET}) {
      SetLastError(0);
      EXPECT_FALSE(EventModify(h, f));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
  }
  // A thread handle is waitable but is not an event.
  SetLastError(0);
  EXPECT_FALSE(SetEvent(thread_handle));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // An unknown EventModify function.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(EventModify(ev, 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
  EXPECT_EQ(WaitForSingleObject(thread_handle, kBound), WAIT_OBJECT_0);
  CloseHandle(thread_handle);
}

TEST_F(EventTest, HandleValuesAreUniqueAndNeverReused) {
  std::set<HANDLE> seen;
  for (int i = 0; i < 200; ++i) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(seen.insert(h).second);
    CloseHandle(h);  // a closed handle's value must not come back
  }
  EXPECT_EQ(seen.size(), 200u);
}

class WaitMultipleTest : public EventTest {};

TEST_F(WaitMultipleTest, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  HANDLE ev[3];
  for (HANDLE& h : ev) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(ev[2]);
  SetEvent(ev[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_TIMEOUT);

  // Released while blocked: the index of the object that was signalled, and a set of another
  // object afterwards stays for the next wait.
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  KThread waiter([&] {
    DWORD r = WaitForMultipleObjects(3, ev, FALSE, kBound);
    SetEvent(done);
    return r;
  });
  ASSERT_TRUE(kern::WaitForWaiters(ev[0], 1, kBound));
  SetEvent(ev[2]);
  ASSERT_TRUE(waiter.Join());
  SetEvent(ev[0]);
  EXPECT_EQ(WaitForSingleObject(ev[2], 0), WAIT_TIMEOUT);  // consumed by the waiter
  EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_OBJECT_0);
  CloseHandle(done);
  for (HANDLE h : ev) CloseHandle(h);
}

TEST_F(WaitMultipleTest, ReturnsIndexOfSignallerWhileBlocked) {
  for (DWORD which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    HANDLE ev[3];
    for (HANDLE& h : ev) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{WAIT_FAILED};
    {
      KThread waiter([&] { return result = WaitForMultipleObjects(3, ev, FALSE, kBound); });
      ASSERT_TRUE(kern::WaitForWaiters(ev[which], 1, kBound));
      SetEvent(ev[which]);
      ASSERT_TRUE(waiter.Join());
    }
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + which);
    for (HANDLE h : ev) CloseHandle(h);
  }
}

TEST_F(WaitMultipleTest, WaitsOnThreadsAndEventsTogether) {
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  KThread worker([&] { return WaitForSingleObject(gate, kBound); });
  HANDLE both[] = {never, worker.handle()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(gate);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kBound), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);  // a thread stays signalled
  ASSERT_TRUE(worker.Join());
  CloseHandle(never);
  CloseHandle(gate);
}

TEST_F(WaitMultipleTest, RefusesBadArguments) {
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, ev);
  struct Case {
    DWORD count;
    const HANDLE* handles;
    BOOL wait_all;
  } cases[] = {
      {1, &ev, TRUE}, {0, &ev, FALSE}, {MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE}, {1, nullptr, FALSE}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.wait_all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
  CloseHandle(ev);
}

}  // namespace
