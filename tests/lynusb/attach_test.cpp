// Installation, attach (boot mode, operating mode, unknown products, failures) and removal.
#include <numeric>
#include <string_view>

#include "harness.h"
#include "registry.h"

namespace lyntest {
namespace {

using host::usb::Phase;

// The key exists while the client ID is registered, so the tests look for it to see whether an
// unregistration took effect.
constexpr WCHAR kClientIdKey[] = u"Drivers\\USB\\ClientDrivers\\LYN_USB";

class AttachTest : public LynusbTest {};

// The test body installs nothing itself: the messages and values it checks come from the fixture's
// installation, which has already run.
TEST_F(AttachTest, InstallRegistersTheClientAndWritesLoadClients) {
  // The traces print the first character of the file name in hex, so a name starting with "l"
  // gives "6c".
  const std::u16string first = Hex(kLynusbFile[0]);
  ExpectInOrder({u"=>USBInstallDriver:" + first + u"\n", u"<=USBInstallDriver:" + first + u" ok\n"});
  WCHAR dll[64] = {};
  WCHAR prefix[16] = {};
  // Despite its name, SetKeyValues reads here: both buffers start zeroed and are compared
  // afterwards. No count is passed, so the row with the null name ends the list.
  KeyValue values[] = {{lynex::kValueDll, REG_SZ, sizeof(dll), dll},
                       {lynex::kValuePrefix, REG_SZ, sizeof(prefix), prefix},
                       {nullptr, 0, 0, nullptr}};
  ASSERT_TRUE(SetKeyValues(lynex::kLoadClientsKey, values, FALSE, FALSE));
  EXPECT_EQ(std::u16string(dll), kLynusbFile);
  EXPECT_EQ(std::u16string(prefix), u"COM");

  EXPECT_TRUE(host::usb::UninstallClientDriver(kLynusbFile));
  EXPECT_FALSE(KeyExists(kClientIdKey));
  // Both unregistrations fail the second time.
  EXPECT_FALSE(host::usb::UninstallClientDriver(kLynusbFile));
}

// The uninstallation attempts both unregistrations: one failing does not skip the other.
TEST_F(AttachTest, UninstallAttemptsBothUnregistrations) {
  // Each half removes one registration by hand, then expects the uninstallation to return FALSE
  // and still to have removed the other one.
  const USB_DRIVER_SETTINGS& settings = lynex::kDriverSettings;
  // The settings are already gone: the client ID is still unregistered.
  ASSERT_TRUE(UnRegisterClientSettings(lynex::kClientDriverId, nullptr, &settings));
  // Removing the settings leaves the client ID key in place, so its absence after the next call is
  // the uninstallation's work.
  ASSERT_TRUE(KeyExists(kClientIdKey));
  EXPECT_FALSE(host::usb::UninstallClientDriver(kLynusbFile));
  EXPECT_FALSE(KeyExists(kClientIdKey));
  // The client ID is already gone: the settings are still unregistered.
  ASSERT_TRUE(host::usb::InstallClientDriver(kLynusbFile));
  ASSERT_TRUE(UnRegisterClientDriverID(lynex::kClientDriverId));
  EXPECT_FALSE(host::usb::UninstallClientDriver(kLynusbFile));
  // The refusal is the evidence here: it means the uninstallation above had already removed the
  // settings.
  EXPECT_FALSE(UnRegisterClientSettings(lynex::kClientDriverId, nullptr, &settings));  // nothing left
}

TEST_F(AttachTest, OperatingModeBindsThePortAndStartsBothThreads) {
  sim::Adapter adapter(lynex::kLynex760);
  // Taken before the plug, so the interval measured below covers the whole attach.
  const ULONGLONG plugged = host::Now();
  ASSERT_TRUE(adapter.Plug(sim::Mode::kOperating));
  ASSERT_TRUE(adapter.WaitOperating(20000));

  ExpectInOrder({u"=>USBDeviceAttach:0\n", u"Endpointnum:3\n", u"BULK IN Piple \n", u"INTR Piple \n",
                 u"L760 \n", u"Driver name:liblynusb_com_fixture.so ...liblynusb_com_fixture.so\n",
                 u"<=USBDeviceAttach:1\n"});
  EXPECT_FALSE(Has(u"SetUsbInterface failed!\n"));
  auto attaches = comfixture::Attaches();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].port, 0u);
  EXPECT_EQ(attaches[0].product, 0x0760u);
  EXPECT_NE(attaches[0].handle, 0u);
  // One second passes in identification before the serial driver is loaded.
  EXPECT_GE(attaches[0].at_ms - plugged, 1000u);
  EXPECT_LT(attaches[0].at_ms - plugged, 4000u);
  // This is the driver's own record, as handed to the serial driver. It is read only while the
  // adapter is plugged in; after the removal the test compares copied handles instead.
  UsbFps* device = attaches[0].device;
  EXPECT_EQ(device->Signature, kUsbFpsSignature);
  EXPECT_EQ(device->PortCount, 1);
  EXPECT_EQ(device->ProductId, 0x0760);
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads + 2);  // reader and status thread
  EXPECT_EQ(GetThreadPriority(device->ReaderThread), THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(GetThreadPriority(device->StatusThread), THREAD_PRIORITY_NORMAL);

  // Searching from this index keeps messages printed before the removal from satisfying the
  // checks.
  const size_t before = host::DebugMessages().size();
  adapter.Unplug();
  ASSERT_TRUE(adapter.WaitGone(20000));
  EXPECT_GE(Find(u">DeviceNotify\n", before), 0);
  EXPECT_GE(Find(u"<=DeviceNotify\n", before), 0);
  EXPECT_FALSE(Has(u"Deteched Error 1 \n"));
  auto detaches = comfixture::Detaches();
  ASSERT_EQ(detaches.size(), 1u);
  // The detach must be given the very handle that the serial driver's attach returned.
  EXPECT_EQ(detaches[0].handle, attaches[0].handle);
}

