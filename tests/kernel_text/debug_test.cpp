// NKDbgPrintfW's capture: order, exact text, several threads, waiting, echo and reset.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "host/host.h"
#include "platform.h"

namespace {

// Prints through NKDbgPrintfW and reads the text back from a capture that all threads share. Tests
// either fetch the whole list, as UTF-16 or UTF-8, or block until a given message or a predicate
// over the list is satisfied. The exact comparisons need the capture to be empty when a test
// starts. Printing threads are joined before final counts are taken, and timeouts are measured
// with host::Now.
class DebugCapture : public lyntest::PlatformTest {};

TEST_F(DebugCapture, KeepsEveryMessageInOrderWithExactText) {
  NKDbgPrintfW(u"=>USBDeviceAttach:%d\n", 3);
  NKDbgPrintfW(u"Port is Available %x\r\n", 1u);
  // An empty message still takes a place in the list, unlike the null format further down, which
  // adds nothing.
  NKDbgPrintfW(u"");
  NKDbgPrintfW(u"LNYCOM:==>COM_IOCTL COM:%d\n", 0);
  const std::vector<std::u16string> expect = {u"=>USBDeviceAttach:3\n", u"Port is Available 1\r\n", u"",
                                              u"LNYCOM:==>COM_IOCTL COM:0\n"};
  EXPECT_EQ(host::DebugMessages(), expect);
  const std::vector<std::string> utf8 = {"=>USBDeviceAttach:3\n", "Port is Available 1\r\n", "",
                                         "LNYCOM:==>COM_IOCTL COM:0\n"};
  EXPECT_EQ(host::DebugMessagesUtf8(), utf8);

  host::ClearDebugMessages();
  EXPECT_TRUE(host::DebugMessages().empty());
  NKDbgPrintfW(nullptr);  // nothing to print, and no crash
  EXPECT_TRUE(host::DebugMessages().empty());
}

TEST_F(DebugCapture, SeveralThreadsLoseNothingAndKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) NKDbgPrintfW(u"T%d:%d\n", t, i);
    });
  }
  // All printers must be done before the capture is read, or the total of 8 * 200 = 1600 could
  // come up short.
  for (auto& th : threads) th.join();

  const auto messages = host::DebugMessagesUtf8();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kEach));
  // Holds, for each thread, the index its next message must carry. Messages of different threads
  // may interleave freely.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : messages) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "T%d:%d\n", &t, &i), 2) << m;
    // Checked before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << m;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    // Continues from the index just seen, so one gap gives one failure. If 5 was expected and 7
    // arrives, the next expected index is 8.
    next[t] = i + 1;
    // The sscanf above accepts any whitespace for the newline and ignores trailing text, so only
    // this comparison proves that two messages were not mixed together.
    EXPECT_EQ(m, "T" + std::to_string(t) + ":" + std::to_string(i) + "\n");
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST_F(DebugCapture, WaitDebugMessageWakesWhenTheMessageArrives) {
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(go, nullptr);
  std::thread printer([go] {
    WaitForSingleObject(go, 5000);
    NKDbgPrintfW(u"<=DeviceNotify\n");
  });
  // The printer is still held at go, so a zero timeout must find nothing.
  EXPECT_FALSE(host::WaitDebugMessage(u"<=DeviceNotify\n", 0));
  SetEvent(go);
  const ULONGLONG start = host::Now();
  EXPECT_TRUE(host::WaitDebugMessage(u"<=DeviceNotify\n", 20000));
  EXPECT_LT(host::Now() - start, 20000u);
  printer.join();
  // A message already captured satisfies the wait at once; a prefix is not the message.
  EXPECT_TRUE(host::WaitDebugMessage(u"<=DeviceNotify\n", 0));
  EXPECT_FALSE(host::WaitDebugMessage(u"<=DeviceNotify", 0));
  // Closed only after the join, because the printer waits on this handle.
  CloseHandle(go);
}

TEST_F(DebugCapture, WaitDebugTimesOutOnThePlatformClock) {
  const struct { DWORD timeout; } cases[] = {{0}, {200}, {1000}};
  for (const auto& c : cases) {
    const ULONGLONG start = host::Now();
    // Nothing is printed in this test, so the predicate stays false and only the timeout can end
    // the wait.
    EXPECT_FALSE(host::WaitDebug([](const auto& m) { return m.size() > 5; }, c.timeout));
    const ULONGLONG elapsed = host::Now() - start;
    EXPECT_GE(elapsed, c.timeout) << c.timeout;
    EXPECT_LT(elapsed, c.timeout + 2000) << c.timeout;  // generous: a loaded machine
  }
}

TEST_F(DebugCapture, WaitDebugSeesAPredicateOverTheWholeCapture) {
  std::thread printer([] {
    for (int i = 0; i < 50; ++i) NKDbgPrintfW(u"Read len=%d Port %x \n", i, 0u);
  });
  // The predicate may be called on a partly filled capture, so it tests for at least 50 messages.
  // The exact count is checked after the join.
  EXPECT_TRUE(host::WaitDebug([](const auto& m) { return m.size() >= 50; }, 20000));
  printer.join();
  const auto m = host::DebugMessages();
  ASSERT_EQ(m.size(), 50u);
  EXPECT_EQ(m.front(), u"Read len=0 Port 0 \n");
  EXPECT_EQ(m.back(), u"Read len=49 Port 0 \n");
}

TEST_F(DebugCapture, EchoWritesUtf8ToStderrWhenOn) {
  // Capturing starts before the first message, so that text printed with echo off would be
  // noticed.
  testing::internal::CaptureStderr();
  NKDbgPrintfW(u"silent\n");
  host::SetDebugEcho(true);
  NKDbgPrintfW(u"caf\u00E9 %d \U0001F600\r\n", 7);
  host::SetDebugEcho(false);
  NKDbgPrintfW(u"silent again\n");
  const std::string err = testing::internal::GetCapturedStderr();
  // The accented letter becomes two bytes, and the surrogate pair is joined into one four-byte
  // sequence.
  EXPECT_EQ(err, "caf\xC3\xA9 7 \xF0\x9F\x98\x80\r\n");
  EXPECT_EQ(host::DebugMessages().size(), 3u);  // echo or not, everything is captured
}

TEST_F(DebugCapture, ResetClearsTheCaptureAndTurnsEchoOff) {
  NKDbgPrintfW(u"before reset\n");
  // Echo is turned on first so that Reset has something to turn off.
  host::SetDebugEcho(true);
  host::Reset();
  // Applied after Reset, so that the test speed holds for the rest of the test.
  host::SetClockSpeed(lyntest::kTestClockSpeed);
  EXPECT_TRUE(host::DebugMessages().empty());
  testing::internal::CaptureStderr();
  NKDbgPrintfW(u"after reset\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(host::DebugMessages(), std::vector<std::u16string>{u"after reset\n"});
}

}  // namespace
