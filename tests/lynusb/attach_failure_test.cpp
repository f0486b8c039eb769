// Every way the installation and the attach can fail, each driven at the call that fails.
#include <dlfcn.h>

#include <atomic>

#include "harness.h"

// The bus driver's client-ID registration as the transport driver's installation reaches it.
// Defined in this program, it comes first in the dynamic linker's search, so liblynusb.so calls
// this one; it refuses when a test asks and hands every other call on to the platform's.
namespace {
std::atomic<bool> g_refuse_client_id{false};
}  // namespace

BOOL RegisterClientDriverID(LPCWSTR szUniqueDriverId) {
  if (g_refuse_client_id.exchange(false)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  using Proc = BOOL (*)(LPCWSTR);
  static const Proc platform = reinterpret_cast<Proc>(dlsym(RTLD_NEXT, "RegisterClientDriverID"));
  return platform(szUniqueDriverId);
}

namespace lyntest {
namespace {

using host::usb::Phase;

bool LoadClientsValuesExist() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, lynex::kLoadClientsKey, 0, 0, &key) != ERROR_SUCCESS) return false;
  WCHAR prefix[8] = {};
  DWORD size = sizeof(prefix);
  LONG rc =
      RegQueryValueExW(key, lynex::kValuePrefix, nullptr, nullptr, reinterpret_cast<BYTE*>(prefix), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && std::u16string(prefix) == lynex::kPortPrefix;
}

struct InstallCase {
  const char* name;
  const char16_t* file;  // given to USBInstallDriver
  bool refuse_id;        // the client ID registration fails
  Messages messages;
  const char16_t* absent;  // not printed
  bool values_written;     // "Dll" and "Prefix" under the LoadClients key
};
constexpr InstallCase kInstallCases[] = {
    {"ClientIdRefused",
     kLynusbFile,
     true,
     {u"=>USBInstallDriver:6c\n", u"RegisterClientDriverID Fail\n"},
     u"<=USBInstallDriver:6c fail\n",
     false},
    // The bus refuses settings without a library file; the values stay written.
    {"SettingsRefused",
     u"",
     false,
     {u"=>USBInstallDriver:0\n", u"<=USBInstallDriver:0 fail\n"},
     u"RegisterClientDriverID Fail\n",
     true},
};
class InstallFailureTest : public LynusbTest, public ::testing::WithParamInterface<InstallCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, InstallFailureTest, ::testing::ValuesIn(kInstallCases), RowName());

TEST_P(InstallFailureTest, ReturnsFalse) {
  const InstallCase& c = GetParam();
  ASSERT_TRUE(host::usb::UninstallClientDriver(kLynusbFile));  // the fixture's installation
  ASSERT_FALSE(LoadClientsValuesExist());
  host::ClearDebugMessages();
  // Called as the bus calls it: found by name in the loaded module.
  HMODULE module = LoadLibraryW(kLynusbFile);
  ASSERT_NE(module, nullptr);
  auto install = reinterpret_cast<LPUSB_INSTALL_DRIVER>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, u"USBInstallDriver")));
  g_refuse_client_id = c.refuse_id;
  const BOOL installed = install ? install(c.file) : TRUE;
  g_refuse_client_id = false;
  FreeLibrary(module);
  EXPECT_FALSE(installed);
  ExpectInOrder(c.messages);
  EXPECT_FALSE(Has(c.absent));
  EXPECT_EQ(LoadClientsValuesExist(), c.values_written);
}

struct AttachCase {
  const char* name;
  busshim::Break fault;    // the bus call of the attach that fails
  int fail_events;         // or: the first event creations of the attach that fail
  int fail_threads;        // or: the first thread creations
  Messages messages;       // printed, in this order
  const char16_t* absent;  // not printed
  bool accepted;           // the bus keeps the device
  size_t bound;            // ports handed to UsbComAttach
};
using busshim::Break;

constexpr AttachCase kAttachCases[] = {
    {"ControlEvent",
     Break::kNone,
     1,
     0,
     {u"=>USBDeviceAttach:0\n", u"CreateEvent error:14\n", u"<=USBDeviceAttach:1\n"},
     u"Endpointnum:3\n",
     true,
     0},
    {"DeviceInformation",
     Break::kDeviceInfo,
     0,
     0,
     {u"No Device Information available!\n", u"SetUsbInterface failed!\n", u"<=USBDeviceAttach:1\n"},
     u"Endpointnum:3\n",
     true,
     0},
    {"FindInterface",
     Break::kFindInterface,
     0,
     0,
     {u"=>USBDeviceAttach:0\n", u"SetUsbInterface failed!\n", u"<=USBDeviceAttach:1\n"},
     u"Endpointnum:3\n",
     true,
     0},
    // The walk ends at the pipe that does not open; the adapter is identified and bound.
    {"BulkOutPipe",
     Break::kOpenBulkOut,
     0,
     0,
     {u"BULK IN Piple \n", u"OpenPipe error:8\n", u"L760 \n", u"<=USBDeviceAttach:1\n"},
     u"INTR Piple \n",
     true,
     1},
    {"BulkOutEvent",
     Break::kBulkOutEvent,
     0,
     0,
     {u"BULK IN Piple \n", u"CreateEvent error:14\n", u"SetUsbInterface failed!\n", u"<=USBDeviceAttach:1\n"},
     u"L760 \n",
     true,
     0},
    // No message: the binding stops before the port reaches the serial driver.
    {"PortEvent",
     Break::kPortEvent,
     0,
     0,
     {u"L760 \n", u"Driver name:liblynusb_com_fixture.so ...liblynusb_com_fixture.so\n",
      u"<=USBDeviceAttach:1\n"},
     u"CreateEvent error:14\n",
     true,
     0},
    // Not accepted: what the attach bound is undone before it returns.
    {"Notification",
     Break::kNotification,
     0,
     0,
     {u"RegisterNotificationRoutine error:8\n", u"<=USBDeviceAttach:0\n"},
     u"<=USBDeviceAttach:1\n",
     false,
     1},
    {"ReaderThread", Break::kNone, 0, 1, {u"<=USBDeviceAttach:0\n"}, u"<=USBDeviceAttach:1\n", false, 1},
    {"BothThreads", Break::kNone, 0, 2, {u"<=USBDeviceAttach:0\n"}, u"<=USBDeviceAttach:1\n", false, 1},
};
class AttachFailureTest : public LynusbTest, public ::testing::WithParamInterface<AttachCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, AttachFailureTest, ::testing::ValuesIn(kAttachCases), RowName());

