// Removal: blocked reads end, new transfers are refused, the notification comes after the
// attach has returned and does not hold up anyone else.
#include <thread>

#include "usbd_fixture.h"

namespace usbdtest {
namespace {

using host::usb::Phase;

constexpr DWORD kIn = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;

class RemovalTest : public UsbdTest {};

TEST_F(RemovalTest, BlockedReadsEndWithAnErrorThenTheClientIsNotified) {
  // During the notification the client sees its transfers refused; records what it saw.
  std::atomic<USB_TRANSFER> refused{reinterpret_cast<USB_TRANSFER>(1)};
  std::atomic<DWORD> refused_error{0};
  std::atomic<int> detached_before_notify{-1};
  std::shared_ptr<FakeFunction> fn = fn_;
  LPCUSB_FUNCS funcs = nullptr;
  USB_PIPE out = nullptr;
  usbclient::Config config;
  config.on_notify = [&](USB_HANDLE, DWORD code) {
    if (code != USB_CLOSE_DEVICE) return;
    detached_before_notify = fn->Detaches();
    BYTE byte = 0;
    SetLastError(0);
    refused = funcs->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 1, &byte, 0);
    refused_error = GetLastError();
  };
  Install(config);
  PlugAndAttach();
  funcs = funcs_;
  out = out_;

  std::pair<DWORD, DWORD> bulk{}, intr{};
  auto read = [&](USB_PIPE pipe, DWORD length, std::pair<DWORD, DWORD>* result) {
    std::vector<BYTE> buf(length);
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(pipe, nullptr, nullptr, kIn, length, buf.data(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &result->first, &result->second));
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
  };
  std::thread bulk_reader(read, in_, 512, &bulk);
  std::thread intr_reader(read, intr_, 2, &intr);
  ASSERT_TRUE(fn_->WaitCalls(kBulkIn, 1, kWait));
  ASSERT_TRUE(fn_->WaitCalls(kIntrIn, 1, kWait));

  host::usb::Unplug(id_);
  bulk_reader.join();
  intr_reader.join();
  EXPECT_EQ(bulk, std::make_pair(DWORD{0}, DWORD{USB_DEVICE_NOT_RESPONDING_ERROR}));
  EXPECT_EQ(intr, std::make_pair(DWORD{0}, DWORD{USB_DEVICE_NOT_RESPONDING_ERROR}));

  ASSERT_TRUE(usbclient::WaitRemovalNotified(device_, kWait));
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, kWait));
  std::vector<usbclient::Notification> n = usbclient::Notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].code, USB_CLOSE_DEVICE);
  EXPECT_NE(n[0].thread_id, GetCurrentThreadId());
  EXPECT_EQ(refused.load(), nullptr);
  EXPECT_EQ(refused_error.load(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(detached_before_notify.load(), 0);  // the model hears of it after the client
  EXPECT_EQ(fn_->Detaches(), 1);
  EXPECT_EQ(host::ModuleRefCount(usbclient::kModuleFile), 0);

  // The trace outlives the device: both reads, ended by the removal.
  std::vector<host::usb::TraceEntry> trace = host::usb::Trace(id_);
  ASSERT_EQ(trace.size(), 2u);
  for (const auto& e : trace) {
    EXPECT_TRUE(e.cancelled);
    EXPECT_EQ(e.status, USB_DEVICE_NOT_RESPONDING_ERROR);
  }
}

TEST_F(RemovalTest, AsyncTransfersEndedByTheRemovalRunTheirRoutinesBeforeTheNotification) {
  std::vector<std::string> order;
  std::mutex order_mu;
  struct Ctx {
    std::vector<std::string>* order;
    std::mutex* mu;
  } ctx{&order, &order_mu};
  auto routine = [](LPVOID p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    std::lock_guard<std::mutex> lock(*c->mu);
    c->order->push_back("routine");
    return 0;
  };
  usbclient::Config config;
  config.on_notify = [&](USB_HANDLE, DWORD) {
    std::lock_guard<std::mutex> lock(order_mu);
    order.push_back("notify");
  };
  Install(config);
  PlugAndAttach();
  BYTE buf[8];
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, routine, &ctx, kIn, sizeof(buf), buf, 0);
  ASSERT_NE(t, nullptr);
  UnplugAndWait(id_);
  DWORD bytes = 0, error = 0;
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &bytes, &error));  // still the client's until closed
  EXPECT_EQ(error, USB_DEVICE_NOT_RESPONDING_ERROR);
  EXPECT_TRUE(funcs_->lpCloseTransfer(t));
  std::lock_guard<std::mutex> lock(order_mu);
  EXPECT_EQ(order, (std::vector<std::string>{"routine", "notify"}));
}

