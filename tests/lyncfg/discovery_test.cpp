// Discovery: the ports listed, their names and order, model labels, the Interface list per
// model, the configuration keys written, and what is not taken.
#include "lyncfg_fixture.h"

namespace lyncfgtest {
namespace {

using DiscoveryTest = UtilityTest;
using Names = std::vector<std::u16string>;

// The order matters: a position here equals the number stored in the registry value "Interface",
// so 0 is RS-232, 1 is RS-485 2W, 2 is RS-422 and 3 is RS-485 4W.
const Names kAllInterfaces = {u"RS-232", u"RS-485 2W", u"RS-422", u"RS-485 4W"};

TEST_F(DiscoveryTest, OnePortIsListedWithItsModelAndInterfaceAndGetsItsConfigurationKeys) {
  AddPort(Named(3, kLynex760, 2));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Items(main, IDC_PORTS), Names{u"COM3:"});
  EXPECT_EQ(Selected(main, IDC_PORTS), u"COM3:");
  EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), "Lynex 760 --COM3:");
  EXPECT_EQ(Items(main, IDC_INTERFACE), kAllInterfaces);
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-422");
  // The 2 that AddPort put in the active key is expected again under the port's CONFIG key.
  EXPECT_EQ(ReadDword(ConfigKey(u"COM3:"), u"Interface"), 2u);
  EXPECT_EQ(ReadDword(ConfigKey(u"COM3:"), u"USBDevice"), 0x0700u);
  // A missing value would read as nullopt, so this asks for "Available" to be present and zero.
  EXPECT_EQ(ReadDword(ConfigKey(u"COM3:"), u"Available"), 0u);
  EXPECT_EQ(ReadDword(SecondConfigKey(u"COM3:"), u"USBDevice"), 0x0700u);
  // The line before has read a value from this same key, so nullopt here means that the second
  // tree holds no "Interface", not that the key is absent.
  EXPECT_EQ(ReadDword(SecondConfigKey(u"COM3:"), u"Interface"), std::nullopt);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

// One row per model and stored interface. The field interface is the registry number, not a
// position in list: for the Lynex 740, whose list has no RS-232, number 3 selects the third item,
// at index 2.
struct ModelCase {
  const char* what;
  DWORD model;
  DWORD interface;
  const char* label;
  Names list;
  const char16_t* selected;
};

class ModelTest : public UtilityTest, public ::testing::WithParamInterface<ModelCase> {};

// Every row uses device index 3, which is why the labels name COM3:. Each row is a test of its
// own, with a fresh platform and a new utility process.
TEST_P(ModelTest, TheLabelAndTheInterfaceListFollowTheModel) {
  const ModelCase& c = GetParam();
  AddPort(Named(3, c.model, c.interface));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), c.label);
  EXPECT_EQ(Items(main, IDC_INTERFACE), c.list);
  EXPECT_EQ(Selected(main, IDC_INTERFACE), c.selected);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

// The Lynex 720 row stores 3, an interface its list does not offer, and expects the one item,
// RS-232, to be selected. The Lynex 740 appears twice to show that numbers 1 and 3 reach the first
// and the last of its three items. The text in what becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Models, ModelTest,
    ::testing::Values(
        ModelCase{"Lynex720TakesOnlyRs232", kLynex720, 3, "Lynex 720 --COM3:", {u"RS-232"}, u"RS-232"},
        ModelCase{"Lynex740WithFourWire",
                  kLynex740,
                  3,
                  "Lynex 740 --COM3:",
                  {u"RS-485 2W", u"RS-422", u"RS-485 4W"},
                  u"RS-485 4W"},
        ModelCase{"Lynex740WithTwoWire",
                  kLynex740,
                  1,
                  "Lynex 740 --COM3:",
                  {u"RS-485 2W", u"RS-422", u"RS-485 4W"},
                  u"RS-485 2W"},
        ModelCase{"Lynex760", kLynex760, 1, "Lynex 760 --COM3:", kAllInterfaces, u"RS-485 2W"},
        ModelCase{"Lynex760I", kLynex760I, 3, "Lynex 760I --COM3:", kAllInterfaces, u"RS-485 4W"},
        ModelCase{"UnknownModel", 0x1234, 0, "COM3:  Lynex nkown", kAllInterfaces, u"RS-232"}),
    [](const ::testing::TestParamInfo<ModelCase>& p) { return std::string(p.param.what); });

