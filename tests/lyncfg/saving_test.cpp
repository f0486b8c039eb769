// Selection and saving: one port or all ports, the models' refusals, ports that cannot be
// opened, the question on a port change, and a save that finds nothing to write.
#include <algorithm>

#include "lyncfg_fixture.h"

namespace lyncfgtest {
namespace {

using SavingTest = UtilityTest;
using Names = std::vector<std::u16string>;

const char16_t* const kSavedOk = u"Saved Ok!!";

// Nothing of the port's interface was written or sent.
void ExpectUnchanged(const Port& port, std::optional<DWORD> stored, std::optional<DWORD> config) {
  // An empty optional stands for a value that is absent. AddPort writes no CONFIG value itself, so
  // callers that pass one also expect it to exist without a successful save.
  EXPECT_EQ(ReadDword(port.active_key, u"Interface"), stored);
  EXPECT_EQ(ReadDword(ConfigKey(port.name), u"Interface"), config);
}

struct SaveCase {
  const char* what;
  DWORD model;
  DWORD stored;
  const char16_t* chosen;  // nullptr: saved as shown
  DWORD saved;             // the value sent and written
};

class SaveOnePortTest : public UtilityTest, public ::testing::WithParamInterface<SaveCase> {};

// Follows one save through its effects: the request the driver received, the active key, both
// CONFIG keys and the way the port was opened. The exit at the end shows that no change is left
// pending.
TEST_P(SaveOnePortTest, SendsTheRequestWritesTheKeysAndSaysSo) {
  const SaveCase& c = GetParam();
  const Port port = AddPort(Named(3, c.model, c.stored));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  if (c.chosen) Select(main, IDC_INTERFACE, c.chosen);
  Click(main, IDC_SAVE);
  ExpectBox(u"Message", kSavedOk);
  EXPECT_EQ(InterfaceRequests(), std::vector<DWORD>{c.saved});
  EXPECT_EQ(ReadDword(port.active_key, u"Interface"), c.saved);
  EXPECT_EQ(ReadDword(ConfigKey(u"COM3:"), u"Interface"), c.saved);
  // The same number is expected for every model in the cases, so it does not follow the port's own
  // model.
  EXPECT_EQ(ReadDword(SecondConfigKey(u"COM3:"), u"USBDevice"), 0x0700u);
  // The port was opened for the request alone, for reading and writing, without sharing.
  const std::vector<streamfixture::Call> opens = streamfixture::CallsOf(streamfixture::Entry::kOpen);
  // A save of one port opens it once. Saving to all ports differs, as a check pass opens the ports
  // before the saves do.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].access, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(opens[0].share, 0u);
  EXPECT_EQ(streamfixture::CallsOf(streamfixture::Entry::kClose).size(), 1u);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0) << "saved: no question";
}

// The cases reach each value from 0 to 3. The last one selects nothing and still expects a request
// with the stored 2, so Save must not skip a value that has not changed.
INSTANTIATE_TEST_SUITE_P(Models, SaveOnePortTest,
                         ::testing::Values(SaveCase{"Lynex760Rs422", kLynex760, 0, u"RS-422", 2},
                                           SaveCase{"Lynex760IFourWire", kLynex760I, 1, u"RS-485 4W", 3},
                                           SaveCase{"Lynex740TwoWire", kLynex740, 3, u"RS-485 2W", 1},
                                           SaveCase{"Lynex720Rs232", kLynex720, 0, u"RS-232", 0},
                                           SaveCase{"WithoutAChange", kLynex760, 2, nullptr, 2}),
                         [](const ::testing::TestParamInfo<SaveCase>& p) {
                           return std::string(p.param.what);
                         });

TEST_F(SavingTest, ALynex740RefusesRs232WithTheWarningAndKeepsItsValue) {
  // The Lynex 740 list does not offer RS-232, so the refused value 0 has to come from the registry
  // rather than from a selection.
  const Port port = AddPort(Named(3, kLynex740, 0));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  Click(main, IDC_SAVE);
  // A refusal for a single port is a dialog with its own text control, so it is awaited as a
  // dialog and closed with CaptionOk rather than answered like a message box.
  HWND warning = host::ui::WaitForDialog(u"Warning", kWait);
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(host::Narrow(Text(warning, IDC_WARNING_TEXT)), "COM3: RS-232 not supported by Lynex 740.\r\n");
  ASSERT_TRUE(host::ui::CaptionOk(warning));
  // The checks below look for things that must not have happened, so they mean something only once
  // the main dialog is waiting for input again.
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_TRUE(InterfaceRequests().empty());
  ExpectUnchanged(port, 0u, 0u);
  for (const host::ui::WindowInfo& w : host::ui::TopLevelWindows())
    EXPECT_NE(w.title, u"Message") << "no Saved Ok!!";
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(SavingTest, ALynex720RefusesOtherInterfacesAndFallsBackToRs232) {
  AddPort(Named(3, kLynex760, 0));
  const Port lynex720 = AddPort(Named(4, kLynex720, 2));  // a value the driver would not have kept
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  // Nothing was changed on COM3, so moving to COM4 brings up no question about saving.
  Select(main, IDC_PORTS, u"COM4:");
  EXPECT_EQ(Items(main, IDC_INTERFACE), Names{u"RS-232"});
  Click(main, IDC_SAVE);
  HWND warning = host::ui::WaitForDialog(u"Warning", kWait);
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(host::Narrow(Text(warning, IDC_WARNING_TEXT)), "COM4: Lynex 720 supports RS-232 only. \r\n");
  ASSERT_TRUE(host::ui::CaptionOk(warning));
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_TRUE(InterfaceRequests().empty());
  // The refusal changes only what the dialog holds: both keys still contain 2 until the second
  // save.
  ExpectUnchanged(lynex720, 2u, 2u);
  // The list has a single entry, so this selection alone does not prove that the value fell back;
  // the second save, which sends 0, does.
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-232");
  // The value fell back to 0: a second save goes through.
  Click(main, IDC_SAVE);
  ExpectBox(u"Message", kSavedOk);
  EXPECT_EQ(InterfaceRequests(), std::vector<DWORD>{0});
  EXPECT_EQ(ReadDword(lynex720.active_key, u"Interface"), 0u);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

struct Unavailable {
  const char* what;
  DWORD model;
  DWORD stored;
  const char16_t* chosen;
  const char16_t* restored;  // the Interface list's selection afterwards
};

class UnavailablePortTest : public UtilityTest, public ::testing::WithParamInterface<Unavailable> {};

// The open fails after the user has chosen another value. The dialog must return to the stored
// one, and neither the driver nor the registry may see the choice.
TEST_P(UnavailablePortTest, ASinglePortSaveSaysSoAndRestoresTheStoredValue) {
  const Unavailable& c = GetParam();
  const Port port = AddPort(Named(3, c.model, c.stored));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  // The serial driver admits one open at a time: an application holds the port.
  streamfixture::Config busy;
  streamfixture::Fail(&busy, streamfixture::Entry::kOpen, ERROR_BUSY);
  // Set after the main dialog is up, so the failure meets the save and not the utility's start.
  streamfixture::Configure(busy);
  Select(main, IDC_INTERFACE, c.chosen);
  Click(main, IDC_SAVE);
  ExpectBox(u"Warning", u"Fail,the port is not available");
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_EQ(Selected(main, IDC_INTERFACE), c.restored);
  EXPECT_TRUE(InterfaceRequests().empty());
  ExpectUnchanged(port, c.stored, c.stored);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0) << "the save ended the change";
}

// The Lynex 740 case also checks the shifted list: the stored 3 must select position 2, RS-485 4W.
INSTANTIATE_TEST_SUITE_P(HeldOpen, UnavailablePortTest,
                         ::testing::Values(Unavailable{"Lynex760", kLynex760, 2, u"RS-232", u"RS-422"},
                                           Unavailable{"Lynex740", kLynex740, 3, u"RS-485 2W", u"RS-485 4W"}),
                         [](const ::testing::TestParamInfo<Unavailable>& p) {
                           return std::string(p.param.what);
                         });

// Each round offers one value that exactly one of the three models refuses. Four-wire is refused
// by the Lynex 720, which keeps 0, and RS-232 by the Lynex 740, which keeps 1, so two requests are
// expected either way.
TEST_F(SavingTest, ApplyToAllSavesThePortsTheirModelsTakeAndSaysWhichItSkipped) {
  struct Case {
    const char* what;
    const char16_t* chosen;
    std::vector<std::u16string> refusals;
    std::vector<std::optional<DWORD>> stored;  // COM3: 760, COM4: 720, COM5: 740
  };
  const Case cases[] = {
      {"four-wire", u"RS-485 4W", {u"COM4: Lynex 720 supports RS-232 only.\r\n"}, {3u, 0u, 3u}},
      {"RS-232", u"RS-232", {u"COM5: RS-232 not supported by Lynex 740.\r\n"}, {0u, 0u, 1u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Port ports[] = {AddPort(Named(3, kLynex760, 1)), AddPort(Named(4, kLynex720, 0)),
                          AddPort(Named(5, kLynex740, 1))};
    HWND main = StartAndWait();
    ASSERT_NE(main, nullptr);
    Click(main, IDC_APPLY_ALL);
    Select(main, IDC_INTERFACE, c.chosen);
    Click(main, IDC_SAVE);
    // With all ports chosen, the refusals are message boxes and not the dialog of a single save,
    // and they come before the message that the rest was saved.
    for (const std::u16string& refusal : c.refusals) ExpectBox(u"Warning", refusal);
    ExpectBox(u"Message", kSavedOk);
    ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ReadDword(ports[i].active_key, u"Interface"), c.stored[i]) << i;
    EXPECT_EQ(InterfaceRequests().size(), 2u);
    EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), "Lynex 760 --COM3:") << "the shown port stays";
    Click(main, IDC_EXIT);
    EXPECT_EQ(WaitExit(), 0);
    // The next round adds ports with the same indexes 3, 4 and 5, so these have to be gone first.
    for (const Port& p : ports) RemovePort(p);
    // The driver fixture is set up anew as well, because each round expects its own count of two
    // requests.
    streamfixture::Configure({});
  }
}

TEST_F(SavingTest, ApplyToAllWithAPortThatCannotBeOpenedWritesNothing) {
  const Port a = AddPort(Named(3, kLynex760, 2));
  const Port b = AddPort(Named(4, kLynex760, 2));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  streamfixture::Config busy;
  // The failure is set for the open entry and names no port, so it does not single out COM3 or
  // COM4.
  streamfixture::Fail(&busy, streamfixture::Entry::kOpen, ERROR_BUSY);
  streamfixture::Configure(busy);
  Click(main, IDC_APPLY_ALL);
  Select(main, IDC_INTERFACE, u"RS-485 2W");
  Click(main, IDC_SAVE);
  ExpectBox(u"Warning", u"Fail,some port is not available");
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-422") << "back to the last saved value";
  EXPECT_TRUE(InterfaceRequests().empty());
  // No port may be written when the check fails, so both are examined and not just the one shown.
  ExpectUnchanged(a, 2u, 2u);
  ExpectUnchanged(b, 2u, 2u);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(SavingTest, ChangingPortWithAnUnsavedChangeAsksOkSavesThePortShownUntilThen) {
  const Port com3 = AddPort(Named(3, kLynex760, 0));
  const Port com4 = AddPort(Named(4, kLynex740, 3));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  Select(main, IDC_INTERFACE, u"RS-422");
  // The list already points at COM4 when the question appears, but the change belongs to COM3. A
  // save that used the current selection would write 2 to the wrong port.
  Select(main, IDC_PORTS, u"COM4:");
  HWND question = WaitBox(u"Warning");
  ASSERT_NE(question, nullptr);
  const host::ui::WindowInfo info = Info(question);
  EXPECT_EQ(host::Narrow(info.message), "Save configuration settings?\r\n");
  EXPECT_EQ(info.box_type, static_cast<UINT>(MB_OKCANCEL | MB_ICONEXCLAMATION));
  EXPECT_EQ(info.buttons, (std::vector<int>{IDOK, IDCANCEL}));
  ASSERT_TRUE(host::ui::Answer(question, IDOK));
  ExpectBox(u"Message", kSavedOk);
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_EQ(ReadDword(com3.active_key, u"Interface"), 2u) << "the previous port was saved";
  ExpectUnchanged(com4, 3u, 3u);
  // One request with COM3's new value shows that COM4 was not sent anything, even though it was
  // the port selected.
  EXPECT_EQ(InterfaceRequests(), std::vector<DWORD>{2});
  // Then the new port is shown, with its model's list and its value.
  EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), "Lynex 740 --COM4:");
  // The list is rebuilt for the Lynex 740 and starts at value 1, so COM4's stored 3 has to appear
  // as the third item.
  EXPECT_EQ(Items(main, IDC_INTERFACE), (Names{u"RS-485 2W", u"RS-422", u"RS-485 4W"}));
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-485 4W");
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

// Cancel still completes the move to COM4; it gives up the change and not the selection of the
// port.
TEST_F(SavingTest, ChangingPortWithAnUnsavedChangeCancelDropsIt) {
  const Port com3 = AddPort(Named(3, kLynex760, 0));
  AddPort(Named(4, kLynex760, 1));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  Select(main, IDC_INTERFACE, u"RS-422");
  Select(main, IDC_PORTS, u"COM4:");
  ExpectBox(u"Warning", u"Save configuration settings?\r\n", IDCANCEL);
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_TRUE(InterfaceRequests().empty());
  ExpectUnchanged(com3, 0u, 0u);
  EXPECT_EQ(host::Narrow(Text(main, IDC_PORT_GROUP)), "Lynex 760 --COM4:");
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-485 2W");
  // And back: no question, the first port's stored value again.
  Select(main, IDC_PORTS, u"COM3:");
  // COM3 shows its stored 0 again and not the dropped RS-422, so the pending value must not
  // outlive the Cancel.
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-232");
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0) << "the change was dropped";
}

