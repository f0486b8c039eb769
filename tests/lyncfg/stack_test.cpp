// The utility through the whole stack: simulated adapters plugged on the bus, the transport
// driver and the serial driver loaded by it, the device manager and the registry. What a save
// changes on the running port (the next port configuration on the wire) and at the port's next
// activation (the record it is initialised from).
#include "host/usb.h"
#include "lyncfg_fixture.h"
#include "sim/adapter.h"

namespace lyncfgtest {
namespace {

class StackTest : public UtilityTest {
 protected:
  void SetUp() override {
    UtilityTest::SetUp();
    if (HasFatalFailure()) return;
    // The serial driver of the platform image, not the fixture.
    WriteSz(lynex::kDeviceKey, u"Dll", u"liblyncom.so");
    ASSERT_TRUE(host::usb::InstallClientDriver(u"liblynusb.so"));
    baseline_ = host::GetCounters();
  }
  void TearDown() override {
    EndUtility();
    for (auto& a : adapters_) a->Unplug();
    for (auto& a : adapters_) EXPECT_TRUE(a->WaitGone(kWait)) << "an adapter's removal did not finish";
    adapters_.clear();
    UtilityTest::TearDown();
  }

  // Plugs an adapter in operating mode and waits until its port is active as `name`.
  sim::Adapter* Plug(WORD product, const std::u16string& name) {
    adapters_.push_back(std::make_unique<sim::Adapter>(product));
    sim::Adapter* a = adapters_.back().get();
    a->Connect(std::make_shared<sim::Loopback>());
    EXPECT_TRUE(a->Plug(sim::Mode::kOperating));
    EXPECT_TRUE(host::devmgr::WaitForPort(name, kWait)) << host::Narrow(name) << " did not appear";
    return a;
  }
  void Replug(sim::Adapter* a, const std::u16string& name) {
    a->Unplug();
    ASSERT_TRUE(a->WaitGone(kWait));
    ASSERT_TRUE(a->Plug(sim::Mode::kOperating));
    ASSERT_TRUE(host::devmgr::WaitForPort(name, kWait)) << host::Narrow(name) << " did not appear again";
  }
  static std::u16string ActiveKeyOf(const std::u16string& name) {
    host::devmgr::Device d;
    EXPECT_TRUE(host::devmgr::FindDevice(name, &d));
    return d.active_key;
  }
  // The interface mode of the last port configuration the adapter took.
  static BYTE ModeOnTheWire(const sim::Adapter* a) { return a->Line().interface_mode; }
  static size_t Configurations(const sim::Adapter* a) {
    size_t n = 0;
    for (const sim::CommandRecord& c : a->Commands()) n += c.setup.bRequest == 5 && !c.stalled ? 1 : 0;
    return n;
  }

  std::vector<std::unique_ptr<sim::Adapter>> adapters_;
};

struct ModeCase {
  const char* what;
  const char16_t* chosen;
  DWORD value;
  BYTE mode;
};

class SavedModeTest : public StackTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SavedModeTest, TheRunningPortTakesTheModeAndItsNextActivationTheRecord) {
  const ModeCase& c = GetParam();
  sim::Adapter* adapter = Plug(lynex::kLynex760, u"COM1:");
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), "Lynex 760 --COM1:")
      << "the model the serial driver published";
  const size_t before = Configurations(adapter);
  Select(main, IDC_INTERFACE, c.chosen);
  Click(main, IDC_SAVE);
  ExpectBox(u"Message", u"Saved Ok!!");
  // The control request reconfigured the running port: the last configuration on the wire
  // carries the new mode.
  EXPECT_GT(Configurations(adapter), before);
  EXPECT_EQ(ModeOnTheWire(adapter), c.mode);
  EXPECT_EQ(ReadDword(ActiveKeyOf(u"COM1:"), u"Interface"), c.value);
  EXPECT_EQ(ReadDword(ConfigKey(u"COM1:"), u"Interface"), c.value);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);

  // The port is activated again from its record.
  Replug(adapter, u"COM1:");
  ASSERT_TRUE(adapter->WaitUntil([&] { return adapter->Line().configured; }, kWait))
      << "the serial driver configured the port as it initialised it";
  EXPECT_EQ(ModeOnTheWire(adapter), c.mode);
  EXPECT_EQ(ReadDword(ActiveKeyOf(u"COM1:"), u"Interface"), c.value);
  // And an application's open takes it too.
  HANDLE port = CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ModeOnTheWire(adapter), c.mode);
  CloseHandle(port);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, SavedModeTest,
                         ::testing::Values(ModeCase{"TwoWire", u"RS-485 2W", 1, 1},
                                           ModeCase{"Rs422", u"RS-422", 2, 2},
                                           ModeCase{"FourWire", u"RS-485 4W", 3, 2}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) {
                           return std::string(p.param.what);
                         });

