// Activation: the active key and its values, numbering and naming, the driver module and its
// COM_Init, and what a failed activation leaves behind (nothing).
#include <cstring>
#include <thread>

#include "devmgr_fixture.h"

namespace devmgrtest {
namespace {

class ActivationTest : public DevMgrTest {};

TEST_F(ActivationTest, TheActiveKeyHoldsKeyNameAndAPointerSizedClientInfoBeforeInitRuns) {
  const DWORD_PTR client = static_cast<DWORD_PTR>(0x1122334455667788ull);
  HANDLE dev = Activate(client);
  ASSERT_NE(dev, nullptr) << GetLastError();

  // COM_Init ran before ActivateDevice returned, on this thread, with the active key's path,
  // and found every value there already.
  std::vector<streamfixture::Call> init = streamfixture::CallsOf(Entry::kInit);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].active_key, u"Drivers\\Active\\01");
  EXPECT_EQ(init[0].thread_id, GetCurrentThreadId());
  EXPECT_TRUE(init[0].client_info_read);
  EXPECT_EQ(init[0].client_info_type, static_cast<DWORD>(sizeof(DWORD_PTR) == 8 ? REG_QWORD : REG_DWORD));
  EXPECT_EQ(init[0].client_info, client);
  EXPECT_EQ(init[0].name, u"COM1:");

  const std::u16string active = u"Drivers\\Active\\01";
  EXPECT_EQ(ReadSz(active, u"Key"), kDeviceKey);
  EXPECT_EQ(ReadSz(active, u"Name"), u"COM1:");
  Value info = ReadValue(active, u"ClientInfo");
  ASSERT_EQ(info.rc, ERROR_SUCCESS);
  EXPECT_EQ(info.type, static_cast<DWORD>(REG_QWORD));
  ASSERT_EQ(info.data.size(), sizeof(DWORD_PTR));
  DWORD_PTR stored = 0;
  std::memcpy(&stored, info.data.data(), sizeof stored);
  EXPECT_EQ(stored, client);

  host::devmgr::Device d = Find(u"COM1:");
  EXPECT_EQ(d.handle, dev);
  EXPECT_EQ(d.context, init[0].context);
  EXPECT_EQ(d.client_info, client);
  EXPECT_EQ(host::GetCounters().active_devices, baseline_.active_devices + 1);

  ASSERT_TRUE(DeactivateDevice(dev));
  std::vector<streamfixture::Call> deinit = streamfixture::CallsOf(Entry::kDeinit);
  ASSERT_EQ(deinit.size(), 1u);
  EXPECT_EQ(deinit[0].context, init[0].context);
  EXPECT_FALSE(KeyExists(active));
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 0);
  EXPECT_TRUE(host::devmgr::Devices().empty());
}

// The registry saves the value as a 64-bit platform writes it, and reads it back as one.
TEST_F(ActivationTest, ClientInfoTravelsThroughARegFileAsAQword) {
  HANDLE dev = Activate(static_cast<DWORD_PTR>(0x0102030405060708ull));
  ASSERT_NE(dev, nullptr);
  const std::string text = host::ExportRegText(u"Drivers\\Active");
  EXPECT_NE(text.find("\"ClientInfo\"=hex(b):08,07,06,05,04,03,02,01"), std::string::npos) << text;
  ASSERT_TRUE(DeactivateDevice(dev));

  ASSERT_TRUE(host::ImportRegText(text));
  Value info = ReadValue(u"Drivers\\Active\\01", u"ClientInfo");
  EXPECT_EQ(info.type, static_cast<DWORD>(REG_QWORD));
  EXPECT_EQ(info.data, (std::vector<BYTE>{8, 7, 6, 5, 4, 3, 2, 1}));
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01");
}