TEST_F(SavingTest, ASaveThatFindsNoActiveKeyOfThePortSaysThePortIsNotAvailable) {
  const Port port = AddPort(Named(3, kLynex760, 1));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  // The utility listed the port while it was active and still shows it, so the save starts from a
  // list that is out of date.
  RemovePort(port);  // unplugged after it was listed: its active key is gone
  Select(main, IDC_INTERFACE, u"RS-485 4W");
  Click(main, IDC_SAVE);
  ExpectBox(u"Warning", u"Fail,the port is not available");
  ASSERT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_EQ(Selected(main, IDC_INTERFACE), u"RS-485 2W") << "back to the value last saved";
  // Looks for a message box of any caption, since after the warning is answered nothing more may
  // be shown.
  for (const host::ui::WindowInfo& w : host::ui::TopLevelWindows())
    EXPECT_NE(w.kind, host::ui::WindowKind::kMessageBox) << "no Saved Ok!!: " << host::Narrow(w.message);
  EXPECT_TRUE(InterfaceRequests().empty());
  // The CONFIG record lies outside the active key and outlives the removal, so it can be checked
  // for the old value 1.
  EXPECT_EQ(ReadDword(ConfigKey(u"COM3:"), u"Interface"), 1u) << "nothing written";
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0) << "the save attempt ended the change";
}

