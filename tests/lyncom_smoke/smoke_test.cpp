// The serial driver end to end: an adapter with a loopback plug, opened as COM1: through the
// serial API.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <thread>

#include "com1.h"
#include "fixture.h"
#include "host/devmgr.h"
#include "host/usb.h"
#include "lyncom.h"
#include "platform.h"
#include "registry.h"
#include "sim/adapter.h"
#include "transport_peek.h"

namespace {

constexpr DWORD kBoundMs = 20000;

class LyncomSmokeTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(lyntest::PlugCom1(&adapter_, kBoundMs, peer_));
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    lyntest::UnplugCom1(&adapter_, kBoundMs);
    PlatformTest::TearDown();
  }
  ComDeviceContext* Context() {
    host::devmgr::Device device;
    if (!host::devmgr::FindDevice(u"COM1:", &device)) return nullptr;
    return reinterpret_cast<ComDeviceContext*>(device.context);
  }
  void Open() {
    port_ = CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
  }

  std::unique_ptr<sim::Adapter> adapter_;
  std::shared_ptr<sim::ScriptedPeer> peer_;  // set before SetUp for a test's own far end
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

class LyncomPeerTest : public LyncomSmokeTest {
 protected:
  void SetUp() override {
    peer_ = std::make_shared<sim::ScriptedPeer>();
    LyncomSmokeTest::SetUp();
  }
};

TEST_F(LyncomSmokeTest, TextGoesRoundTheLoopbackPlug) {
  Open();
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  dcb.BaudRate = 921600;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  EXPECT_EQ(adapter_->Line().divisor, 1);
  COMMTIMEOUTS timeouts = {0, 0, 5000, 0, 5000};
  ASSERT_TRUE(SetCommTimeouts(port_, &timeouts));
  std::vector<BYTE> text(3000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<BYTE>(i * 7);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(port_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  EXPECT_EQ(n, text.size());
  std::vector<BYTE> back(text.size());
  ASSERT_TRUE(ReadFile(port_, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
  EXPECT_EQ(n, back.size());
  EXPECT_EQ(back, text);
}

TEST_F(LyncomSmokeTest, ReadWithoutTimeoutEndsAtUnplug) {
  Open();
  COMMTIMEOUTS timeouts = {0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port_, &timeouts));
  BOOL result = FALSE;
  DWORD count = 1;
  DWORD error = 0;
  std::thread reader([&] {
    BYTE buffer[16];
    result = ReadFile(port_, buffer, sizeof buffer, &count, nullptr);
    error = GetLastError();
  });
  ComDeviceContext* context = Context();
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(host::WaitForWaiters(context->hRxEvent, 1, kBoundMs)) << "the read to wait";
  adapter_->Unplug();
  EXPECT_TRUE(adapter_->WaitGone(kBoundMs)) << "removal with a read waiting";
  reader.join();
  // The read ends with what it had: nothing, and the port gone.
  EXPECT_TRUE(result);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(LyncomSmokeTest, RateWithoutDivisorIsRefused) {
  Open();
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  adapter_->ClearCommands();
  dcb.BaudRate = 921601;
  SetLastError(0);
  EXPECT_FALSE(SetCommState(port_, &dcb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(adapter_->Commands().empty());
  DCB now{};
  ASSERT_TRUE(GetCommState(port_, &now));
  EXPECT_EQ(now.BaudRate, 9600u);
}

// A name is one key name of a record's path: one holding a separator would lead the removal to
// free some other key's record.
TEST_F(LyncomSmokeTest, ANameWithAPathSeparatorNamesNoRecord) {
  const std::u16string other = u"Drivers\\USB\\ClientDrivers\\LYN_7x0\\CONFIG\\COM1:\\Other";
  lyntest::WriteDword(other, u"Available", 0);
  host::devmgr::Device device;
  ASSERT_TRUE(host::devmgr::FindDevice(u"COM1:", &device));
  ASSERT_TRUE(lyntest::KeyExists(device.active_key));
  lyntest::WriteSz(device.active_key, u"Name", u"COM1:\\Other");
  adapter_->Unplug();
  ASSERT_TRUE(adapter_->WaitGone(kBoundMs)) << "removal to finish";
  adapter_.reset();
  ASSERT_TRUE(lyntest::KeyExists(other));
  EXPECT_TRUE(lyntest::ReadDword(other, u"Available").has_value()) << "the other record was freed";
}

// A sender that ignores the handshake fills the port's ring and then the transport's; before the
// transport's ring overflows host receive pauses, and the rest waits at the adapter.
TEST_F(LyncomPeerTest, UnderFlowControlNothingIsLostBetweenAdapterAndRing) {
  Open();
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  ComDeviceContext* context = Context();
  ASSERT_NE(context, nullptr);
  UsbFps* transport = context->pUsbFps;
  constexpr DWORD kRing = 16383;                          // what the port's ring holds
  constexpr DWORD kInTransport = 13000;                   // more than three quarters of the transport's ring
  constexpr DWORD kTotal = kRing + kInTransport + 10000;  // more than both rings hold
  std::vector<BYTE> data(kTotal);
  for (DWORD i = 0; i < kTotal; ++i) data[i] = static_cast<BYTE>(i * 13 + (i >> 8));
  // Both rings can take this much whatever the timing; the pause comes once the port's ring is
  // full and the transport's more than three quarters.
  peer_->Inject(std::span<const BYTE>(data.data(), kRing + kInTransport));
  ASSERT_TRUE(lyntest::WaitCondition(
      [&] {
        COMSTAT stat{};
        DWORD errors = 0;
        return ClearCommError(port_, &errors, &stat) && stat.cbInQue == kRing &&
               lyncomtest::HostReceivePaused(transport);
      },
      kBoundMs))
      << "the port's ring to fill and host receive to pause";
  EXPECT_GT(USBPortSatus(transport, PORT_STATUS_RXCOUNT, 0) * 4, 16384u * 3);
  // What comes on top stays at the adapter: the transport's reader stores the read it had
  // under way and then waits.
  peer_->Inject(std::span<const BYTE>(data.data() + kRing + kInTransport, kTotal - kRing - kInTransport));
  ASSERT_TRUE(host::WaitForWaiters(lyncomtest::ResumeEventOf(transport), 1, kBoundMs))
      << "the transport's reader to wait";
  EXPECT_GT(peer_->QueuedToSend(), 0u) << "the sender was not held back";

  COMMTIMEOUTS timeouts = {0, 0, kBoundMs, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port_, &timeouts));
  std::vector<BYTE> got(kTotal);
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(port_, got.data(), kTotal, &n, nullptr));
  EXPECT_EQ(n, kTotal);
  EXPECT_TRUE(got == data) << "bytes lost or out of order";
  EXPECT_EQ(adapter_->Fifos().overruns, 0u);
}

}  // namespace