// Twelve activations: indexes 1 to 9, then 0, then 10 and 11 without a legacy name; active
// keys 01 to 09, then 10 to 12. A freed index and a freed number are the next ones taken.
TEST_F(ActivationTest, NamesGoOneToNineThenZeroThenNoneAndFreedOnesAreTakenAgain) {
  struct Expected {
    const char16_t* active_key;
    const char16_t* legacy;
    const char16_t* device;
  };
  const Expected expected[] = {
      {u"Drivers\\Active\\01", u"COM1:", u"$device\\COM1"},
      {u"Drivers\\Active\\02", u"COM2:", u"$device\\COM2"},
      {u"Drivers\\Active\\03", u"COM3:", u"$device\\COM3"},
      {u"Drivers\\Active\\04", u"COM4:", u"$device\\COM4"},
      {u"Drivers\\Active\\05", u"COM5:", u"$device\\COM5"},
      {u"Drivers\\Active\\06", u"COM6:", u"$device\\COM6"},
      {u"Drivers\\Active\\07", u"COM7:", u"$device\\COM7"},
      {u"Drivers\\Active\\08", u"COM8:", u"$device\\COM8"},
      {u"Drivers\\Active\\09", u"COM9:", u"$device\\COM9"},
      {u"Drivers\\Active\\10", u"COM0:", u"$device\\COM0"},
      {u"Drivers\\Active\\11", u"", u"$device\\COM10"},
      {u"Drivers\\Active\\12", u"", u"$device\\COM11"},
  };
  std::vector<HANDLE> devs;
  for (const Expected& e : expected) {
    HANDLE dev = Activate();
    ASSERT_NE(dev, nullptr);
    devs.push_back(dev);
    host::devmgr::Device d = host::devmgr::Devices().back();
    EXPECT_EQ(d.handle, dev);
    EXPECT_EQ(d.active_key, e.active_key);
    EXPECT_EQ(d.legacy_name, e.legacy);
    EXPECT_EQ(d.device_name, e.device);
    EXPECT_EQ(ReadSz(e.active_key, u"Name"), e.legacy);
    EXPECT_EQ(ReadValue(e.active_key, u"Name").rc, *e.legacy ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(streamfixture::CallsOf(Entry::kInit).back().active_key, e.active_key);
  }
  EXPECT_EQ(ActiveKeys().size(), 12u);

  // COM4: (number 04) and COM0: (number 10) go; the next two get them back, in that order.
  ASSERT_TRUE(DeactivateDevice(devs[3]));
  ASSERT_TRUE(DeactivateDevice(devs[9]));
  devs[3] = Activate();
  devs[9] = Activate();
  ASSERT_NE(devs[3], nullptr);
  ASSERT_NE(devs[9], nullptr);
  EXPECT_EQ(ReadSz(u"Drivers\\Active\\04", u"Name"), u"COM4:");
  EXPECT_EQ(ReadSz(u"Drivers\\Active\\10", u"Name"), u"COM0:");
  // With every legacy name in use again, the next one has none.
  HANDLE extra = Activate();
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(host::devmgr::Devices().back().device_name, u"$device\\COM12");
  EXPECT_EQ(host::devmgr::Devices().back().active_key, u"Drivers\\Active\\13");
  devs.push_back(extra);

  for (HANDLE dev : devs) EXPECT_TRUE(DeactivateDevice(dev));
  EXPECT_TRUE(ActiveKeys().empty());
}

TEST_F(ActivationTest, AnIndexInTheDeviceKeyFixesTheName) {
  WriteDeviceKey(u"Drivers\\Test\\Seven", {.has_index = true, .index = 7});
  WriteDeviceKey(u"Drivers\\Test\\Twelve", {.has_index = true, .index = 12});
  WriteDeviceKey(u"Drivers\\Test\\Other", {.prefix = u"LYN", .has_index = true, .index = 7});
  HANDLE seven = Activate(1, u"Drivers\\Test\\Seven");
  HANDLE twelve = Activate(2, u"Drivers\\Test\\Twelve");
  HANDLE other = Activate(3, u"Drivers\\Test\\Other");  // the same index under another prefix
  ASSERT_NE(seven, nullptr);
  ASSERT_NE(twelve, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Find(u"COM7:").handle, seven);
  EXPECT_EQ(Find(u"$device\\COM12").handle, twelve);
  EXPECT_EQ(Find(u"$device\\COM12").legacy_name, u"");
  EXPECT_EQ(Find(u"LYN7:").handle, other);
  EXPECT_EQ(ReadSz(u"Drivers\\Active\\03", u"Name"), u"LYN7:");

  // The free indexes go around the taken one.
  std::vector<HANDLE> more;
  for (int i = 0; i < 7; ++i) more.push_back(Activate());
  std::vector<std::u16string> names;
  for (const auto& d : host::devmgr::Devices()) names.push_back(d.legacy_name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"COM7:", u"", u"LYN7:", u"COM1:", u"COM2:", u"COM3:",
                                                u"COM4:", u"COM5:", u"COM6:", u"COM8:"}));

  // A fixed index already in use refuses the activation and leaves nothing of it.
  const size_t inits = streamfixture::CallsOf(Entry::kInit).size();
  SetLastError(0);
  EXPECT_EQ(Activate(4, u"Drivers\\Test\\Seven"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kInit).size(), inits);
  EXPECT_EQ(ActiveKeys().size(), 10u);

  for (HANDLE dev : more) EXPECT_TRUE(DeactivateDevice(dev));
  EXPECT_TRUE(DeactivateDevice(seven));
  EXPECT_TRUE(DeactivateDevice(twelve));
  EXPECT_TRUE(DeactivateDevice(other));
}

