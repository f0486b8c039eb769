// The test fixture every suite builds on: a fresh platform per test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/host.h"

namespace lyntest {

// Platform milliseconds pass this much faster than real time in tests, so the drivers'
// one-second pauses cost 100 ms. Tests that race a driver's own time-out against real work
// (a 1000 ms chunk time-out, say) lower it for themselves.
constexpr double kTestClockSpeed = 10.0;

// Each test starts GetTickCount this many platform milliseconds before its 32-bit wrap, so
// every time-out that a test runs for longer than that is computed across the wrap.
constexpr DWORD kTicksBeforeWrap = 3000;

// The platform image's registry, as a fresh device boots with it.
std::string PlatformRegPath();

class PlatformTest : public ::testing::Test {
 protected:
  // Fresh platform, test clock speed, the tick count kTicksBeforeWrap before its wrap,
  // platform.reg imported, counters taken as the baseline.
  void SetUp() override;
  // Every handle, thread, critical section, allocation and open key taken during the test has
  // been given back (threads are waited for, within a bound); then the platform is reset.
  void TearDown() override;

  // Waits (platform ms) until the live counters equal the baseline; true when they did.
  bool WaitForBaseline(DWORD timeout_ms);

  host::Counters baseline_;
  bool check_counters_ = true;  // a test that deliberately leaves objects alive turns it off
};

// Waits (platform ms) until pred holds, looking every millisecond; for states that no event
// announces. True when it did.
bool WaitCondition(const std::function<bool()>& pred, DWORD timeout_ms);

// Names the tests of a table of cases (INSTANTIATE_TEST_SUITE_P's last argument) by each row's
// `name`, or by its index in a table whose rows have none:
//   INSTANTIATE_TEST_SUITE_P(Rows, MyTest, ::testing::ValuesIn(kCases), lyntest::RowName());
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    if constexpr (requires { info.param.name; }) {
      return info.param.name;
    } else {
      return std::to_string(info.index);
    }
  }
};

}  // namespace lyntest
