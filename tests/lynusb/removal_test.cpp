// Removal of an adapter while its port is in use.
#include <future>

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
  void TearDown() override {
    adapter_.reset();
    peer_.reset();
    LynusbTest::TearDown();
  }
  std::unique_ptr<sim::Adapter> adapter_;
  std::shared_ptr<sim::ScriptedPeer> peer_;
  host::usb::DeviceId id_ = 0;
  UsbFps* device_ = nullptr;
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
  WaitForSingleObject(device_->Ports[0].ResumeEvent, 0);  // ComOpen's stored resume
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
  DWORD events = 0;
  auto waiter = std::async(std::launch::async, [&] { return WaitComPortEvent(device_, 0, &events); });
  adapter_->Unplug();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
}

// A waiter the serial driver leaves behind (the port stays open in the transport) is woken by
// the release itself, and the record is freed only after it has left.
TEST_F(RemovalTest, ReleaseWaitsForCallersStillInside) {
  Attach(false);
  Set_MaskEvent(device_, 0, EV_CTS, TRUE);
  auto waiter = std::async(std::launch::async, [&] {
    DWORD events = 0;
    return WaitComPortEvent(device_, 0, &events);
  });
  // Two threads wait for data without a time-out: the close wakes one, the release the other.
  std::atomic<int> dataWaitersDone{0};
  std::vector<std::future<void>> dataWaiters;
  for (int i = 0; i < 2; ++i) {
    dataWaiters.push_back(std::async(std::launch::async, [&] {
      WaitDataEvent(device_, 0, INFINITE);
      ++dataWaitersDone;
    }));
  }
  ASSERT_TRUE(WaitCondition(
      [&] {
        EnterCriticalSection(&device_->DeviceLock);
        DWORD inside = device_->ActiveCalls;
        LeaveCriticalSection(&device_->DeviceLock);
        return inside == 3;
      },
      5000));
  adapter_->Unplug();
  ASSERT_TRUE(comfixture::WaitDetaches(1, 20000));
  ComClose(device_, 0);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  for (auto& w : dataWaiters) ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(dataWaitersDone.load(), 2);
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
}

TEST_F(RemovalTest, EndsAWriteInProgress) {
  Attach();
  host::usb::Fault hold;
  hold.kind = host::usb::Fault::kNoCompletion;
  hold.endpoint = sim::kBulkOutEndpoint;
  host::usb::InjectFault(id_, hold);
  auto writer = std::async(std::launch::async, [&] {
    BYTE data[64] = {};
    return WriteUsb(device_, data, sizeof(data), 0);
  });
  ASSERT_TRUE(WaitCondition(
      [&] {
        for (const auto& e : host::usb::Trace(id_)) {
          if (e.endpoint == sim::kBulkOutEndpoint) return true;
        }
        return false;
      },
      5000));
  const ULONGLONG start = host::Now();
  adapter_->Unplug();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(writer.get(), 0u);
  EXPECT_LT(host::Now() - start, 5000u);  // well before the write's own 10 s time-out
  EXPECT_TRUE(Has(u"Bulk Error 1 len:0\n"));
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, 20000));
}

}  // namespace
}  // namespace lyntest