// The device context behind the active key that `name` names now.
DWORD_PTR ContextOfListedPort(const std::u16string& name) {
  for (const host::devmgr::Device& d : host::devmgr::Devices())
    if (ReadSz(d.active_key, u"Name") == name) return d.context;
  return 0;
}

// The device context each COM_Open since `from` reached, in order.
std::vector<DWORD_PTR> OpenedSince(size_t from) {
  std::vector<DWORD_PTR> contexts;
  const std::vector<streamfixture::Call> opens = streamfixture::CallsOf(streamfixture::Entry::kOpen);
  for (size_t i = from; i < opens.size(); ++i) contexts.push_back(opens[i].context);
  return contexts;
}

// The device manager's tenth device is "COM0:" / "$device\COM0", the eleventh and later have
// only "$device\COM10", "$device\COM11" ...; the utility lists them as COM10:, COM11:, COM12:,
// names that are not the devices' own.
class ManyPortsTest : public UtilityTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyPortsTest, EverySaveReachesTheDeviceBehindTheListedPort) {
  const int count = GetParam();
  std::vector<Port> ports;
  // No index is given, so each port takes the next free one; that is how the tenth comes to be
  // COM0:.
  for (int i = 0; i < count; ++i) ports.push_back(AddPort(PortSetup{}));
  ASSERT_EQ(ports[9].name, u"COM0:");
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  Names listed;
  for (int n = 1; n <= count; ++n) listed.push_back(u"COM" + host::Widen(std::to_string(n)) + u":");
  ASSERT_EQ(Items(main, IDC_PORTS), listed) << "every port once, none twice";