struct BootCase {
  WORD product;
  const char16_t* text;
};
constexpr BootCase kBootCases[] = {
    {lynex::kLynex720, u"L720 \n"},
    {lynex::kLynex740, u"L740 \n"},
    {lynex::kLynex760, u"L760 \n"},
    {lynex::kLynex760I, u"L761 \n"},
};
// One case for every model of the table, with the text the table gives the driver to print.
constexpr bool EveryModelHasItsBootCase() {
  if (std::size(kBootCases) != lynex::kModelCount) return false;
  for (const lynex::Model& m : lynex::kModels) {
    bool found = false;
    for (const BootCase& c : kBootCases)
      found = found || (c.product == m.ProductId && std::u16string_view(c.text) == m.DebugText);
    if (!found) return false;
  }
  return true;
}
static_assert(EveryModelHasItsBootCase(), "a boot case for every model of lynex::kModels");
class BootModeTest : public LynusbTest, public ::testing::WithParamInterface<BootCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, BootModeTest, ::testing::ValuesIn(kBootCases), RowName());

// A boot-mode adapter gets its own image, then request 12 one second after the last chunk; no
// serial driver, no thread. The adapter then arrives again in operating mode and is bound.
TEST_P(BootModeTest, DownloadsTheModelsImageThenStartsIt) {
  const BootCase c = GetParam();
  sim::AdapterOptions options;
  options.restart_delay_ms = 300;
  sim::Adapter adapter(c.product, options);
  ASSERT_TRUE(adapter.Plug(sim::Mode::kBoot));
  const host::usb::DeviceId boot = adapter.Device();
  ASSERT_TRUE(adapter.WaitAttached(sim::Mode::kBoot, 20000));
  EXPECT_TRUE(comfixture::Attaches().empty());
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads);
  ExpectInOrder({u"=>USBDeviceAttach:0\n", u"Endpointnum:1\n", c.text, u"firmwave bufer size =16287 \n",
                 u"SetUsbInterface failed!\n", u"<=USBDeviceAttach:1\n"});
  EXPECT_FALSE(Has(u"Download firmwave Bulk Error \n"));
  int firstDriverName = -1;
  for (size_t i = 0; i < host::DebugMessages().size(); ++i) {
    if (host::DebugMessages()[i].rfind(u"Driver name:", 0) == 0) {
      firstDriverName = static_cast<int>(i);
      break;
    }
  }
  EXPECT_TRUE(firstDriverName < 0 || firstDriverName > Find(u"<=USBDeviceAttach:1\n"));

  ASSERT_TRUE(adapter.WaitDownloads(1, 20000));
  EXPECT_EQ(adapter.Downloads()[0].result, sim::DownloadResult::kAccepted);
  auto trace = host::usb::Trace(boot);
  std::vector<BYTE> sent;
  std::vector<DWORD> chunks;
  ULONGLONG lastChunkDone = 0;
  const host::usb::TraceEntry* start = nullptr;
  for (const auto& e : trace) {
    if (e.kind == host::usb::Kind::kBulk && !e.in) {
      chunks.push_back(e.requested);
      sent.insert(sent.end(), e.data.begin(), e.data.end());
      lastChunkDone = e.completed_ms;
    } else if (e.kind == host::usb::Kind::kControl && e.setup.bRequest == kCmdStartFirmware) {
      start = &e;
    }
  }
  ASSERT_EQ(chunks.size(), 255u);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_EQ(chunks[i], 64u) << i;
  EXPECT_EQ(chunks.back(), 31u);
  ASSERT_EQ(sent.size(), kDownloadSize);
  EXPECT_EQ(sent[0], 0x9C);
  EXPECT_EQ(sent[1], 0x3F);
  EXPECT_EQ(sent[2], static_cast<BYTE>(std::accumulate(sent.begin() + 3, sent.end(), 0u)));
  auto image = sim::ModelImage(c.product);
  ASSERT_EQ(image.size(), kFirmwareImageSize);
  EXPECT_TRUE(std::equal(image.begin() + 3, image.end(), sent.begin() + 3));
  EXPECT_TRUE(std::all_of(sent.begin() + kFirmwareImageSize, sent.end(), [](BYTE b) { return b == 0xFF; }));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->setup.bmRequestType, 0x40);
  EXPECT_EQ(start->setup.wValue, 0);
  EXPECT_EQ(start->setup.wIndex, 0);
  EXPECT_EQ(start->setup.wLength, 0);
  EXPECT_GE(start->issued_ms - lastChunkDone, 1000u);
  EXPECT_LT(start->issued_ms - lastChunkDone, 3000u);

  // Restarted by request 12: the adapter comes back in operating mode and is bound.
  ASSERT_TRUE(adapter.WaitOperating(20000));
  ASSERT_TRUE(comfixture::WaitAttaches(1, 20000));
  EXPECT_EQ(comfixture::Attaches()[0].product, c.product);
}