TEST_F(StackTest, APortAnApplicationHoldsOpenCannotBeSaved) {
  sim::Adapter* adapter = Plug(lynex::kLynex760, u"COM1:");
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  HANDLE app = CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(app, INVALID_HANDLE_VALUE);
  const BYTE mode = ModeOnTheWire(adapter);
  Select(main, IDC_INTERFACE, u"RS-422");
  Click(main, IDC_SAVE);
  ExpectBox(u"Warning", u"Fail,the port is not available");
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-232");
  EXPECT_EQ(ModeOnTheWire(adapter), mode);
  EXPECT_EQ(ReadDword(ActiveKeyOf(u"COM1:"), u"Interface"), 0u);

  // All ports at once: one held port stops them all.
  Click(main, IDC_APPLY_ALL);
  Select(main, IDC_INTERFACE, u"RS-485 2W");
  Click(main, IDC_SAVE);
  ExpectBox(u"Warning", u"Fail,some port is not available");
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_EQ(ReadDword(ActiveKeyOf(u"COM1:"), u"Interface"), 0u);

  // Once the application lets go, the same save goes through.
  CloseHandle(app);
  Select(main, IDC_INTERFACE, u"RS-485 2W");
  Click(main, IDC_SAVE);
  ExpectBox(u"Message", u"Saved Ok!!");
  EXPECT_EQ(ModeOnTheWire(adapter), 1);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(StackTest, ThreeModelsListedWithWhatEachTakesAndAppliedToAll) {
  sim::Adapter* a760 = Plug(lynex::kLynex760, u"COM1:");
  sim::Adapter* a720 = Plug(lynex::kLynex720, u"COM2:");
  sim::Adapter* a740 = Plug(lynex::kLynex740, u"COM3:");
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Items(main, IDC_PORTS), (std::vector<std::u16string>{u"COM1:", u"COM2:", u"COM3:"}));
  Select(main, IDC_PORTS, u"COM2:");
  EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), "Lynex 720 --COM2:");
  EXPECT_EQ(Items(main, IDC_INTERFACE), std::vector<std::u16string>{u"RS-232"});
  Select(main, IDC_PORTS, u"COM3:");
  EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), "Lynex 740 --COM3:");
  // The serial driver took the device key's RS-232 as RS-422 for the Lynex 740.
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-422");

  Select(main, IDC_PORTS, u"COM1:");
  Click(main, IDC_APPLY_ALL);
  Select(main, IDC_INTERFACE, u"RS-485 4W");
  Click(main, IDC_SAVE);
  ExpectBox(u"Warning", u"COM2: Lynex 720 supports RS-232 only.\r\n");
  ExpectBox(u"Message", u"Saved Ok!!");
  EXPECT_EQ(ModeOnTheWire(a760), 2);
  EXPECT_EQ(ModeOnTheWire(a720), 0);
  EXPECT_EQ(ModeOnTheWire(a740), 2);
  EXPECT_EQ(ReadDword(ActiveKeyOf(u"COM1:"), u"Interface"), 3u);
  EXPECT_EQ(ReadDword(ActiveKeyOf(u"COM2:"), u"Interface"), 0u);
  EXPECT_EQ(ReadDword(ActiveKeyOf(u"COM3:"), u"Interface"), 3u);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

