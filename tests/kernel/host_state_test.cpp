// Host state: counters, reset hooks and what a reset forgets and keeps.
#include <vector>

#include "fixture.h"
#include "internal/plat.h"

namespace {

std::vector<int> g_hook_calls;
double g_speed_seen_by_hook = 0;

void HookLate() {
  g_hook_calls.push_back(90);
}
void HookEarly() {
  g_hook_calls.push_back(1);
  g_speed_seen_by_hook = host::ClockSpeed();
}

// Registered during static initialisation, as the layer's other parts do.
const bool g_registered = [] {
  plat::AddResetHook(90, HookLate);
  plat::AddResetHook(1, HookEarly);
  return true;
}();

class HostStateTest : public lyntest::PlatformTest {};

TEST_F(HostStateTest, ResetRunsHooksInOrderBeforeResettingTheKernel) {
  ASSERT_TRUE(g_registered);
  host::SetClockSpeed(7.0);
  host::SetTickCount(0x80000000u);
  g_hook_calls.clear();
  host::Reset();
  ASSERT_EQ(g_hook_calls, (std::vector<int>{1, 90}));
  EXPECT_EQ(g_speed_seen_by_hook, 7.0);
  EXPECT_EQ(host::ClockSpeed(), 1.0);
  // The tick count follows Now() again (the offset set above was half the counter's range; the
  // bound leaves room for a thread held up between the two readings).
  const DWORD ticks = GetTickCount();
  EXPECT_LE(static_cast<DWORD>(static_cast<DWORD>(host::Now()) - ticks), 1000u);
}

// A reset forgets event names but destroys nothing: a live named event keeps working through
// its handles, and a new event of the same name is a different object.
TEST_F(HostStateTest, ResetForgetsNamesButKeepsLiveObjects) {
  HANDLE old_event = CreateEventW(nullptr, TRUE, FALSE, u"Survivor");
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  HLOCAL block = LocalAlloc(LPTR, 32);
  const host::Counters before = host::GetCounters();
  host::Reset();
  EXPECT_EQ(host::GetCounters(), before);

  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"Survivor");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(SetEvent(old_event));
  EXPECT_EQ(WaitForSingleObject(old_event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  // The old event dying must not take the new one's name with it.
  CloseHandle(old_event);
  HANDLE again = CreateEventW(nullptr, TRUE, FALSE, u"Survivor");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(again);
  CloseHandle(fresh);
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(LocalFree(block), nullptr);
}

TEST_F(HostStateTest, CountersCompareAndPrintEveryField) {
  const host::Counters zero;
  long host::Counters::*fields[] = {&host::Counters::handles,           &host::Counters::threads,
                                    &host::Counters::critical_sections, &host::Counters::allocations,
                                    &host::Counters::registry_keys,     &host::Counters::modules,
                                    &host::Counters::usb_devices,       &host::Counters::usb_pipes,
                                    &host::Counters::usb_transfers,     &host::Counters::usb_notifications,
                                    &host::Counters::stream_handles,    &host::Counters::active_devices};
  for (auto field : fields) {
    host::Counters c;
    c.*field = 3;
    EXPECT_FALSE(c == zero);
    EXPECT_NE(host::ToString(c), host::ToString(zero));
  }
  host::Counters c{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(host::ToString(c),
            "handles=1 threads=2 critical_sections=3 allocations=4 registry_keys=5 modules=6 usb_devices=7 "
            "usb_pipes=8 usb_transfers=9 usb_notifications=10 stream_handles=11 active_devices=12");
  EXPECT_TRUE(c == c);
}

TEST_F(HostStateTest, CountersFollowLiveObjects) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HLOCAL p = LocalAlloc(LPTR, 1);
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  host::Counters expected = baseline_;
  expected.handles += 1;
  expected.allocations += 1;
  expected.critical_sections += 1;
  EXPECT_EQ(host::GetCounters(), expected);
  CloseHandle(ev);
  LocalFree(p);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(host::GetCounters(), baseline_);
}

}  // namespace