// An unlisted product ends the attach early but does not make it refuse the device. The removal
// notification therefore still runs and finishes, although no port or thread exists.
TEST_F(AttachTest, UnknownProductIsAcceptedButNeverBound) {
  auto raw = std::make_shared<RawDevice>();
  host::usb::DeviceId id = PlugRaw(raw, AdapterSpec(0x0799));
  EXPECT_EQ(host::usb::GetPhase(id), Phase::kAttached);
  ExpectInOrder({u"Unkown Device \n", u"SetUsbInterface failed!\n", u"<=USBDeviceAttach:1\n"});
  EXPECT_TRUE(comfixture::Attaches().empty());
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads);
  UnplugAndWait(id);
  EXPECT_TRUE(Has(u"<=DeviceNotify\n"));
}

struct InterfaceCase {
  WORD product;
  bool present;
  DWORD value;
  BYTE mode;
};
constexpr InterfaceCase kInterfaceCases[] = {
    {lynex::kLynex760, true, 0, 0},  {lynex::kLynex760, true, 1, 1}, {lynex::kLynex760, true, 2, 2},
    {lynex::kLynex760, true, 3, 2},  {lynex::kLynex760, true, 7, 0}, {lynex::kLynex760I, true, 1, 1},
    {lynex::kLynex740, true, 3, 2},  {lynex::kLynex720, true, 1, 0}, {lynex::kLynex720, true, 2, 0},
    {lynex::kLynex760, false, 0, 0},
};
class InterfaceModeTest : public LynusbTest, public ::testing::WithParamInterface<InterfaceCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, InterfaceModeTest, ::testing::ValuesIn(kInterfaceCases), RowName());

// The port's interface mode at attach, and again from the key given to ComOpen.
TEST_P(InterfaceModeTest, MapsTheRegistryValue) {
  const InterfaceCase c = GetParam();
  SetInterface(c.present ? &c.value : nullptr);
  auto raw = std::make_shared<RawDevice>();
  host::usb::DeviceId id = PlugRaw(raw, AdapterSpec(c.product));
  UsbFps* device = Bound();
  ASSERT_NE(device, nullptr);
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  EXPECT_EQ(SetDBC(device, &dcb, 0), c.mode);
  EXPECT_EQ(Count(u"Get KeyValues failed!\n"), c.present ? 0u : 1u);

  ComOpen(device, 0, lynex::kDeviceKey);
  EXPECT_EQ(SetDBC(device, &dcb, 0), c.mode);
  EXPECT_EQ(Count(u"Get KeyValues failed!\n"), c.present ? 0u : 2u);
  ComClose(device, 0);
  UnplugAndWait(id);
}

