// Stream calls: opening by every name form, the calls reaching the driver with the open
// context, the driver's failures and last errors reaching the caller, and handle lifetime.
#include <atomic>
#include <thread>

#include "devmgr_fixture.h"

namespace devmgrtest {
namespace {

using StreamTest = ActiveDeviceTest;

// One row of the open test: the name given to CreateFileW and whether it must open. The label
// becomes the test's name suffix, so googletest needs it unique and made of letters, digits or
// underscores.
struct OpenCase {
  const char* label;
  const char16_t* name;
  bool opens;
};

class OpenNameTest : public StreamTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenNameTest, OpensByLegacyNameOrDevicePathAndNothingElse) {
  const OpenCase& c = GetParam();
  SetLastError(0);
  HANDLE h =
      CreateFileW(c.name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // Read before the branch because both outcomes use it: a rejected name must leave no COM_Open
  // record, which shows it was turned down before the driver was asked.
  std::vector<streamfixture::Call> opens = streamfixture::CallsOf(Entry::kOpen);
  if (!c.opens) {
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(opens.empty());
    return;
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Fatal, because the checks below index opens[0].
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].context, context_);
  EXPECT_EQ(opens[0].access, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(opens[0].share, FILE_SHARE_READ);
  // The count is compared while the handle is still open, so it must stand exactly one above the
  // baseline.
  EXPECT_EQ(host::GetCounters().stream_handles, baseline_.stream_handles + 1);
  EXPECT_TRUE(CloseHandle(h));
}

// The colon belongs to the legacy form alone: "COM1:" opens and "COM1" does not, while the $device
// path opens without a colon and is refused with one. Letter case is ignored in both forms, and
// the path takes either slash.
INSTANTIATE_TEST_SUITE_P(
    Names, OpenNameTest,
    ::testing::Values(OpenCase{"Legacy", u"COM1:", true}, OpenCase{"LegacyLower", u"com1:", true},
                      OpenCase{"LegacyMixed", u"Com1:", true}, OpenCase{"Path", u"$device\\COM1", true},
                      OpenCase{"PathSlash", u"$device/COM1", true},
                      OpenCase{"PathAnyCase", u"$DEVICE\\com1", true},
                      OpenCase{"OtherLegacy", u"COM2:", false}, OpenCase{"NoColon", u"COM1", false},
                      OpenCase{"Trailing", u"COM1:x", false}, OpenCase{"OtherPath", u"$device\\COM2", false},
                      OpenCase{"PathWithColon", u"$device\\COM1:", false},
                      OpenCase{"NamespaceOnly", u"$device\\", false},
                      OpenCase{"LeadingSeparator", u"\\$device\\COM1", false}, OpenCase{"Empty", u"", false},
                      OpenCase{"TooLong", u"$device\\COM11111111111111111111111111111111", false}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.label); });

TEST_F(StreamTest, ARefusedOpenReturnsTheDriversLastError) {
  streamfixture::Config c;
  streamfixture::Fail(&c, Entry::kOpen, ERROR_SHARING_VIOLATION);
  // Configure also forgets earlier records, so the single COM_Open counted below is the refused
  // one.
  streamfixture::Configure(c);
  SetLastError(0);
  EXPECT_EQ(Open(u"COM1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kOpen).size(), 1u);
  // The whole counter set must equal its state after activation, so a refused open leaves no
  // stream handle behind.
  EXPECT_EQ(host::GetCounters(), activated_);
}

TEST_F(StreamTest, CallsReachTheDriverWithTheOpenContextAndTheirResultsComeBack) {
  HANDLE h = Open(u"COM1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  const char text[] = "loop";
  DWORD written = 0;
  // Length 4 leaves out the terminating zero of the five-byte array.
  ASSERT_TRUE(WriteFile(h, text, 4, &written, nullptr));
  EXPECT_EQ(written, 4u);
  char buf[8] = {};
  // A value the call cannot plausibly produce, so the 4 checked below must have been stored by
  // ReadFile. The buffer has room for 8, so this also covers a read that returns fewer bytes than
  // asked.
  DWORD read = 99;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &read, nullptr));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buf, read), "loop");
  // The count pointers are optional.
  ASSERT_TRUE(WriteFile(h, text, 2, nullptr, nullptr));
  ASSERT_TRUE(ReadFile(h, buf, 1, nullptr, nullptr));

  DWORD modem = 0;
  DWORD returned = 0;
  streamfixture::Config c;
  // The answer is a DWORD laid out in little-endian order: both flags fit in the lowest byte and
  // three zero bytes follow, so the four bytes read back as the flag value in modem.
  c.answers[IOCTL_SERIAL_GET_MODEMSTATUS] = {MS_CTS_ON | MS_RLSD_ON, 0, 0, 0};
  // Replacing the configuration drops the records of the open, writes and reads above, but the
  // handle stays usable. The io and closes lists below therefore hold just what follows this line.
  streamfixture::Configure(c);
  ASSERT_TRUE(
      DeviceIoControl(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, sizeof modem, &returned, nullptr));
  EXPECT_EQ(modem, MS_CTS_ON | MS_RLSD_ON);
  EXPECT_EQ(returned, 4u);