TEST_F(ActivationTest, WithheldLegacyNamesLeaveOnlyTheDeviceName) {
  host::devmgr::WithholdLegacyNames(true);
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  host::devmgr::WithholdLegacyNames(false);

  EXPECT_EQ(ReadValue(u"Drivers\\Active\\01", u"Name").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(streamfixture::CallsOf(Entry::kInit)[0].name, u"");
  host::devmgr::Device d = Find(u"$device\\COM1");
  EXPECT_EQ(d.legacy_name, u"");
  EXPECT_FALSE(host::devmgr::FindDevice(u"COM1:", &d));
  EXPECT_EQ(Open(u"COM1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE port = Open(u"$device/COM1");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(port));

  // Names are given at activation: the next device has one again.
  HANDLE next = Activate();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(ReadSz(u"Drivers\\Active\\02", u"Name"), u"COM2:");
  EXPECT_TRUE(DeactivateDevice(next));
  EXPECT_TRUE(DeactivateDevice(dev));
}

// A tool waits for a port that another thread's activation brings, under every name form; a
// port that never comes ends the wait at its bound.
TEST_F(ActivationTest, WaitForPortSeesTheActivationAndGivesUpAtItsBound) {
  EXPECT_FALSE(host::devmgr::WaitForPort(u"COM1:", 50));
  std::thread activator([] { EXPECT_NE(Activate(), nullptr); });
  EXPECT_TRUE(host::devmgr::WaitForPort(u"com1:", kWait));
  activator.join();
  EXPECT_TRUE(host::devmgr::WaitForPort(u"$device/COM1", 0));
  EXPECT_TRUE(host::devmgr::WaitForPort(u"$device\\COM1", 0));
  EXPECT_FALSE(host::devmgr::WaitForPort(u"COM2:", 50));
  EXPECT_TRUE(DeactivateDevice(host::devmgr::Devices().at(0).handle));
}

// A module the caller holds already gets one more reference, and keeps its own after the
// device is gone.
TEST_F(ActivationTest, TheDriverModuleIsReferencedOncePerDevice) {
  HMODULE own = LoadLibraryW(streamfixture::kModuleFile);
  ASSERT_NE(own, nullptr);
  HANDLE a = Activate();
  HANDLE b = Activate();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 3);
  EXPECT_TRUE(DeactivateDevice(a));
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 2);
  EXPECT_TRUE(DeactivateDevice(b));
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 1);
  EXPECT_TRUE(FreeLibrary(own));
}