// Whatever fails, the adapter is either accepted (and released at its removal) or refused and
// undone at once; nothing of it is left behind either way.
TEST_P(AttachFailureTest, EndsAsTheTableSays) {
  const AttachCase& c = GetParam();
  busshim::Config shim;
  shim.fault = c.fault;
  UseBusShim(shim);
  auto raw = std::make_shared<RawDevice>();
  host::FailNextEventCreations(c.fail_events);
  host::FailNextThreadCreations(c.fail_threads);
  host::usb::DeviceId id = host::usb::Plug(raw, AdapterSpec(lynex::kLynex760));
  raw->SetId(id);
  plugged_.push_back(id);
  ASSERT_TRUE(host::usb::WaitPhase(id, c.accepted ? Phase::kAttached : Phase::kUnclaimed, 20000));
  host::FailNextEventCreations(0);
  if (c.fail_threads) {
    // Both creations were attempted: the injected failures are used up.
    HANDLE probe = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    EXPECT_NE(probe, nullptr) << "a thread creation of the attach was not attempted";
    if (probe) {
      WaitForSingleObject(probe, INFINITE);
      CloseHandle(probe);
    }
    host::FailNextThreadCreations(0);
  }
  EXPECT_EQ(host::usb::GetPhase(id), c.accepted ? Phase::kAttached : Phase::kUnclaimed);
  ExpectInOrder(c.messages);
  EXPECT_FALSE(Has(c.absent)) << host::Narrow(c.absent);
  EXPECT_EQ(comfixture::Attaches().size(), c.bound);
  if (c.accepted) {
    UnplugAndWait(id);
    EXPECT_EQ(Count(u"<=DeviceNotify\n"), 1u);
  } else {
    // Undone before the attach returned: while the bus still holds the device, nothing of the
    // driver's is left.
    EXPECT_TRUE(WaitCondition(
        [&] {
          const host::Counters now = host::GetCounters();
          return now.handles == baseline_.handles && now.threads == baseline_.threads &&
                 now.critical_sections == baseline_.critical_sections &&
                 now.allocations == baseline_.allocations && now.modules == baseline_.modules;
        },
        5000))
        << host::ToString(host::GetCounters());
    UnplugAndWait(id);
  }
  EXPECT_EQ(comfixture::Detaches().size(), c.bound);
  EXPECT_TRUE(WaitForBaseline(5000)) << host::ToString(host::GetCounters());
}

struct DriverNameCase {
  const char* name;
  const char16_t* dll;
  Messages messages;
};
constexpr DriverNameCase kDriverNameCases[] = {
    {"Absent",
     u"liblyncom_absent.so",
     {u"Driver name:liblyncom_absent.so ...liblyncom_absent.so\n", u"pUsbFps->ComDriver NULL\n",
      u"GetProcAddress failed!\n", u"<=USBDeviceAttach:1\n"}},
    // A module without the binding entry points.
    {"NoAttach",
     u"liblynusb.so",
     {u"Driver name:liblynusb.so ...liblynusb.so\n", u"GetProcAddress failed!\n", u"<=USBDeviceAttach:1\n"}},
    // A module that could bind a port but never detach it.
    {"NoDetach",
     u"liblynusb_com_attach_only.so",
     {u"Driver name:liblynusb_com_attach_only.so ...liblynusb_com_attach_only.so\n",
      u"GetProcAddress ComDetach failed!\n", u"<=USBDeviceAttach:1\n"}},
    // 32 characters do not fit the 64-byte buffer: the read fails and the name is empty.
    {"TooLong",
     u"liblynusb_com_fixture_long_xx.so",
     {u"SetKeyValues failed!\n", u"Driver name: ...\n", u"pUsbFps->ComDriver NULL\n",
      u"GetProcAddress failed!\n"}},
};
class SerialDriverMissingTest : public LynusbTest, public ::testing::WithParamInterface<DriverNameCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, SerialDriverMissingTest, ::testing::ValuesIn(kDriverNameCases), RowName());

// Without a serial driver to bind, the adapter is accepted; its threads have no port record to
// serve and end at once.
TEST_P(SerialDriverMissingTest, AcceptsTheAdapterAndBindsNothing) {
  SetDll(GetParam().dll);
  sim::Adapter adapter(lynex::kLynex760);
  ASSERT_TRUE(adapter.Plug(sim::Mode::kOperating));
  ASSERT_TRUE(adapter.WaitOperating(20000));
  ExpectInOrder(GetParam().messages);
  EXPECT_TRUE(comfixture::Attaches().empty());
  EXPECT_TRUE(WaitCondition([&] { return host::GetCounters().threads == baseline_.threads; }, 5000));
  adapter.Unplug();
  ASSERT_TRUE(adapter.WaitGone(20000));
}

}  // namespace
}  // namespace lyntest