  std::vector<streamfixture::Call> io = streamfixture::CallsOf(Entry::kIOControl);
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0].code, IOCTL_SERIAL_GET_MODEMSTATUS);
  // Comparing addresses rather than contents shows that the driver gets the caller's own output
  // buffer, and below its own count pointer, not a copy.
  EXPECT_EQ(io[0].out, &modem);
  EXPECT_EQ(io[0].out_length, 4u);
  EXPECT_EQ(io[0].returned, &returned);
  EXPECT_EQ(io[0].in, nullptr);
  // The driver runs on the calling thread; the call is not handed to a worker.
  EXPECT_EQ(io[0].thread_id, GetCurrentThreadId());

  EXPECT_TRUE(CloseHandle(h));
  std::vector<streamfixture::Call> closes = streamfixture::CallsOf(Entry::kClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].context, io[0].context);  // the open context, not the device's
  EXPECT_NE(closes[0].context, context_);
}

struct DriverFailure {
  const char* label;
  Entry entry;
};

class DriverFailureTest : public StreamTest, public ::testing::WithParamInterface<DriverFailure> {};

// A driver's refusal is FALSE with its own last error; for a read or write the count is 0.
TEST_P(DriverFailureTest, TheDriversLastErrorReachesTheCaller) {
  HANDLE h = Open(u"COM1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  streamfixture::Config c;
  streamfixture::Fail(&c, GetParam().entry, ERROR_GEN_FAILURE);
  // Set after the open has succeeded, so the failure touches just the entry point under test.
  streamfixture::Configure(c);
  BYTE buf[4] = {1, 2, 3, 4};
  // Starts nonzero so that a zero afterwards proves the call stored it. The failing driver returns
  // 0xFFFFFFFF for a read or write, and that value must not reach the caller as a byte count.
  DWORD count = 77;
  SetLastError(0);
  BOOL ok = TRUE;
  switch (GetParam().entry) {
    case Entry::kRead: ok = ReadFile(h, buf, sizeof buf, &count, nullptr); break;
    case Entry::kWrite: ok = WriteFile(h, buf, sizeof buf, &count, nullptr); break;
    default:
      // DeviceIoControl gets no count pointer here, so the variable is cleared by hand to satisfy
      // the shared check below.
      count = 0;
      ok = DeviceIoControl(h, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, nullptr, nullptr);
      break;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(streamfixture::CallsOf(GetParam().entry).size(), 1u);
  EXPECT_TRUE(CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(Entries, DriverFailureTest,
                         ::testing::Values(DriverFailure{"Read", Entry::kRead},
                                           DriverFailure{"Write", Entry::kWrite},
                                           DriverFailure{"IOControl", Entry::kIOControl}),
                         [](const ::testing::TestParamInfo<DriverFailure>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(StreamTest, AClosedHandleIsRefusedAndNeverReachesTheDriverAgain) {
  HANDLE h = Open(u"COM1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(host::GetCounters(), activated_);
  // Taken after the close, so that any later call reaching any entry point would raise the total.
  const size_t calls = streamfixture::Calls().size();
  ExpectCallsRefused(h, ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(streamfixture::Calls().size(), calls);
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).size(), 1u);
}

// The open handle lives in the kernel's handle table, which keeps it alive for the thread still
// inside: the close reaches the driver at once (a serial driver's close ends a pending read),
// the read comes back, and the handle is gone for everyone afterwards.
TEST_F(StreamTest, ClosingWhileAnotherThreadIsInsideACallIsSafe) {
  HANDLE h = Open(u"COM1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Just COM_Read is held, so the COM_Close made below can pass through the driver while the read
  // is stuck there.
  streamfixture::Configure(streamfixture::Holding(Entry::kRead));
  std::atomic<BOOL> read_ok{FALSE};
  std::thread reader([&] {
    BYTE buf[4];
    DWORD n = 0;
    read_ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
  });
  // Without this wait the close could win the race, and the read would be refused at the handle
  // instead of being caught inside the driver.
  ASSERT_TRUE(streamfixture::WaitHeld(1, kWait)) << "the read never reached the driver";
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).size(), 1u);
  EXPECT_EQ(streamfixture::CallsOf(Entry::kRead)[0].left, 0u);  // still inside
  // Must come before the join: the reader cannot finish while held, and the fixture would give up
  // on it after 10 s.
  streamfixture::Release();
  reader.join();
  EXPECT_TRUE(read_ok.load());
  ExpectCallsRefused(h, ERROR_INVALID_HANDLE);
}

// Each kind of handle answers only its own calls.
TEST_F(StreamTest, HandlesOfOtherKindsAreRefused) {
  HANDLE h = Open(u"COM1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // The cast gives every element the type HANDLE; a bare nullptr would stop the compiler from
  // deducing the list's type.
  for (HANDLE other : {event, dev_, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE})
    ExpectCallsRefused(other, ERROR_INVALID_HANDLE);
  // An open device is not waitable, nor a device search.
  SetLastError(0);
  // A zero time-out keeps the test from blocking if the handle were accepted, and WAIT_FAILED
  // tells a refusal from WAIT_TIMEOUT.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(streamfixture::Calls().size(), 2u);  // COM_Init and COM_Open
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(h));
}

// The platform has no overlapped I/O; a call that asks for it is refused before the driver.
TEST_F(StreamTest, OverlappedCallsAreRefused) {
  HANDLE h = Open(u"COM1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  BYTE b = 0;
  DWORD mask = 0;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(h, &b, 1, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Cleared before each call, since all three expect the same error and a leftover from the one
  // before would hide a missing one.
  SetLastError(0);
  EXPECT_FALSE(WriteFile(h, &b, 1, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(WaitCommEvent(h, &mask, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(streamfixture::Calls().size(), 2u);  // COM_Init and COM_Open
  EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
}  // namespace devmgrtest
