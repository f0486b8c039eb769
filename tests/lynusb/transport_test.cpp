// The transport functions over a simulated adapter with a scripted peer on its line.
#include <atomic>

#include "harness.h"

namespace lyntest {
namespace {

std::vector<BYTE> Pattern(size_t n, size_t seed = 0) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(((i + seed) % 251) + 1);  // never NUL
  return v;
}

class TransportTest : public LynusbTest {
 protected:
  void SetUp() override {
    LynusbTest::SetUp();
    if (HasFatalFailure()) return;
    sim::AdapterOptions options;
    options.rx_fifo = 4096;
    adapter_ = std::make_unique<sim::Adapter>(lynex::kLynex760, options);
    peer_ = std::make_shared<sim::ScriptedPeer>();
    adapter_->Connect(peer_);
    ASSERT_TRUE(adapter_->Plug(sim::Mode::kOperating));
    ASSERT_TRUE(adapter_->WaitOperating(20000));
    device_ = Bound();
    ASSERT_NE(device_, nullptr);
    ComOpen(device_, 0, lynex::kDeviceKey);
  }
  void TearDown() override {
    adapter_.reset();
    peer_.reset();
    LynusbTest::TearDown();
  }
  PortView View() { return ViewPort(device_); }
  PortHandles Handles() { return HandlesOf(device_); }
  void Inject(const std::vector<BYTE>& bytes) { peer_->Inject(bytes); }

  std::unique_ptr<sim::Adapter> adapter_;
  std::shared_ptr<sim::ScriptedPeer> peer_;
  UsbFps* device_ = nullptr;
};

TEST_F(TransportTest, ReadUsbWrapsAtTheEndOfTheRing) {
  // Bring both indices to 16380, then receive 10 bytes across the end of the ring.
  // The reader stops short of a full ring, so the first text is taken in as room is made.
  auto first = Pattern(16380);
  Inject(first);
  std::vector<BYTE> taken;
  while (taken.size() < first.size()) {
    ASSERT_TRUE(WaitRing(device_, 1, 20000)) << taken.size() << " bytes so far";
    auto part = Drain(device_);
    taken.insert(taken.end(), part.begin(), part.end());
  }
  EXPECT_EQ(taken, first);
  EXPECT_EQ(Tail(device_), 16380u);
  auto second = Pattern(10, 77);
  Inject(second);
  ASSERT_TRUE(WaitRing(device_, 10, 20000));
  EXPECT_EQ(Head(device_), 6u);
  BYTE buffer[10] = {};
  EXPECT_EQ(ReadUsb(device_, buffer, sizeof(buffer), 0), 10u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer));
  EXPECT_EQ(Tail(device_), 6u);
}

TEST_F(TransportTest, ReadUsbOnAnEmptyRingDoesNotSignal) {
  WaitDataEvent(device_, 0, 0);  // take a signal left from the attach
  BYTE buffer[8];
  EXPECT_EQ(ReadUsb(device_, buffer, sizeof(buffer), 0), 0u);
  EXPECT_EQ(WaitForSingleObject(Handles().data, 0), WAIT_TIMEOUT);
  EXPECT_EQ(ReadUsb(device_, nullptr, 5, 0), 0u);
  EXPECT_EQ(ReadUsb(device_, buffer, 0, 0), 0u);
  EXPECT_TRUE(Has(u"Read len=5 Port 0 \n"));
  EXPECT_TRUE(Has(u"Read len=0 Port 0 \n"));
  // A read that takes bytes signals, so the pump looks again.
  Inject({0x31, 0x32});
  ASSERT_TRUE(WaitRing(device_, 2, 20000));
  WaitDataEvent(device_, 0, 0);
  EXPECT_EQ(ReadUsb(device_, buffer, 1, 0), 1u);
  EXPECT_EQ(WaitForSingleObject(Handles().data, 0), WAIT_OBJECT_0);
}

// Unread bytes are never overwritten: what does not fit is dropped and reported.
// More than the ring holds: the rest waits in the adapter and comes in as the ring is read, so
// nothing is dropped and no overrun is reported.
TEST_F(TransportTest, AFullRingLosesNothingTheRestComesAsItIsRead) {
  auto data = Pattern(16383 + 1500);
  Inject(data);
  ASSERT_TRUE(WaitRing(device_, 16383 - 512 + 1, 20000));
  std::vector<BYTE> got;
  while (got.size() < data.size()) {
    ASSERT_TRUE(WaitRing(device_, 1, 20000)) << got.size() << " bytes so far";
    auto part = Drain(device_);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), 0u);
}