  // Each port from the ninth on, alone: exactly one open, and it reaches that port's device.
  std::vector<DWORD_PTR> contexts;
  // The ninth port is the last whose listed name is also its own, so it serves as a neighbour to
  // the renamed ones.
  for (int n = 9; n <= count; ++n) {
    const std::u16string name = listed[static_cast<size_t>(n - 1)];
    const DWORD_PTR context = ContextOfListedPort(name);
    ASSERT_NE(context, 0u) << host::Narrow(name);
    contexts.push_back(context);
    Select(main, IDC_PORTS, name);
    const size_t before = streamfixture::CallsOf(streamfixture::Entry::kOpen).size();
    // The ports start with value 0, so this is a real change. It is saved before the next port is
    // selected, which keeps the question about unsaved changes away.
    Select(main, IDC_INTERFACE, u"RS-422");
    Click(main, IDC_SAVE);
    ExpectBox(u"Message", kSavedOk);
    EXPECT_EQ(OpenedSince(before), std::vector<DWORD_PTR>{context}) << host::Narrow(name);
    EXPECT_EQ(ReadDword(ConfigKey(name), u"Interface"), 2u) << host::Narrow(name);
  }
  std::sort(contexts.begin(), contexts.end());
  // After sorting, equal contexts would lie side by side and std::unique would return an earlier
  // position. Without this, two listed names that led to the same device could pass the checks
  // above.
  EXPECT_EQ(std::unique(contexts.begin(), contexts.end()), contexts.end()) << "one device per port";