TEST_F(ActivationTest, DeactivateRefusesAHandleThatIsNotAnActiveDevice) {
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
    SetLastError(0);
    EXPECT_FALSE(DeactivateDevice(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_TRUE(DeactivateDevice(dev));
  SetLastError(0);
  EXPECT_FALSE(DeactivateDevice(dev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(streamfixture::CallsOf(Entry::kDeinit).size(), 1u);
  CloseHandle(event);
}

struct Refusal {
  const char* name;
  DeviceKeyValues key;
  bool write_key;
  bool refuse_init;
  DWORD init_error;
  DWORD expected_error;
  size_t inits;  // COM_Init calls expected
};

class RefusedActivationTest : public DevMgrTest, public ::testing::WithParamInterface<Refusal> {};

// Whatever refuses the activation, no active key, module reference, device or number stays
// behind: the next activation is the first one again.
TEST_P(RefusedActivationTest, LeavesNothingBehind) {
  const Refusal& r = GetParam();
  const std::u16string key = u"Drivers\\Test\\Refused";
  if (r.write_key) WriteDeviceKey(key, r.key);
  if (r.refuse_init) {
    streamfixture::Config c;
    streamfixture::Fail(&c, Entry::kInit, r.init_error);
    streamfixture::Configure(c);
  }
  SetLastError(0);
  EXPECT_EQ(Activate(7, key), nullptr);
  EXPECT_EQ(GetLastError(), r.expected_error);
  EXPECT_EQ(streamfixture::CallsOf(Entry::kInit).size(), r.inits);
  EXPECT_TRUE(ActiveKeys().empty());
  EXPECT_EQ(host::ModuleRefCount(streamfixture::kModuleFile), 0);
  EXPECT_TRUE(host::devmgr::Devices().empty());
  EXPECT_EQ(host::GetCounters(), baseline_) << host::ToString(host::GetCounters());

  streamfixture::Configure({});
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(Find(u"COM1:").active_key, u"Drivers\\Active\\01");
  EXPECT_TRUE(DeactivateDevice(dev));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedActivationTest,
    ::testing::Values(
        Refusal{"InitReturnsZero", {}, true, true, 0, ERROR_DLL_INIT_FAILED, 1},
        Refusal{"InitReturnsZeroWithItsError",
                {},
                true,
                true,
                ERROR_NOT_ENOUGH_MEMORY,
                ERROR_NOT_ENOUGH_MEMORY,
                1},
        Refusal{"ModuleMissing", {.dll = u"libno_such_driver.so"}, true, false, 0, ERROR_MOD_NOT_FOUND, 0},
        Refusal{"EntryPointsMissing", {.prefix = u"XYZ"}, true, false, 0, ERROR_PROC_NOT_FOUND, 0},
        Refusal{"NoDeviceKey", {}, false, false, 0, ERROR_FILE_NOT_FOUND, 0},
        Refusal{"NoDll", {.dll = u""}, true, false, 0, ERROR_INVALID_PARAMETER, 0},
        Refusal{"NoPrefix", {.prefix = u""}, true, false, 0, ERROR_INVALID_PARAMETER, 0},
        Refusal{"PrefixNotThreeLetters", {.prefix = u"CO"}, true, false, 0, ERROR_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ActivationTest, AnUnreadableOrEmptyKeyPathIsRefused) {
  SetLastError(0);
  EXPECT_EQ(ActivateDevice(nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(ActivateDevice(u"", 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(streamfixture::Calls().empty());
}

// An active key left in the registry by an earlier run's saved image belongs to no device and
// is replaced whole.
TEST_F(ActivationTest, AStaleActiveKeyIsReplaced) {
  ASSERT_TRUE(
      host::ImportRegText("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Drivers\\Active\\01]\n\"Key\"="
                          "\"Drivers\\\\Gone\"\n\"COMNum\"=dword:0000000b\n"));
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(ReadSz(u"Drivers\\Active\\01", u"Key"), kDeviceKey);
  EXPECT_EQ(ReadValue(u"Drivers\\Active\\01", u"COMNum").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(DeactivateDevice(dev));
}

}  // namespace
}  // namespace devmgrtest