// A serial driver that refuses the port does not stop the attach: both threads run as usual. The
// difference shows at removal, where the detach error is printed exactly once.
TEST_F(AttachTest, RefusedPortStillStartsTheThreadsAndReportsTheDetach) {
  comfixture::Config config;
  config.refuse = true;
  // Must precede the plug, because the attach calls into the serial driver.
  comfixture::Configure(config);
  sim::Adapter adapter(lynex::kLynex740);
  ASSERT_TRUE(adapter.Plug(sim::Mode::kOperating));
  ASSERT_TRUE(adapter.WaitOperating(20000));
  ASSERT_EQ(comfixture::Attaches().size(), 1u);
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads + 2);
  adapter.Unplug();
  ASSERT_TRUE(adapter.WaitGone(20000));
  EXPECT_EQ(Count(u"Deteched Error 1 \n"), 1u);
}

// An endpoint that is missing leaves its thread nothing to do: it ends instead of spinning on
// refused transfers.
TEST_F(AttachTest, ThreadWithoutItsPipeEnds) {
  // With bulkIn true the adapter has the bulk IN endpoint and lacks the interrupt one; with false
  // it is the reverse. Each round thus leaves one thread without a pipe.
  for (bool bulkIn : {false, true}) {
    auto raw = std::make_shared<RawDevice>();
    host::usb::DeviceId id = PlugRaw(raw, AdapterSpec(lynex::kLynex760, false, bulkIn, !bulkIn));
    ASSERT_NE(Bound(), nullptr);
    EXPECT_TRUE(WaitCondition([&] { return host::GetCounters().threads == baseline_.threads + 1; }, 5000));
    // The one that has its pipe is really reading.
    EXPECT_TRUE(raw->WaitReadWaiting(bulkIn ? sim::kBulkInEndpoint : sim::kInterruptInEndpoint, 0, 5000));
    UnplugAndWait(id);
    // The surviving thread must be gone before the next round, whose count of baseline plus one
    // would otherwise be wrong.
    EXPECT_TRUE(WaitCondition([&] { return host::GetCounters().threads == baseline_.threads; }, 5000));
  }
}

TEST_F(AttachTest, RecordThatCannotBeAllocatedStillAcceptsTheDevice) {
  auto raw = std::make_shared<RawDevice>();
  // Armed just before the plug so that the failure meets the attach's allocation of its record,
  // and disarmed afterwards so that nothing left over reaches later code.
  host::FailNextAllocations(1);
  host::usb::DeviceId id = PlugRaw(raw, AdapterSpec(lynex::kLynex760));
  host::FailNextAllocations(0);
  EXPECT_TRUE(Has(u"LocalAlloc error:8\n"));
  EXPECT_TRUE(Has(u"<=USBDeviceAttach:1\n"));
  EXPECT_TRUE(comfixture::Attaches().empty());
  const size_t before = host::DebugMessages().size();
  UnplugAndWait(id);
  // The notification has no record to act on.
  EXPECT_GE(Find(u">DeviceNotify\n", before), 0);
  // A negative index means not found: the notification is entered but returns before its closing
  // trace.
  EXPECT_LT(Find(u"<=DeviceNotify\n", before), 0);
}

// Several adapters are independent: removing one leaves the other working.
TEST_F(AttachTest, TwoAdaptersAreIndependent) {
  sim::Adapter first(lynex::kLynex760);
  sim::Adapter second(lynex::kLynex720);
  ASSERT_TRUE(first.Plug(sim::Mode::kOperating));
  ASSERT_TRUE(second.Plug(sim::Mode::kOperating));
  ASSERT_TRUE(first.WaitOperating(20000));
  ASSERT_TRUE(second.WaitOperating(20000));
  ASSERT_TRUE(comfixture::WaitAttaches(2, 20000));
  // The two attaches may be recorded in either order, so the record to keep is chosen by product
  // and not by position.
  UsbFps* keep = nullptr;
  for (const auto& a : comfixture::Attaches()) {
    if (a.product == lynex::kLynex720) keep = a.device;
  }
  ASSERT_NE(keep, nullptr);
  first.Unplug();
  ASSERT_TRUE(first.WaitGone(20000));
  // The request goes through the remaining record after the other adapter is gone. It must succeed
  // and also be counted once by the second adapter, which shows that it reached the right device.
  EXPECT_TRUE(LynUsb_Vender(keep, kCmdOpen, 0x89, 3, 0, nullptr));
  EXPECT_EQ(second.Port().opens, 1u);
}

}  // namespace
}  // namespace lyntest
