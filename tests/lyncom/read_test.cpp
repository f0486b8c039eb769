// Reading: the time-out rules on the platform's clock (started just before its 32-bit wrap, so
// that every wait is measured across it), aborts and closes that end a waiting read, the ring's
// wrap, buffers a read may not fill, and DSR sensitivity.
#include <sys/mman.h>
#include <unistd.h>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

// Platform ms a read may overrun its limit on a loaded machine; its lower bounds are exact.
constexpr DWORD kSlack = 1000;

class ReadTest : public OpenPortTest {
 protected:
  // Waits until a read is blocked on the port's receive event.
  bool ReadWaits() { return host::WaitForWaiters(RxEventOf(), 1, kBound); }
  // Every later wait of a read crosses the tick counter's wrap.
  static void NearTheWrap() { host::SetTickCount(0u - 50); }
};

struct TimeoutCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  DWORD length;
  DWORD before;       // bytes in the ring when the read starts
  DWORD during;       // bytes that arrive once the read waits
  DWORD result;       // bytes the read returns
  DWORD min_ms;       // from the start of the read, or from the arrival when `during` is set
  DWORD expected_ms;  // what the rules give (the upper bound adds kSlack)
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadTimeoutTest : public ReadTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeoutTest, TheReadEndsWhereTheRulesSay) {
  const TimeoutCase& c = GetParam();
  COMMTIMEOUTS t = c.timeouts;
  ASSERT_TRUE(SetCommTimeouts(port_, &t));
  const std::vector<BYTE> data = Pattern(c.before + c.during);
  if (c.before) {
    peer_->Inject(std::vector<BYTE>(data.begin(), data.begin() + c.before));
    ASSERT_TRUE(WaitInQueue(port_, c.before));
  }
  NearTheWrap();
  const ULONGLONG start = host::Now();
  AppCall read([&] { return static_cast<DWORD>(Read(port_, c.length).size()); });
  ULONGLONG from = start;
  if (c.during) {
    ASSERT_TRUE(ReadWaits());
    from = host::Now();
    peer_->Inject(std::vector<BYTE>(data.begin() + c.before, data.end()));
  }
  ASSERT_TRUE(read.Done()) << "the read never ended";
  EXPECT_EQ(read.Result(), c.result);
  const ULONGLONG took = read.EndedAt() - from;
  EXPECT_GE(took, c.min_ms);
  EXPECT_LE(took, c.expected_ms + kSlack);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReadTimeoutTest,
    ::testing::Values(
        // 10 x 10 + 100 = 200 ms in all; the interval (250 + 8 x 10) never comes into play.
        TimeoutCase{"OpenDefaultsOnAnEmptyRing", {250, 10, 100, 10, 100}, 10, 0, 0, 0, 195, 200},
        TimeoutCase{"OpenDefaultsWithPartOfTheBytes", {250, 10, 100, 10, 100}, 10, 4, 0, 4, 195, 200},
        // Whatever is there, and a 1 ms look for more.
        TimeoutCase{"ReturnAtOnceOnAnEmptyRing", {MAXDWORD, 0, 0, 0, 0}, 10, 0, 0, 0, 0, 1},
        TimeoutCase{"ReturnAtOnceWithWhatIsThere", {MAXDWORD, 0, 0, 0, 0}, 10, 6, 0, 6, 0, 1},
        // The first bytes end the read; without any, the constant does.
        TimeoutCase{"FirstBytesEndTheRead", {MAXDWORD, MAXDWORD, 5000, 0, 0}, 10, 0, 3, 3, 0, 0},
        TimeoutCase{"NoBytesWithinTheConstant", {MAXDWORD, MAXDWORD, 300, 0, 0}, 10, 0, 0, 0, 295, 300},
        TimeoutCase{"MaxIntervalWithATotalEndsOnTheFirstBytes", {MAXDWORD, 10, 300, 0, 0}, 10, 0, 3, 3, 0, 0},
        // No time-outs: all the bytes asked for.
        TimeoutCase{"NoTimeoutsWaitForAll", {0, 0, 0, 0, 0}, 10, 4, 6, 10, 0, 0},
        // After a first byte, silence for the interval ends the read.
        TimeoutCase{"SilenceAfterTheFirstBytes", {100, 0, 0, 0, 0}, 50, 0, 5, 5, 95, 100},
        // The interval grows by eight times the multiplier: 200 + 8 x 100.
        TimeoutCase{"IntervalGrowsWithTheMultiplier", {200, 100, 50000, 0, 0}, 10, 0, 2, 2, 995, 1000},
        // A multiplier of MAXDWORD leaves the constant alone.
        TimeoutCase{"MaxMultiplierMeansTheConstant", {0, MAXDWORD, 300, 0, 0}, 10, 0, 0, 0, 295, 300}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// Length x multiplier past 32 bits is a long limit, not a short one: 0x80000000 x 2 + 300 must
// not wrap to 300 ms, nor 0x80000000 x 2 + 0 to "no limit" (which no test could tell apart).
TEST_F(ReadTest, ATotalPastThirtyTwoBitsDoesNotWrap) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0x80000000u, 300));
  AppCall read([&] { return static_cast<DWORD>(Read(port_, 2).size()); });
  ASSERT_TRUE(ReadWaits());
  EXPECT_FALSE(read.Done(2000)) << "the read timed out early";
  peer_->Inject(Pattern(2));
  ASSERT_TRUE(read.Done());
  EXPECT_EQ(read.Result(), 2u);
}