TEST_F(TransportTest, PortStatusSelectors) {
  peer_->SetLines({true, true, true, true});  // CTS, DSR, RI, DCD: modem status 0xF0
  ASSERT_TRUE(WaitCondition([&] { return View().modem == 0xF0; }, 20000))
      << View().modem << " sent " << adapter_->StatusSent().size();
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_MODEM, 0), 0xB0u);
  peer_->InjectError(0x41, sim::kCharParityError);
  ASSERT_TRUE(WaitCondition([&] { return View().errors != 0; }, 20000));
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0) & CE_RXPARITY, CE_RXPARITY);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), 0u);
  peer_->SetLines({false, true, false, true});  // CTS dropped: latched in the hold flags
  ASSERT_TRUE(WaitCondition([&] { return View().modem == 0xA0; }, 20000));
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_HOLD, 0), kHoldCtsOff);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_HOLD, 0), 0u);
  for (BYTE other : {0, 5, 0xFF}) EXPECT_EQ(USBPortSatus(device_, other, 0), 0u);
}

TEST_F(TransportTest, WaitComPortEventRefusesWithoutAMaskOrAnOpenPort) {
  DWORD events = 0xDEAD;
  EXPECT_FALSE(WaitComPortEvent(device_, 0, &events));
  Set_MaskEvent(device_, 0, EV_RXCHAR, TRUE);
  EXPECT_EQ(Set_MaskEvent(device_, 0, 0, FALSE), EV_RXCHAR);
  ComClose(device_, 0);
  EXPECT_FALSE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(Set_MaskEvent(device_, 0, 0, FALSE), 0u);
  EXPECT_EQ(events, 0xDEADu);
}

// Each report holds every awaited event since the mask was last set.
TEST_F(TransportTest, ReportsAccumulateUntilTheMaskIsSetAgain) {
  Set_MaskEvent(device_, 0, EV_RXCHAR | EV_CTS, TRUE);
  Inject({0x41});
  DWORD events = 0;
  ASSERT_TRUE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(events, EV_RXCHAR);
  peer_->SetLines({true, false, false, false});
  ASSERT_TRUE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(events, EV_RXCHAR | EV_CTS);
  Set_MaskEvent(device_, 0, EV_RXCHAR | EV_CTS, TRUE);
  peer_->SetLines({false, false, false, false});
  ASSERT_TRUE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(events, EV_CTS);
}

TEST_F(TransportTest, WaitComPortEventEndsOnANewMask) {
  Set_MaskEvent(device_, 0, EV_CTS, TRUE);
  auto events = std::make_shared<DWORD>(0xDEAD);
  auto result = std::make_shared<BOOL>(FALSE);
  UsbFps* device = device_;
  Background waiter([=] { *result = WaitComPortEvent(device, 0, events.get()); });
  // Blocked in the wait: a mask set now arrives during it, not before it began.
  ASSERT_TRUE(host::WaitForWaiters(Handles().comm, 1, 20000));
  Set_MaskEvent(device_, 0, EV_CTS, TRUE);
  ASSERT_TRUE(waiter.Finish(10000, "WaitComPortEvent after a new mask"));
  EXPECT_TRUE(*result);
  EXPECT_EQ(*events, 0xDEADu);
  EXPECT_EQ(Set_MaskEvent(device_, 0, 0, FALSE), 0u);
}

TEST_F(TransportTest, WaitComPortEventEndsOnClose) {
  Set_MaskEvent(device_, 0, EV_CTS, TRUE);
  auto result = std::make_shared<BOOL>(TRUE);
  UsbFps* device = device_;
  Background waiter([=] {
    DWORD events = 0;
    *result = WaitComPortEvent(device, 0, &events);
  });
  ASSERT_TRUE(host::WaitForWaiters(Handles().comm, 1, 20000));  // blocked in the wait
  ComClose(device_, 0);
  ASSERT_TRUE(waiter.Finish(10000, "WaitComPortEvent after the close"));
  EXPECT_FALSE(*result);
  EXPECT_EQ(Set_MaskEvent(device_, 0, 0, FALSE), 0u);
}

// A close or a new mask that lands in the wait's own window: after a wake-up that brought the
// waiter nothing (another waiter took the event, say) and before it resets the event to wait
// again. The test holds the device lock, which keeps the waiter right there.
struct WindowCase {
  const char* name;
  bool close;   // ComClose; otherwise Set_MaskEvent with mask 0, as an application cancels
  BOOL result;  // what the wait returns
};
constexpr WindowCase kWindowCases[] = {
    {"Close", true, FALSE},
    {"MaskZero", false, TRUE},
};
class CommEventWindowTest : public TransportTest, public ::testing::WithParamInterface<WindowCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, CommEventWindowTest, ::testing::ValuesIn(kWindowCases), RowName());