TEST_F(RemovalTest, TheNotificationNeverComesBeforeASlowAttachHasReturned) {
  usbclient::Config config;
  config.attach_delay_ms = 300;
  std::atomic<USB_TRANSFER> during{reinterpret_cast<USB_TRANSFER>(1)};
  config.on_attach = [&](USB_HANDLE h, LPCUSB_FUNCS funcs) {
    // Removed while the client is still inside its attach (the only device on the bus).
    for (host::usb::DeviceId d : host::usb::Devices()) host::usb::Unplug(d);
    USB_DEVICE_REQUEST setup{0x40, 1, 0, 0, 0};
    during = funcs->lpIssueVendorTransfer(h, nullptr, nullptr, 0, &setup, nullptr, 0);
  };
  Install(config);
  const host::usb::DeviceId id = host::usb::Plug(fn_, StandardSpec());
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(host::usb::WaitPhase(id, Phase::kGone, kWait));
  std::vector<usbclient::Attach> a = usbclient::Attaches();
  std::vector<usbclient::Notification> n = usbclient::Notifications();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].attach_had_returned);
  EXPECT_GE(n[0].at_ms, a[0].returned_ms);
  EXPECT_GE(a[0].returned_ms - a[0].entered_ms, 300u);
  EXPECT_EQ(during.load(), nullptr);
}

TEST_F(RemovalTest, ABlockingNotificationHoldsUpNeitherUnplugNorOtherArrivals) {
  Signal release;
  usbclient::Config config;
  std::atomic<USB_HANDLE> first{nullptr};
  config.on_notify = [&](USB_HANDLE h, DWORD) {
    if (h == first.load()) release.Wait(10 * kWait);  // like a port an application keeps open
  };
  Install(config);
  PlugAndAttach();
  first = device_;
  const host::usb::DeviceId a = id_;
  host::usb::Unplug(a);  // returns although the notification will block
  ASSERT_TRUE(host::usb::WaitPhase(a, Phase::kRemoving, kWait));

  auto second = std::make_shared<FakeFunction>();
  const host::usb::DeviceId b = host::usb::Plug(second, StandardSpec());
  ASSERT_TRUE(host::usb::WaitPhase(b, Phase::kAttached, kWait));
  EXPECT_EQ(host::usb::GetPhase(b), Phase::kAttached);
  EXPECT_EQ(host::usb::GetPhase(a), Phase::kRemoving);
  EXPECT_FALSE(host::usb::WaitIdle(50));

  SetEvent(release.event);
  ASSERT_TRUE(host::usb::WaitPhase(a, Phase::kGone, kWait));
  UnplugAndWait(b);
  EXPECT_EQ(fn_->Detaches(), 1);
  EXPECT_EQ(second->Detaches(), 1);
}

TEST_F(RemovalTest, UnplugFromInsideTheDeviceModelEndsTheTransferInProgress) {
  Install();
  PlugAndAttach();
  host::usb::DeviceId id = id_;
  fn_->SetHook([id](BYTE ep) {
    if (ep == kBulkOut) host::usb::Unplug(id);
  });
  BYTE data[4] = {1, 2, 3, 4};
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, sizeof(data), data, 0);
  ASSERT_NE(t, nullptr);
  DWORD bytes = 0, error = 0;
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(error, USB_DEVICE_NOT_RESPONDING_ERROR);
  EXPECT_TRUE(funcs_->lpCloseTransfer(t));
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, kWait));
  fn_->SetHook(nullptr);
}