// The keys are numbered in a different order from the expected list, so listing them as found
// would fail. Sorting by text would fail too, since it puts COM12: before COM3:. The number
// decides first, and COM precedes LYN where both have 3.
TEST_F(DiscoveryTest, PortsAreListedInPortNumberOrderComBeforeLyn) {
  AddActiveKey(1, u"COM12:", kLynex760, 0);
  AddActiveKey(2, u"COM3:", kLynex740, 2);
  AddActiveKey(3, u"LYN3:", kLynex720, 0);
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Items(main, IDC_PORTS), (Names{u"COM3:", u"LYN3:", u"COM12:"}));
  // Lynex 740 is the model in active key 2, so the port shown follows the sorted list and not the
  // first key.
  EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), "Lynex 740 --COM3:") << "the first listed is shown";
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-422");
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, ComZeroBecomesComTenAndPortsNamedLaterStartFromEleven) {
  const std::u16string zero = AddActiveKey(1, u"COM0:", kLynex760, 0);
  // An empty name makes AddActiveKey write no "Name" value at all.
  const std::u16string unnamed = AddActiveKey(2, u"", kLynex760, 0);
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Items(main, IDC_PORTS), (Names{u"COM10:", u"COM11:"}));
  // The new name is written back to the active key, not just shown in the list.
  EXPECT_EQ(ReadSz(zero, u"Name"), u"COM10:");
  EXPECT_EQ(ReadSz(unnamed, u"Name"), u"COM11:");
  EXPECT_EQ(ReadDword(unnamed, u"COMNum"), 11u);
  EXPECT_EQ(ReadDword(zero, u"COMNum"), std::nullopt) << "a renamed port gets no number";
  // The configuration key is made under the new name, so the renaming comes before the keys are
  // written.
  EXPECT_TRUE(KeyExists(ConfigKey(u"COM10:")));
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, TheDeviceManagersComZeroIsListedAsComTen) {
  // Index 0 is a set optional, so AddPort writes it to the device key instead of deleting "Index".
  const Port port = AddPort(Named(0));
  // Checks the starting point: the name to be replaced must really have come from the device
  // manager.
  ASSERT_EQ(port.name, u"COM0:");
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Items(main, IDC_PORTS), Names{u"COM10:"});
  EXPECT_EQ(ReadSz(port.active_key, u"Name"), u"COM10:");
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

// The active keys are numbered 4 and 5, yet the ports become 11 and 12: the number comes from the
// count that starts at 11, not from the key. Each port needs a number of its own, so the second
// must see 11 as taken.
TEST_F(DiscoveryTest, PortsWithoutANameAreNamedComElevenAndComTwelveWithTheirNumbers) {
  const std::u16string first = AddActiveKey(4, u"", kLynex760, 0);
  const std::u16string second = AddActiveKey(5, u"", kLynex760, 0);
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Items(main, IDC_PORTS), (Names{u"COM11:", u"COM12:"}));
  EXPECT_EQ(ReadSz(first, u"Name"), u"COM11:");
  EXPECT_EQ(ReadDword(first, u"COMNum"), 11u);
  EXPECT_EQ(ReadSz(second, u"Name"), u"COM12:");
  EXPECT_EQ(ReadDword(second, u"COMNum"), 12u);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, NumbersInUseAreSkippedWhenNaming) {
  // Key 20 belongs to a different driver through its "Key" value. It adds no port to the list but
  // still occupies number 11, so the unnamed port gets 12.
  const std::u16string other = ActiveKeyPath(20);
  WriteSz(other, u"Key", u"Drivers\\Other");
  WriteDword(other, u"COMNum", 11);  // any driver's number counts
  const std::u16string unnamed = AddActiveKey(1, u"", kLynex760, 0);
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ReadSz(unnamed, u"Name"), u"COM12:");
  EXPECT_EQ(ReadDword(unnamed, u"COMNum"), 12u);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, ADeviceWithoutALegacyNameIsNamedAfterItsDevicePath) {
  const Port port = AddPort(Unnamed(kLynex760, 1));
  ASSERT_TRUE(port.name.empty());
  host::devmgr::Device d;
  ASSERT_TRUE(host::devmgr::FindDevice(u"$device\\COM1", &d));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ReadSz(port.active_key, u"Name"), u"COM1:");
  EXPECT_EQ(ReadDword(port.active_key, u"COMNum"), 1u) << "the number goes with the name given";
  EXPECT_EQ(Items(main, IDC_PORTS), Names{u"COM1:"});
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