// A read takes its time-outs when it starts; new ones apply to the next read.
TEST_F(ReadTest, NewTimeoutsDoNotChangeAWaitUnderWay) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 2000));
  NearTheWrap();
  const ULONGLONG start = host::Now();
  AppCall read([&] { return static_cast<DWORD>(Read(port_, 10).size()); });
  ASSERT_TRUE(ReadWaits());
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 100));
  ASSERT_TRUE(read.Done());
  EXPECT_GE(read.EndedAt() - start, 1995u);
  const ULONGLONG again = host::Now();
  EXPECT_TRUE(Read(port_, 10).empty());
  EXPECT_LT(host::Now() - again, 100u + kSlack);
}

TEST_F(ReadTest, AReadOfNothingReturnsAtOnce) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  DWORD got = 1;
  BYTE b = 0;
  EXPECT_TRUE(ReadFile(port_, &b, 0, &got, nullptr));
  EXPECT_EQ(got, 0u);
}

// An abort ends a waiting read with what it has; an abort while nobody reads leaves the next
// read alone.
TEST_F(ReadTest, AnAbortEndsTheWaitingReadOnly) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  peer_->Inject(Pattern(3));
  ASSERT_TRUE(WaitInQueue(port_, 3));
  AppCall read([&] { return static_cast<DWORD>(Read(port_, 10).size()); });
  ASSERT_TRUE(ReadWaits());
  ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT));
  ASSERT_TRUE(read.Done()) << "the abort did not end the read";
  EXPECT_EQ(read.Result(), 3u);

  ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT));
  AppCall next([&] { return static_cast<DWORD>(Read(port_, 5).size()); });
  ASSERT_TRUE(ReadWaits());
  peer_->Inject(Pattern(5));
  ASSERT_TRUE(next.Done());
  EXPECT_EQ(next.Result(), 5u);
}

// A read without a total time-out would wait for bytes that can no longer come: the close ends it.
TEST_F(ReadTest, ACloseEndsAWaitingReadAtOnce) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  peer_->Inject(Pattern(2));
  ASSERT_TRUE(WaitInQueue(port_, 2));
  DWORD got = 0;
  std::unique_ptr<AppCall> started = StartReadFile(10, &got);
  AppCall& read = *started;
  ASSERT_TRUE(ReadWaits());
  HANDLE h = port_;
  port_ = INVALID_HANDLE_VALUE;
  const ULONGLONG closed = host::Now();
  EXPECT_TRUE(CloseHandle(h));
  ASSERT_TRUE(read.Done()) << "the read outlived the close";
  EXPECT_LT(read.EndedAt() - closed, kSlack);
  EXPECT_TRUE(read.Result());
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(read.Error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Two reads on one handle: the second waits for the first to leave. A close ends both.
TEST_F(ReadTest, ACloseEndsAReadQueuedBehindAWaitingRead) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  AppCall first([&] { return static_cast<DWORD>(Read(port_, 10).size()); });
  ASSERT_TRUE(ReadWaits());
  std::unique_ptr<AppCall> second = QueueSecondRead(10);
  ASSERT_TRUE(ClosePort());
  EXPECT_TRUE(first.Done()) << "the first read outlived the close";
  EXPECT_TRUE(second->Done()) << "the queued read outlived the close";
  intercept::Disarm();
}