// A run that plugs and removes devices for hours keeps a bounded record of them: the traces of
// removed devices share one budget, the most recently removed kept first.
TEST_F(RemovalTest, TracesOfRemovedDevicesAreBoundedInTotal) {
  Install();
  constexpr WORD kEach = 10000;  // two devices' worth exceed the budget
  std::vector<host::usb::DeviceId> ids;
  for (int device = 0; device < 2; ++device) {
    fn_ = std::make_shared<FakeFunction>();
    PlugAndAttach();
    for (WORD i = 0; i < kEach; ++i) {
      BYTE data[2] = {static_cast<BYTE>(i), static_cast<BYTE>(i >> 8)};
      USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, 2, data, 0);
      ASSERT_NE(t, nullptr);
      ASSERT_TRUE(funcs_->lpCloseTransfer(t));
    }
    ClosePipes();
    UnplugAndWait(id_);
    ids.push_back(id_);
  }
  const std::vector<host::usb::TraceEntry> first = host::usb::Trace(ids[0]);
  const std::vector<host::usb::TraceEntry> last = host::usb::Trace(ids[1]);
  EXPECT_EQ(first.size() + last.size(), host::usb::kGoneTraceLimit);
  EXPECT_EQ(last.size(), kEach);
  ASSERT_FALSE(first.empty());
  // The earlier device gave up its oldest entries.
  const WORD oldest_kept = static_cast<WORD>(kEach - first.size());
  EXPECT_EQ(first.front().data,
            (std::vector<BYTE>{static_cast<BYTE>(oldest_kept), static_cast<BYTE>(oldest_kept >> 8)}));
  EXPECT_EQ(first.back().data,
            (std::vector<BYTE>{static_cast<BYTE>(kEach - 1), static_cast<BYTE>((kEach - 1) >> 8)}));
}

// A client whose removal hangs (here: its notification never returns) would leave a thread
// running into the next test. Reset gives up after its bound and ends the run, saying which
// device it was and what its removal waits for.
TEST_F(RemovalTest, AResetThatCannotFinishARemovalEndsTheRunNamingTheDevice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Signal release;
  usbclient::Config config;
  config.on_notify = [&](USB_HANDLE, DWORD) { release.Wait(INFINITE); };
  Install(config);
  host::usb::DeviceSpec device = StandardSpec();
  device.name = "hanging";
  PlugAndAttach(device);
  ClosePipes();
  host::SetClockSpeed(200.0);  // Reset's bound is platform time
  EXPECT_DEATH(
      host::Reset(),
      "removal of USB device [0-9]+ \"hanging\" \\(3A5C:1234\\) did not finish within 20000 ms; it waits "
      "for the client's notification routine \\(USB_CLOSE_DEVICE\\) to return");
  // In this process the removal has not begun; here it may finish.
  host::SetClockSpeed(lyntest::kTestClockSpeed);
  SetEvent(release.event);
  UnplugAndWait(id_);
}

TEST_F(RemovalTest, ResetRemovesEveryDeviceAndReleasesTheClient) {
  Install();
  PlugAndAttach();
  auto other = std::make_shared<FakeFunction>();
  host::usb::DeviceId b = host::usb::Plug(other, StandardSpec());
  ASSERT_TRUE(host::usb::WaitPhase(b, Phase::kAttached, kWait));
  host::Reset();
  EXPECT_TRUE(host::usb::Devices().empty());
  EXPECT_EQ(fn_->Detaches(), 1);
  EXPECT_EQ(other->Detaches(), 1);
  EXPECT_EQ(usbclient::Notifications().size(), 2u);
  EXPECT_EQ(host::ModuleRefCount(usbclient::kModuleFile), 0);
  // Reset forgot the registrations with the registry: a new device finds no client.
  host::SetClockSpeed(lyntest::kTestClockSpeed);
  ASSERT_TRUE(host::ImportRegFile(lyntest::PlatformRegPath()));
  host::usb::DeviceId c = host::usb::Plug(std::make_shared<FakeFunction>(), StandardSpec());
  ASSERT_TRUE(host::usb::WaitPhase(c, Phase::kAttached, kWait));
  EXPECT_EQ(host::usb::GetPhase(c), Phase::kUnclaimed);
  UnplugAndWait(c);
  check_counters_ = false;  // Reset started a new baseline of its own
}

}  // namespace
}  // namespace usbdtest