// Twelve devices: the device manager names the tenth COM0: and the two after it only
// $device\COM10 and $device\COM11. Each active key keeps the device's own name, and gets a name
// of the utility's with its number; no name is given twice.
TEST_F(DiscoveryTest, PastTheNinthDeviceEachKeyGetsANameOfItsOwnWithItsNumber) {
  std::vector<Port> ports;
  for (int i = 0; i < 12; ++i) ports.push_back(AddPort(PortSetup{}));
  struct Expected {
    const char16_t* full_name;
    const char16_t* name;
    std::optional<DWORD> number;
  };
  const Expected expected[] = {
      {u"COM0", u"COM10:", 10u}, {u"COM10", u"COM11:", 11u}, {u"COM11", u"COM12:", 12u}};
  EXPECT_EQ(ReadSz(ports[8].active_key, u"FullName"), u"COM9");
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  for (size_t i = 0; i < 3; ++i) {
    const std::u16string& key = ports[9 + i].active_key;
    EXPECT_EQ(ReadSz(key, u"FullName"), expected[i].full_name) << host::Narrow(key);
    EXPECT_EQ(ReadSz(key, u"Name"), expected[i].name) << host::Narrow(key);
    EXPECT_EQ(ReadDword(key, u"COMNum"), expected[i].number) << host::Narrow(key);
  }
  EXPECT_EQ(Items(main, IDC_PORTS).size(), 12u);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, APortThatLacksInterfaceTakesTheOneReadForThePortBefore) {
  AddActiveKey(1, u"COM3:", kLynex760, 2);
  // With nullopt no "Interface" value is written for COM4:. The 2 expected below is the value of
  // key 1, and being nonzero it can be told from a default of 0.
  AddActiveKey(2, u"COM4:", kLynex760, std::nullopt);
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ReadDword(ConfigKey(u"COM4:"), u"Interface"), 2u);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, OnlyThisDriversPortsWithListableNamesAreListed) {
  AddActiveKey(1, u"COM3:", kLynex760, 0);
  const std::u16string other_case = AddActiveKey(2, u"COM4:", kLynex760, 0);
  // AddActiveKey has already written the right "Key"; this replaces it with one that differs in
  // letter case alone.
  WriteSz(other_case, u"Key", u"Drivers\\USB\\ClientDrivers\\lyn_7x0");  // "Key" is compared exactly
  AddActiveKey(3, u"FOO5:", kLynex760, 0);                               // no COM%d: or LYN%d: form
  AddActiveKey(4, u"COM256:", kLynex760, 0);                             // beyond 255
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Items(main, IDC_PORTS), Names{u"COM3:"});
  EXPECT_FALSE(KeyExists(ConfigKey(u"COM4:")));
  EXPECT_TRUE(KeyExists(ConfigKey(u"FOO5:"))) << "counted and given keys, but not listed";
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, ANameThatDoesNotFitIsSkippedAndLeftAsItIs) {
  // 70 letters and a colon make 71 characters.
  std::u16string long_name(70, u'L');
  long_name.push_back(u':');
  const std::u16string key = AddActiveKey(1, long_name, kLynex760, 0);
  AddActiveKey(2, u"COM3:", kLynex760, 0);
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Items(main, IDC_PORTS), Names{u"COM3:"});
  // A name that is too long is not treated like a missing one: no name from 11 upwards replaces
  // it, and no number is stored.
  EXPECT_EQ(ReadSz(key, u"Name"), long_name) << "not renamed";
  EXPECT_EQ(ReadDword(key, u"COMNum"), std::nullopt);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, AtMost128PortsAreTakenTheRestAreLeftAlone) {
  // Two more than the limit. Key number and port number agree, so the ports left out can be named
  // below: COM129: and COM130:.
  for (int n = 1; n <= 130; ++n)
    AddActiveKey(n, u"COM" + host::Widen(std::to_string(n)) + u":", kLynex760, 1);
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  const Names listed = Items(main, IDC_PORTS);
  // This must stop the test on failure, because front() and back() may not be called on an empty
  // list.
  ASSERT_EQ(listed.size(), 128u);
  EXPECT_EQ(listed.front(), u"COM1:");
  EXPECT_EQ(listed.back(), u"COM128:");
  EXPECT_TRUE(KeyExists(ConfigKey(u"COM128:")));
  EXPECT_FALSE(KeyExists(ConfigKey(u"COM129:")));
  EXPECT_FALSE(KeyExists(ConfigKey(u"COM130:")));
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(DiscoveryTest, WithoutAnAdapterTheUserIsToldAndTheDialogEnds) {
  // std::function lets a row hold a lambda that captures the test object, which AddActiveKey
  // needs.
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  // The order counts: both rows share one platform, and the key added by the second would still be
  // there for a "no port" row after it.
  const Case cases[] = {
      {"no port", [] {}},
      {"no listable name", [this] { AddActiveKey(1, u"FOO1:", kLynex760, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    // StartAndWait would not do here, as it expects the main dialog to appear.
    Start();
    HWND box = WaitBox(u"Warning");
    ASSERT_NE(box, nullptr);
    const host::ui::WindowInfo info = Info(box);
    EXPECT_EQ(host::Narrow(info.message), "Cannot find any Lynex device.");
    EXPECT_EQ(info.box_type, static_cast<UINT>(MB_OK));
    EXPECT_EQ(info.owner, nullptr) << "raised before the dialog is known";
    // The loop also passes when no window with the main title exists; what it rules out is a
    // visible one.
    for (const host::ui::WindowInfo& w : host::ui::TopLevelWindows()) {
      if (w.title == kTitle) {
        EXPECT_FALSE(w.visible) << "the main dialog is never shown";
      }
    }
    ASSERT_TRUE(host::ui::Answer(box, IDOK));
    // The exit has to be awaited before the next row, since Start replaces process_ with the new
    // process.
    EXPECT_EQ(WaitExit(), 0);
  }
}

}  // namespace
}  // namespace lyncfgtest
