// Removal of an adapter while its port is in use.
#include <atomic>

#include "harness.h"

namespace lyntest {
namespace {

using host::usb::Phase;

class RemovalTest : public LynusbTest {
 protected:
  void Attach(bool closeOnDetach = true) {
    comfixture::Config config;
    config.close_on_detach = closeOnDetach;
    comfixture::Configure(config);
    adapter_ = std::make_unique<sim::Adapter>(lynex::kLynex760);
    peer_ = std::make_shared<sim::ScriptedPeer>();
    adapter_->Connect(peer_);
    ASSERT_TRUE(adapter_->Plug(sim::Mode::kOperating));
    ASSERT_TRUE(adapter_->WaitOperating(20000));
    id_ = adapter_->Device();
    device_ = Bound();
    ASSERT_NE(device_, nullptr);
    ComOpen(device_, 0, lynex::kDeviceKey);
  }
  // Unplugs while the serial driver keeps the port open, and waits until the removal waits
  // for the close on close_event_.
  void UnplugWhileOpen() {
    Attach(false);
    if (HasFatalFailure()) return;
    adapter_->Unplug();
    ASSERT_TRUE(comfixture::WaitDetaches(1, 20000));
    close_event_ = HandlesOf(device_).close;
    ASSERT_TRUE(host::WaitForWaiters(close_event_, 1, 20000)) << "the removal never waited for the close";
  }
  void TearDown() override {
    adapter_.reset();
    peer_.reset();
    LynusbTest::TearDown();
  }
  std::unique_ptr<sim::Adapter> adapter_;
  std::shared_ptr<sim::ScriptedPeer> peer_;
  host::usb::DeviceId id_ = 0;
  UsbFps* device_ = nullptr;
  HANDLE close_event_ = nullptr;
};

// A port the serial driver keeps open holds the release until it is closed.
TEST_F(RemovalTest, WaitsForAPortStillOpen) {
  Attach(false);
  adapter_->Unplug();
  ASSERT_TRUE(comfixture::WaitDetaches(1, 20000));
  EXPECT_FALSE(host::usb::WaitPhase(id_, Phase::kGone, 300));
  EXPECT_FALSE(Has(u"...CloseEvent signalled\n"));
  ComClose(device_, 0);
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
  EXPECT_TRUE(Has(u"...CloseEvent signalled\n"));
  EXPECT_TRUE(Has(u"<=DeviceNotify\n"));
}

// The serial driver closes the port in UsbComDetach: nothing to wait for.
TEST_F(RemovalTest, PortClosedByTheDetachDoesNotHoldTheRemoval) {
  Attach(true);
  adapter_->Unplug();
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
  EXPECT_FALSE(Has(u"...CloseEvent signalled\n"));
  EXPECT_TRUE(WaitForBaseline(5000));
}

TEST_F(RemovalTest, WhileReceptionIsPaused) {
  Attach();
  ASSERT_TRUE(WaitBulkInPending(id_, 20000));
  ASSERT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldPause, 0, 0, nullptr));
  peer_->Inject(std::vector<BYTE>{0x41});
  ASSERT_TRUE(WaitRing(device_, 1, 20000));  // the reader now waits for the resume
  peer_->Inject(std::vector<BYTE>{0x42});
  adapter_->Unplug();
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
  EXPECT_TRUE(WaitForBaseline(5000));
}

TEST_F(RemovalTest, EndsAWaitComPortEvent) {
  Attach();
  Set_MaskEvent(device_, 0, EV_RXCHAR, TRUE);
  auto result = std::make_shared<BOOL>(TRUE);
  UsbFps* device = device_;
  Background waiter([=] {
    DWORD events = 0;
    *result = WaitComPortEvent(device, 0, &events);
  });
  ASSERT_TRUE(host::WaitForWaiters(HandlesOf(device_).comm, 1, 20000)) << "the waiter never blocked";
  adapter_->Unplug();
  ASSERT_TRUE(waiter.Finish(20000, "WaitComPortEvent across the removal"));
  EXPECT_FALSE(*result);
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
}