TEST_P(CommEventWindowTest, EndsTheWait) {
  const WindowCase c = GetParam();
  Set_MaskEvent(device_, 0, EV_BREAK, TRUE);  // nothing on this line raises it
  auto tid = std::make_shared<std::atomic<long>>(0);
  auto result = std::make_shared<BOOL>(2);
  UsbFps* device = device_;
  Background waiter([=] {
    *tid = HostThreadId();
    DWORD events = 0;
    *result = WaitComPortEvent(device, 0, &events);
  });
  ASSERT_TRUE(host::WaitForWaiters(Handles().comm, 1, 20000)) << "the waiter never blocked";
  EnterCriticalSection(&device_->DeviceLock);
  SetEvent(Handles().comm);  // a wake-up that brings this waiter nothing
  const bool held = WaitBlockedOnLock(*tid, &device_->DeviceLock, 20000);
  if (held && c.close) ComClose(device_, 0);
  if (held && !c.close) Set_MaskEvent(device_, 0, 0, TRUE);
  LeaveCriticalSection(&device_->DeviceLock);
  ASSERT_TRUE(held) << "the waiter never came back to the device lock";
  if (!waiter.Finish(5000, c.close ? "WaitComPortEvent after a close in its window"
                                   : "WaitComPortEvent after mask 0 in its window")) {
    Set_MaskEvent(device_, 0, EV_CTS, TRUE);  // lets the lost waiter go, so the test can end
    waiter.Finish(5000, "WaitComPortEvent after a second wake-up");
    return;
  }
  EXPECT_EQ(*result, c.result);
  EXPECT_EQ(Set_MaskEvent(device_, 0, 0, FALSE), 0u);
}

TEST_F(TransportTest, WriteRaisesTxEmptyWhenAwaited) {
  Set_MaskEvent(device_, 0, EV_TXEMPTY, TRUE);
  BYTE data[3] = {1, 2, 3};
  ASSERT_EQ(WriteUsb(device_, data, sizeof(data), 0), 3u);
  DWORD events = 0;
  ASSERT_TRUE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(events, EV_TXEMPTY);
  ASSERT_TRUE(peer_->WaitReceived(3, 20000));
  EXPECT_EQ(peer_->Received(), std::vector<BYTE>({1, 2, 3}));
}

// While paused no read is issued; closing the port ends the pause for the reader, and opening
// it again lets it go on for good.
TEST_F(TransportTest, CloseWhilePausedThenReopenResumes) {
  ASSERT_TRUE(WaitBulkInPending(adapter_->Device(), 20000));
  ASSERT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldPause, 0, 0, nullptr));
  // The read already in flight still completes, and is kept: nothing was lost.
  Inject({0x20});
  ASSERT_TRUE(WaitRing(device_, 1, 20000));
  Inject({0x30, 0x31, 0x32});
  ASSERT_TRUE(peer_->WaitSent(20000));
  ASSERT_TRUE(adapter_->WaitUntil([&] { return adapter_->Fifos().rx_level == 3; }, 20000));
  EXPECT_EQ(View().errors & CE_RXOVER, 0u) << "an overrun although nothing was lost";
  ComClose(device_, 0);
  ASSERT_TRUE(WaitRing(device_, 4, 20000));  // the close's wake-up took them
  ComOpen(device_, 0, lynex::kDeviceKey);
  EXPECT_FALSE(View().rx_hold);
  // Several reads in a row: only a cleared pause lets every one of them through.
  for (DWORD round = 1; round <= 4; ++round) {
    Inject({static_cast<BYTE>(0x40 + round)});
    ASSERT_TRUE(WaitRing(device_, 1, 20000)) << round;
    EXPECT_EQ(Drain(device_), std::vector<BYTE>({static_cast<BYTE>(0x40 + round)}));
  }
}

TEST_F(TransportTest, ResumeRequestReleasesThePausedReader) {
  ASSERT_TRUE(WaitBulkInPending(adapter_->Device(), 20000));
  ASSERT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldPause, 0, 0, nullptr));
  Inject({0x01});
  ASSERT_TRUE(WaitRing(device_, 1, 20000));  // the read in flight
  Inject({0x02, 0x03});
  ASSERT_TRUE(adapter_->WaitUntil([&] { return adapter_->Fifos().rx_level == 2; }, 20000));
  ASSERT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldResume, 0, 0, nullptr));
  ASSERT_TRUE(WaitRing(device_, 3, 20000));
  EXPECT_EQ(Drain(device_), std::vector<BYTE>({0x01, 0x02, 0x03}));
}

TEST_F(TransportTest, SetEventCharIsStoredOnly) {
  SetEventCHAR(device_, 0x0D, 0);
  EXPECT_EQ(View().event_char, 0x0D);
  Set_MaskEvent(device_, 0, EV_RXFLAG, TRUE);
  Inject({0x0D});
  ASSERT_TRUE(WaitRing(device_, 1, 20000));
  EXPECT_FALSE(Has(u"EventCHar .....Port 0 Len =1 \n"));  // the DCB's EvtChar is 0
  ComClose(device_, 0);
  ComOpen(device_, 0, lynex::kDeviceKey);
  EXPECT_EQ(View().event_char, 0);
}

}  // namespace
}  // namespace lyntest
