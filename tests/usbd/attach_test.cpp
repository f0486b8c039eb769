// Arrival, attach, the device information lent to the client, unclaimed devices and handles.
#include "usbd_fixture.h"

namespace usbdtest {
namespace {

using host::usb::Phase;

class AttachTest : public UsbdTest {};

TEST_F(AttachTest, ArrivalAttachesOnABusThreadWithTheDeviceInformation) {
  Install();
  // Taken before the device arrives, to show below that the attach routine was not called on the
  // thread that plugged it in.
  const DWORD test_thread = GetCurrentThreadId();
  PlugAndAttach();
  usbclient::Attach a = usbclient::Attaches().back();
  EXPECT_NE(a.thread_id, test_thread);
  EXPECT_EQ(a.driver_id, u"USB_TEST_CLIENT");
  ASSERT_TRUE(a.settings_present);
  EXPECT_EQ(a.settings.dwCount, sizeof(USB_DRIVER_SETTINGS));
  EXPECT_EQ(a.settings.dwVendorId, kVendor);
  // These are the settings of the registration that matched, not the device's own values: the
  // product stays USB_NO_INFO, which matches any, although the device reports kProduct.
  EXPECT_EQ(a.settings.dwProductId, USB_NO_INFO);
  EXPECT_EQ(a.settings.dwInterfaceProtocol, USB_NO_INFO);
  EXPECT_EQ(a.unused, 0u);
  EXPECT_TRUE(a.notify_registered);
  EXPECT_EQ(a.funcs->dwCount, sizeof(USB_FUNCS));

  // The descriptor set as the device model declared it, active configuration included.
  const usbclient::DeviceInfo& info = a.info;
  ASSERT_TRUE(info.present);
  // 18 bytes and type 1 are what USB lays down for a device descriptor.
  EXPECT_EQ(info.descriptor.bLength, 18);
  EXPECT_EQ(info.descriptor.bDescriptorType, 1);
  EXPECT_EQ(info.descriptor.idVendor, kVendor);
  EXPECT_EQ(info.descriptor.idProduct, kProduct);
  EXPECT_EQ(info.descriptor.bcdDevice, 0x0102);
  EXPECT_EQ(info.descriptor.bNumConfigurations, 2);
  ASSERT_EQ(info.configs.size(), 2u);
  EXPECT_EQ(info.active_config, 1);
  EXPECT_EQ(info.configs[0].descriptor.bConfigurationValue, 1);
  EXPECT_EQ(info.configs[1].descriptor.bConfigurationValue, 2);
  EXPECT_EQ(info.configs[1].descriptor.bNumInterfaces, 2);  // interface 0 has two alternates
  // The configuration descriptor takes 9 bytes, three interface descriptors 9 each and three
  // endpoint descriptors 7 each: 9 + 27 + 21 = 57. All three endpoints belong to the first
  // interface entry.
  EXPECT_EQ(info.configs[1].descriptor.wTotalLength, 9 + 3 * 9 + 3 * 7);
  // Three entries against a bNumInterfaces of 2: the list holds one entry for each alternate
  // setting, while the descriptor counts interface numbers.
  ASSERT_EQ(info.configs[1].interfaces.size(), 3u);
  const usbclient::InterfaceInfo& itf = info.configs[1].interfaces[0];
  EXPECT_EQ(itf.descriptor.bNumEndpoints, 3);
  EXPECT_EQ(itf.descriptor.bInterfaceClass, 0xFF);
  ASSERT_EQ(itf.endpoints.size(), 3u);
  EXPECT_EQ(itf.endpoints[0].bEndpointAddress, kBulkIn);
  EXPECT_EQ(itf.endpoints[0].bmAttributes, USB_ENDPOINT_TYPE_BULK);
  EXPECT_EQ(itf.endpoints[0].wMaxPacketSize, 64);
  EXPECT_EQ(itf.endpoints[2].bEndpointAddress, kIntrIn);
  EXPECT_EQ(itf.endpoints[2].bmAttributes, USB_ENDPOINT_TYPE_INTERRUPT);
  EXPECT_EQ(itf.endpoints[2].bInterval, 10);
  // lpInterface is the first interface of the active configuration.
  ASSERT_TRUE(a.interface_present);
  // Compares addresses, not contents: the interface handed to the client must point into the same
  // device information block, not at a copy.
  EXPECT_EQ(a.interface, &info.pointer->lpActiveConfig->lpInterfaces[0]);

  // The client module stays loaded while the device is attached, and goes with the removal.
  EXPECT_EQ(host::ModuleRefCount(usbclient::kModuleFile), 1);
  UnplugAndWait(id_);
  EXPECT_EQ(host::ModuleRefCount(usbclient::kModuleFile), 0);
  // The count is the device's side of the removal, separate from the client module's release
  // checked above.
  EXPECT_EQ(fn_->Detaches(), 1);
}

TEST_F(AttachTest, FindInterfaceLooksInTheActiveConfiguration) {
  Install();
  PlugAndAttach();
  LPCUSB_DEVICE info = funcs_->lpGetDeviceInfo(device_);
  ASSERT_NE(info, nullptr);
  struct Case {
    UCHAR number, alternate;
    bool found;
  } cases[] = {{0, 0, true}, {0, 1, true}, {1, 0, true}, {1, 1, false}, {2, 0, false}};
  // Interface 0 has alternates 0 and 1, interface 1 has only alternate 0, and there is no
  // interface 2. A number that exists with an alternate that does not is still a miss.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.number) << "/" << int(c.alternate));
    LPCUSB_INTERFACE itf = funcs_->lpFindInterface(info, c.number, c.alternate);
    EXPECT_EQ(itf != nullptr, c.found);
    if (itf) {
      // Not null is not enough: an answer that ignored the alternate would pass the check above
      // for 0/1 and be caught here.
      EXPECT_EQ(itf->Descriptor.bInterfaceNumber, c.number);
      EXPECT_EQ(itf->Descriptor.bAlternateSetting, c.alternate);
    }
  }
  // A pointer that is not a device information block of this bus is not followed.
  USB_DEVICE fake{};
  EXPECT_EQ(funcs_->lpFindInterface(&fake, 0, 0), nullptr);
  EXPECT_EQ(funcs_->lpFindInterface(nullptr, 0, 0), nullptr);
}

TEST_F(AttachTest, OpenPipeOnlyForEndpointsOfTheDevice) {
  Install();
  PlugAndAttach();
  // Address 0x00 is the default control endpoint, which is not opened as a pipe. In the others bit
  // 7 gives the direction: 0x01 is OUT 1, 0x82 is IN 2 and 0x8F is IN 15.
  for (BYTE address : {BYTE{0x00}, BYTE{0x01}, BYTE{0x82}, BYTE{0x8F}}) {
    SCOPED_TRACE(int(address));
    SetLastError(0);
    EXPECT_EQ(OpenEp(address), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  SetLastError(0);
  EXPECT_EQ(funcs_->lpOpenPipe(device_, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD major = 0, minor = 0;
  EXPECT_TRUE(funcs_->lpGetUSBDVersion(&major, &minor));
  EXPECT_GE(major, 1u);
  // Starts as TRUE, so the FALSE expected below has to be written by the call.
  BOOL halted = TRUE;
  EXPECT_TRUE(funcs_->lpIsPipeHalted(in_, &halted));
  EXPECT_FALSE(halted);
  // Resetting a pipe that is not halted succeeds too.
  EXPECT_TRUE(funcs_->lpResetPipe(in_));
  SetLastError(0);
  // The pipe is valid but carries bulk data, so the error is ERROR_NOT_SUPPORTED rather than that
  // of a bad handle.
  EXPECT_EQ(funcs_->lpIssueControlTransfer(in_, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(AttachTest, WithoutAClientTheDeviceStaysUnclaimedOnTheBus) {
  // No Install() before this, so no client is registered when the device arrives.
  host::usb::DeviceId id = host::usb::Plug(fn_, StandardSpec());
  // The wait for kAttached also succeeds for a device that ends up kUnclaimed, so the exact phase
  // is read afterwards.
  ASSERT_TRUE(host::usb::WaitPhase(id, Phase::kAttached, kWait));
  EXPECT_EQ(host::usb::GetPhase(id), Phase::kUnclaimed);
  EXPECT_EQ(host::usb::Devices(), std::vector<host::usb::DeviceId>{id});
  EXPECT_TRUE(host::usb::WaitIdle(kWait));
  UnplugAndWait(id);
  // The device model sees its removal even though no client ever held it.
  EXPECT_EQ(fn_->Detaches(), 1);
  EXPECT_TRUE(host::usb::Devices().empty());
}

TEST_F(AttachTest, ADecliningClientIsReleasedAndNeverNotified) {
  usbclient::Config config;
  config.accept = false;
  Install(config);
  host::usb::DeviceId id = host::usb::Plug(fn_, StandardSpec());
  ASSERT_TRUE(usbclient::WaitAttaches(1, kWait));
  ASSERT_TRUE(host::usb::WaitPhase(id, Phase::kAttached, kWait));
  EXPECT_EQ(host::usb::GetPhase(id), Phase::kUnclaimed);
  // The client did register for notifications before it declined, so the empty list at the end
  // shows that declining cancels the registration, not that there was none.
  EXPECT_TRUE(usbclient::Attaches()[0].notify_registered);
  // Checked while the device is still plugged in: the module is released when the client declines,
  // not when the device goes.
  EXPECT_EQ(host::ModuleRefCount(usbclient::kModuleFile), 0);
  UnplugAndWait(id);
  EXPECT_TRUE(usbclient::Notifications().empty());
}

// Its code goes with its module: a routine of a transfer it left behind must have run (and
// returned) before the bus releases the module, never after.
TEST_F(AttachTest, ADecliningClientsTransfersEndBeforeItsModuleIsReleased) {
  // What the attach routine leaves behind for the completion routine, and what that routine saw.
  // The atomics start at values that show whether it ran: -1 is no expected reference count, and
  // issued_meanwhile is not null, so the null expected later must have been stored.
  struct Left {
    LPCUSB_FUNCS funcs = nullptr;
    USB_TRANSFER transfer = nullptr;
    BYTE buf[8] = {};
    std::atomic<int> module_refs{-1};
    std::atomic<DWORD> status{0};
    std::atomic<USB_TRANSFER> issued_meanwhile{reinterpret_cast<USB_TRANSFER>(1)};
    std::atomic<DWORD> refusal{0};
    USB_PIPE pipe = nullptr;
  };
  // The completion routine is passed as a plain function pointer, so its lambda can capture
  // nothing. It reaches the local l through this static, which must be set before the device
  // arrives.
  static Left* left = nullptr;
  Left l;
  left = &l;
  auto routine = [](LPVOID) -> DWORD {
    // Read first, while the routine is running: a count of 1 means that the bus still holds the
    // module.
    left->module_refs = host::ModuleRefCount(usbclient::kModuleFile);
    DWORD bytes = 0, status = 0;
    // The status has to be fetched before lpCloseTransfer below, after which the handle is no
    // longer valid.
    left->funcs->lpGetTransferStatus(left->transfer, &bytes, &status);
    left->status = status;
    // A routine that issues again, as readers do, is refused rather than cancelled for ever.
    SetLastError(0);
    left->issued_meanwhile =
        left->funcs->lpIssueBulkTransfer(left->pipe, nullptr, nullptr, USB_IN_TRANSFER, 8, left->buf, 0);
    left->refusal = GetLastError();
    left->funcs->lpCloseTransfer(left->transfer);  // its own transfer, from its own routine
    left->funcs->lpClosePipe(left->pipe);
    return 0;
  };
  usbclient::Config config;
  config.accept = false;
  // With no notification routine the client hears nothing more from the bus, so the transfer's own
  // completion routine is left to close the transfer and the pipe.
  config.register_notify = false;
  config.on_attach = [&](USB_HANDLE h, LPCUSB_FUNCS funcs) {
    // An endpoint descriptor written by hand: 7 bytes long, type 5, the bulk IN address, packets
    // of 64 bytes and no interval.
    USB_ENDPOINT_DESCRIPTOR d{7, 5, kBulkIn, USB_ENDPOINT_TYPE_BULK, 64, 0};
    // Stored before the transfer is issued, because the routine calls through it. The transfer
    // handle can only be stored after issuing, which is in time because the device has no data, so
    // the transfer cannot complete at once.
    l.funcs = funcs;
    l.pipe = funcs->lpOpenPipe(h, &d);
    // Left pending: the device has no data.
    l.transfer = funcs->lpIssueBulkTransfer(l.pipe, routine, nullptr, USB_IN_TRANSFER, 8, l.buf, 0);
  };
  Install(config);
  host::usb::DeviceId id = host::usb::Plug(fn_, StandardSpec());
  // By this phase the routine must have returned, so the plain fields of l can be read here and
  // the values below are final.
  ASSERT_TRUE(host::usb::WaitPhase(id, Phase::kUnclaimed, kWait));
  ASSERT_NE(l.transfer, nullptr);
  EXPECT_EQ(l.module_refs.load(), 1);  // -1: the routine had not run by then
  EXPECT_EQ(l.status.load(), USB_CANCELED_ERROR);
  EXPECT_EQ(l.issued_meanwhile.load(), nullptr);
  // Refused as an invalid handle although the pipe has not been closed yet: once the client has
  // declined, its handles take no new transfers.
  EXPECT_EQ(l.refusal.load(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(host::ModuleRefCount(usbclient::kModuleFile), 0);
  // Back at the baseline: closing the transfer inside its own routine did release it.
  EXPECT_EQ(host::GetCounters().usb_transfers, baseline_.usb_transfers);
  // The device is free for a client that does want it.
  fn_->PushIn(kBulkIn, {1});
  UnplugAndWait(id);
  // l ends with this test, so the static must not go on pointing at it.
  left = nullptr;
}

TEST_F(AttachTest, OtherVendorsAreNotOfferedToTheClient) {
  Install();
  host::usb::DeviceSpec desc = StandardSpec();
  // Only the vendor differs from the standard device, and that is the one field Install()'s
  // registration asks for.
  desc.vendor = 0x1111;
  host::usb::DeviceId id = host::usb::Plug(fn_, desc);
  ASSERT_TRUE(host::usb::WaitPhase(id, Phase::kAttached, kWait));
  EXPECT_EQ(host::usb::GetPhase(id), Phase::kUnclaimed);
  EXPECT_TRUE(usbclient::Attaches().empty());
}

TEST_F(AttachTest, AMoreSpecificRegistrationIsTriedFirstAndFallsBackWhenItCannotLoad) {
  Install();
  // The size comes first, then vendor and product, and the rest matches anything. Naming the
  // product as well makes this more specific than Install()'s registration, which names the vendor
  // alone.
  const USB_DRIVER_SETTINGS product = {sizeof(USB_DRIVER_SETTINGS),
                                       kVendor,
                                       kProduct,
                                       USB_NO_INFO,
                                       USB_NO_INFO,
                                       USB_NO_INFO,
                                       USB_NO_INFO,
                                       USB_NO_INFO,
                                       USB_NO_INFO,
                                       USB_NO_INFO};
  // Registering succeeds although the library does not exist; the failure comes only when a device
  // arrives and the module is to be loaded.
  ASSERT_TRUE(RegisterClientSettings(u"libno_such_client.so", u"SPECIFIC", nullptr, &product));
  PlugAndAttach();
  EXPECT_EQ(usbclient::Attaches().back().driver_id, u"USB_TEST_CLIENT");

  // With the test client registered for the product as well, that registration wins.
  ASSERT_TRUE(UnRegisterClientSettings(u"SPECIFIC", nullptr, &product));
  ASSERT_TRUE(RegisterClientSettings(usbclient::kModuleFile, u"SPECIFIC", nullptr, &product));
  // A new arrival is needed for the new registration to be considered; the attached device already
  // has its client.
  UnplugAndWait(id_);
  PlugAndAttach();
  usbclient::Attach a = usbclient::Attaches().back();
  // Both registrations now name the same module, so only the id and the settings handed over tell
  // which of them was used.
  EXPECT_EQ(a.driver_id, u"SPECIFIC");
  EXPECT_EQ(a.settings.dwProductId, kProduct);
}

TEST_F(AttachTest, StaleAndForeignHandlesFailCleanly) {
  Install();
  PlugAndAttach();
  BYTE buf[8] = {};
  // Two bytes for a buffer of eight: USB_SHORT_TRANSFER_OK lets such a transfer end without an
  // error.
  fn_->PushIn(kBulkIn, {1, 2});
  USB_TRANSFER t = funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                               sizeof(buf), buf, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(funcs_->lpCloseTransfer(t));
  DWORD bytes = 0, error = 0;
  // The address of a local variable: not null and readable, yet no handle the bus gave out. It has
  // to be refused by looking it up, not by a null check.
  const void* foreign = &bytes;
  SetLastError(0);
  // t was valid until the close above. From then on each call that takes a transfer refuses it, a
  // second close included.
  EXPECT_FALSE(funcs_->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(funcs_->lpCloseTransfer(t));
  EXPECT_FALSE(funcs_->lpIsTransferComplete(t));
  EXPECT_FALSE(funcs_->lpAbortTransfer(t, 0));
  EXPECT_FALSE(funcs_->lpCloseTransfer(reinterpret_cast<USB_TRANSFER>(const_cast<void*>(foreign))));
  EXPECT_FALSE(funcs_->lpClosePipe(reinterpret_cast<USB_PIPE>(const_cast<void*>(foreign))));
  // Handles of one kind are not taken for another.
  EXPECT_FALSE(funcs_->lpClosePipe(reinterpret_cast<USB_PIPE>(device_)));
  // Both handles in this pair of checks are live; only their kind is wrong.
  EXPECT_EQ(funcs_->lpGetDeviceInfo(reinterpret_cast<USB_HANDLE>(in_)), nullptr);

  // The device is still attached, so the closed pipe reports an invalid handle and not a missing
  // device. The order matters: after the removal below, the two could not be told apart this way.
  ASSERT_TRUE(funcs_->lpClosePipe(out_));
  SetLastError(0);
  EXPECT_EQ(funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, sizeof(buf), buf, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(funcs_->lpClosePipe(out_));

  UnplugAndWait(id_);
  SetLastError(0);
  // The removal ends the device handle itself, hence ERROR_INVALID_HANDLE, while a pipe still open
  // reports ERROR_DEVICE_NOT_CONNECTED below.
  EXPECT_EQ(funcs_->lpGetDeviceInfo(device_), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(funcs_->lpOpenPipe(device_, nullptr), nullptr);
  // A pipe the client still holds reports the device as gone, and can still be released.
  SetLastError(0);
  EXPECT_EQ(funcs_->lpIssueBulkTransfer(in_, nullptr, nullptr, USB_IN_TRANSFER, sizeof(buf), buf, 0),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  // The client still has to close its pipe after the removal, and that works exactly once.
  EXPECT_TRUE(funcs_->lpClosePipe(in_));
  EXPECT_FALSE(funcs_->lpClosePipe(in_));
  // 0x40 is a vendor request from host to device. Its length is 0, so it needs no buffer, and the
  // stale device handle is what makes the call fail.
  USB_DEVICE_REQUEST setup{0x40, 1, 0, 0, 0};
  EXPECT_EQ(funcs_->lpIssueVendorTransfer(device_, nullptr, nullptr, 0, &setup, nullptr, 0), nullptr);
  EXPECT_FALSE(funcs_->lpRegisterNotificationRoutine(device_, nullptr, nullptr));
}

}  // namespace
}  // namespace usbdtest