// The ring wraps at 16384: the count and the bytes come out right across the wrap.
TEST_F(ReadTest, TheRingWrapsWithoutLoss) {
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  const std::vector<BYTE> first = Pattern(16000, 1);
  peer_->Inject(first);
  ASSERT_TRUE(WaitInQueue(port_, 16000));
  EXPECT_EQ(Read(port_, 16000), first);
  const std::vector<BYTE> second = Pattern(484, 2);
  peer_->Inject(second);
  ASSERT_TRUE(WaitInQueue(port_, 484)) << "count with the write index below the read index";
  COMMPROP prop{};
  ASSERT_TRUE(GetCommProperties(port_, &prop));
  EXPECT_EQ(prop.dwCurrentRxQueue, 484u);
  EXPECT_EQ(Read(port_, 484), second);
}

// The device manager lets no application hand over a buffer it cannot write; the driver still
// checks, since a buffer it cannot fill would be "read" into without a trace.
TEST_F(ReadTest, TheDriverRefusesABufferItCannotFill) {
  peer_->Inject(Pattern(10));
  ASSERT_TRUE(WaitInQueue(port_, 10));
  const long page = sysconf(_SC_PAGESIZE);
  void* ro = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ro, MAP_FAILED);
  auto read = Entry<DWORD (*)(DWORD_PTR, LPVOID, DWORD)>(u"COM_Read");
  ASSERT_NE(read, nullptr);
  SetLastError(0);
  EXPECT_EQ(read(Port().context, ro, 10), MAXDWORD);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Count(u"COM_Read, bad read pointer\r\n"), 1u);
  munmap(ro, page);
  EXPECT_EQ(GetStatus(port_).stat.cbInQue, 10u) << "the bytes stay for a read that can take them";
  EXPECT_EQ(Read(port_, 10), Pattern(10));

  // No buffer at all reaches the driver as it is, and is refused the same way.
  DWORD n = 0;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(port_, nullptr, 10, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Count(u"COM_Read, bad read pointer\r\n"), 2u);
}

// With DSR sensitivity, what arrives while DSR is off is thrown away.
TEST_F(ReadTest, DsrSensitivityDropsWhatComesWhileDsrIsOff) {
  DCB dcb = GetState(port_);
  dcb.fDsrSensitivity = 1;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  peer_->SetLines({true, false, false, true});
  ASSERT_TRUE(WaitCondition(
      [&] {
        DWORD modem = 0;
        return GetCommModemStatus(port_, &modem) && !(modem & MS_DSR_ON);
      },
      kBound));
  intercept::Arm();
  peer_->Inject(Pattern(300, 1));
  ASSERT_TRUE(WaitCondition([&] { return intercept::BytesRead() == 300; }, kBound))
      << "the driver took " << intercept::BytesRead() << " bytes";
  intercept::Disarm();
  EXPECT_EQ(GetStatus(port_).stat.cbInQue, 0u);

  peer_->SetLines({true, true, false, true});
  ASSERT_TRUE(WaitCondition(
      [&] {
        DWORD modem = 0;
        return GetCommModemStatus(port_, &modem) && (modem & MS_DSR_ON);
      },
      kBound));
  peer_->Inject(Pattern(5, 2));
  ASSERT_TRUE(WaitInQueue(port_, 5));
  EXPECT_EQ(Read(port_, 5), Pattern(5, 2));
}

}  // namespace
}  // namespace lyncomtest