// Callers the serial driver leaves behind (the port stays open in the transport) are woken by
// the release itself, however many wait on the auto-reset data event, and the record is freed
// only after they have all left.
TEST_F(RemovalTest, ReleaseWakesEveryCallerStillInside) {
  constexpr int kDataWaiters = 4;
  Attach(false);
  Set_MaskEvent(device_, 0, EV_CTS, TRUE);
  UsbFps* device = device_;
  auto result = std::make_shared<BOOL>(TRUE);
  Background waiter([=] {
    DWORD events = 0;
    *result = WaitComPortEvent(device, 0, &events);
  });
  WaitDataEvent(device_, 0, 0);  // a signal left from the attach would let one through at once
  std::vector<std::unique_ptr<Background>> dataWaiters;
  for (int i = 0; i < kDataWaiters; ++i) {
    dataWaiters.push_back(std::make_unique<Background>([=] { WaitDataEvent(device, 0, INFINITE); }));
  }
  ASSERT_TRUE(host::WaitForWaiters(HandlesOf(device_).comm, 1, 20000));
  ASSERT_TRUE(host::WaitForWaiters(HandlesOf(device_).data, kDataWaiters, 20000))
      << "the data waiters never all blocked";
  adapter_->Unplug();
  ASSERT_TRUE(comfixture::WaitDetaches(1, 20000));
  ComClose(device_, 0);  // wakes the comm-event waiter and one data waiter
  ASSERT_TRUE(waiter.Finish(20000, "WaitComPortEvent after the close"));
  EXPECT_FALSE(*result);
  int stuck = 0;
  for (int i = 0; i < kDataWaiters; ++i) {
    if (!dataWaiters[i]->Finish(20000,
                                "WaitDataEvent(INFINITE) #" + std::to_string(i) + " during the release"))
      ++stuck;
  }
  // The release waits for the ones it failed to wake; let them go, so the removal can end.
  for (int i = 0; i < stuck; ++i) SetEvent(HandlesOf(device_).data);
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
}

// The removal's wait for a port still open belongs to the removal: an opening in the meantime
// does not end it; only the close does.
TEST_F(RemovalTest, OpenDuringTheWaitForTheCloseDoesNotEndIt) {
  UnplugWhileOpen();
  if (HasFatalFailure()) return;
  ComOpen(device_, 0, lynex::kDeviceKey);  // opened again, no close in between
  ASSERT_FALSE(host::usb::WaitPhase(id_, Phase::kGone, 300)) << "the record was released under an open port";
  EXPECT_FALSE(Has(u"...CloseEvent signalled\n"));
  ComClose(device_, 0);
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
  EXPECT_EQ(Count(u"...CloseEvent signalled\n"), 1u);
}

// A port opened again between the close and the removal's next look holds the removal again,
// until that opening is closed too.
TEST_F(RemovalTest, OpenRightAfterTheCloseHoldsTheRemovalAgain) {
  UnplugWhileOpen();
  if (HasFatalFailure()) return;
  // While the test holds the device lock the woken removal cannot look at the port again.
  EnterCriticalSection(&device_->DeviceLock);
  ComClose(device_, 0);
  const bool woke = host::WaitDebugMessage(u"...CloseEvent signalled\n", 20000);
  if (woke) ComOpen(device_, 0, lynex::kDeviceKey);
  LeaveCriticalSection(&device_->DeviceLock);
  ASSERT_TRUE(woke) << "the close did not end the removal's wait";
  ASSERT_FALSE(host::usb::WaitPhase(id_, Phase::kGone, 300)) << "the record was released under an open port";
  ComClose(device_, 0);
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
  EXPECT_EQ(Count(u"...CloseEvent signalled\n"), 2u);
}

TEST_F(RemovalTest, EndsAWriteInProgress) {
  Attach();
  HeldWrite writer(device_, id_, 64);
  ASSERT_TRUE(writer.WaitHeld(5000)) << "the write never reached the bus";
  const ULONGLONG start = host::Now();
  adapter_->Unplug();
  ASSERT_TRUE(writer.Finish(20000, "WriteUsb across the removal"));
  EXPECT_EQ(writer.Sent(), 0u);
  EXPECT_LT(host::Now() - start, 5000u);  // well before the write's own 10 s time-out
  EXPECT_TRUE(Has(u"Bulk Error 1 len:0\n"));
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
}

}  // namespace
}  // namespace lyntest