// The name the device manager gives the adapter plugged n-th (from 1) while none has left:
// COM1: ... COM9:, then COM0:, then only the device names $device\COM10, $device\COM11 ...
std::u16string DeviceManagerName(int n) {
  if (n <= 9) return u"COM" + host::Widen(std::to_string(n)) + u":";
  if (n == 10) return u"COM0:";
  return u"$device\\COM" + host::Widen(std::to_string(n - 1));
}

// What the utility lists it as.
std::u16string ListedName(int n) {
  return u"COM" + host::Widen(std::to_string(n)) + u":";
}

struct Chosen {
  const char16_t* text;
  BYTE mode;
};
// For the adapters from the tenth on: each differs from its neighbours.
const Chosen kChosen[] = {{u"RS-485 2W", 1}, {u"RS-422", 2}, {u"RS-485 2W", 1}};

class ManyAdaptersTest : public StackTest, public ::testing::WithParamInterface<int> {
 protected:
  BYTE ExpectedMode(int n) const { return n >= 10 ? kChosen[n - 10].mode : 0; }
  void ExpectModes(const char* when) {
    for (int n = 1; n <= static_cast<int>(adapters_.size()); ++n)
      EXPECT_EQ(ModeOnTheWire(adapters_[static_cast<size_t>(n - 1)].get()), ExpectedMode(n))
          << "adapter " << n << " " << when;
  }
};

TEST_P(ManyAdaptersTest, EachSaveReachesItsOwnAdapterAndSurvivesAReplug) {
  const int count = GetParam();
  for (int n = 1; n <= count; ++n) Plug(lynex::kLynex760, DeviceManagerName(n));
  if (HasFatalFailure()) return;
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  std::vector<std::u16string> listed;
  for (int n = 1; n <= count; ++n) listed.push_back(ListedName(n));
  ASSERT_EQ(Items(main, IDC_PORTS), listed);
  for (int n = 10; n <= count; ++n) {
    Select(main, IDC_PORTS, ListedName(n));
    Select(main, IDC_INTERFACE, kChosen[n - 10].text);
    Click(main, IDC_SAVE);
    ExpectBox(u"Message", u"Saved Ok!!");
  }
  ExpectModes("after the saves");

  // All ports at once, while an application holds the tenth adapter's port: the check finds it.
  HANDLE app = CreateFileW(u"COM0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(app, INVALID_HANDLE_VALUE);
  Click(main, IDC_APPLY_ALL);
  Select(main, IDC_INTERFACE, u"RS-485 4W");
  Click(main, IDC_SAVE);
  ExpectBox(u"Warning", u"Fail,some port is not available");
  CloseHandle(app);
  Click(main, IDC_APPLY_ALL);  // unchecked again
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
  ExpectModes("after the refused save to all");

  // Each adapter from the tenth on comes back with what was saved for it.
  for (int n = 10; n <= count; ++n) {
    sim::Adapter* a = adapters_[static_cast<size_t>(n - 1)].get();
    Replug(a, DeviceManagerName(n));
    ASSERT_TRUE(a->WaitUntil([&] { return a->Line().configured; }, kWait)) << "adapter " << n;
    ExpectModes(("after adapter " + std::to_string(n) + " came back").c_str());
  }
  // And the utility shows it under the same name.
  main = StartAndWait();
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(Items(main, IDC_PORTS), listed);
  for (int n = 10; n <= count; ++n) {
    Select(main, IDC_PORTS, ListedName(n));
    EXPECT_EQ(Selected(main, IDC_INTERFACE), kChosen[n - 10].text) << host::Narrow(ListedName(n));
  }
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapters, ManyAdaptersTest, ::testing::Values(10, 11, 12),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Of" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace lyncfgtest
