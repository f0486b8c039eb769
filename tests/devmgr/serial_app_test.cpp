// An application written for the device against the serial API runs unchanged against the
// fixture driver, and each of its calls arrives as the driver expects it.
#include <cstring>

#include "devmgr_fixture.h"
#include "serial_app.h"

namespace devmgrtest {
namespace {

class SerialAppTest : public DevMgrTest {};

TEST_F(SerialAppTest, TheLoopbackApplicationRunsToItsEnd) {
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  for (const char16_t* port : {u"COM1:", u"$device/COM1"}) {
    streamfixture::Configure({});
    EXPECT_EQ(serialapp::RunLoopback(port), serialapp::kDone) << host::Narrow(port) << ": " << GetLastError();

    std::vector<streamfixture::Call> calls = streamfixture::Calls();
    std::vector<Entry> entries;
    std::vector<DWORD> codes;
    for (const auto& c : calls) {
      entries.push_back(c.entry);
      if (c.entry == Entry::kIOControl) codes.push_back(c.code);
    }
    EXPECT_EQ(entries,
              (std::vector<Entry>{Entry::kOpen, Entry::kIOControl, Entry::kIOControl, Entry::kWrite,
                                  Entry::kIOControl, Entry::kIOControl, Entry::kRead, Entry::kClose}));
    EXPECT_EQ(codes, (std::vector<DWORD>{IOCTL_SERIAL_SET_DCB, IOCTL_SERIAL_SET_TIMEOUTS,
                                         IOCTL_SERIAL_WAIT_ON_MASK, IOCTL_SERIAL_GET_COMMSTATUS}));
    ASSERT_EQ(calls.size(), 8u);
    DCB dcb{};
    ASSERT_EQ(calls[1].in_data.size(), sizeof dcb);
    std::memcpy(&dcb, calls[1].in_data.data(), sizeof dcb);
    EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(CBR_115200));
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(std::string(calls[3].in_data.begin(), calls[3].in_data.end()), serialapp::kMessage);
  }
  EXPECT_TRUE(DeactivateDevice(dev));
}

// The same application against a port that is not there, and against one that goes away:
// it stops at the step that failed, with the platform's error.
TEST_F(SerialAppTest, ItStopsAtTheFailingStepWithTheError) {
  SetLastError(0);
  EXPECT_EQ(serialapp::RunLoopback(u"COM1:"), serialapp::kOpen);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  streamfixture::Config c;
  streamfixture::Fail(&c, Entry::kWrite, ERROR_GEN_FAILURE);
  streamfixture::Configure(c);
  SetLastError(0);
  EXPECT_EQ(serialapp::RunLoopback(u"COM1:"), serialapp::kWrite);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kClose).size(), 1u);
  EXPECT_TRUE(DeactivateDevice(dev));
}

}  // namespace
}  // namespace devmgrtest