  // All ports at once: the check pass and the saves open each device, each once per pass.
  Click(main, IDC_APPLY_ALL);
  const size_t before = streamfixture::CallsOf(streamfixture::Entry::kOpen).size();
  Select(main, IDC_INTERFACE, u"RS-485 2W");
  Click(main, IDC_SAVE);
  ExpectBox(u"Message", kSavedOk);
  std::vector<DWORD_PTR> opened = OpenedSince(before);
  std::vector<DWORD_PTR> every;
  for (const host::devmgr::Device& d : host::devmgr::Devices()) every.push_back(d.context);
  every.insert(every.end(), every.begin(), every.end());
  // The order in which the devices are opened is not part of the rule, so both lists are sorted
  // before they are compared.
  std::sort(opened.begin(), opened.end());
  std::sort(every.begin(), every.end());
  EXPECT_EQ(opened, every);
  // The active key's path still identifies the port after its listed name has changed, so it is
  // used here in place of the name.
  for (const Port& p : ports)
    EXPECT_EQ(ReadDword(p.active_key, u"Interface"), 1u) << host::Narrow(p.active_key);
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

// Ten ports reach the one named COM0:, and eleven and twelve add one and two that have just a
// device name.
INSTANTIATE_TEST_SUITE_P(Ports, ManyPortsTest, ::testing::Values(10, 11, 12),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Of" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace lyncfgtest
