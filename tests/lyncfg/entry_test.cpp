// The utility's shell: the program entry with the notification token, the event "Bob", the
// command table and the exit question, the warning dialog, and two utilities at once.
#include "lyncfg_fixture.h"

namespace lyncfgtest {
namespace {

using EntryTest = UtilityTest;

// WM_USER is 1024, so this is the message 1124 named in Relayed below.
constexpr UINT kRelayMessage = WM_USER + 100;
const std::u16string kToken = u"AppRunToHandleNotification";

// In each row here handled and relayed agree, but they are separate results: without an L7x0
// window the token is handled and the utility still starts, as
// WithoutAnL7x0WindowTheTokenStartsASecondUtility shows. The number is compared just for relayed
// rows.
struct Relayed {
  const char* what;
  std::u16string command_line;
  bool handled;   // CeHandleAppNotifications is called
  bool relayed;   // the "L7x0" window receives message 1124 and the program ends at once
  LPARAM number;  // its lParam
};

class NotificationTest : public UtilityTest, public ::testing::WithParamInterface<Relayed> {};

TEST_P(NotificationTest, TheTokenRelaysToAnL7x0WindowOrTheUtilityStarts) {
  const Relayed& c = GetParam();
  AddPort(Named(3));
  // The window must exist before the utility starts, because the utility looks for it at its
  // entry.
  host::ui::HostWindow l7x0(u"L7x0");
  Start(c.command_line);
  if (c.relayed) {
    EXPECT_EQ(WaitExit(), 0);
    // The count is taken after the exit, so a dialog that came and went would be counted as well.
    EXPECT_EQ(host::ui::WindowsCreatedBy(process_), 0) << "no dialog was shown";
    const std::vector<host::ui::Message> received = l7x0.Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].msg, kRelayMessage);
    EXPECT_EQ(received[0].wparam, 0u);
    EXPECT_EQ(received[0].lparam, c.number);
  } else {
    HWND main = WaitMain();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(l7x0.Messages().empty());
    Click(main, IDC_EXIT);
    EXPECT_EQ(WaitExit(), 0);
  }
  // Read once the utility has ended on either path, so a late call cannot be missed.
  const std::vector<std::u16string> handled = host::ui::AppNotificationCalls();
  if (c.handled) {
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], host::ui::ProgramPath(process_));
  } else {
    EXPECT_TRUE(handled.empty());
  }
}

// The rows fix how the token and its number are read: letter case is ignored, blanks before the
// number are skipped, a sign is kept, and no digits give 0. The token must be a whole word, so one
// more letter makes it a different word. In the last row 26 + 240 + 2 characters make 268, so a
// cut at 259 falls within the run of x and loses the 7.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, NotificationTest,
    ::testing::Values(Relayed{"TokenAndNumber", kToken + u" 7", true, true, 7},
                      Relayed{"LowerCaseToken", u"apprunToHandleNotification 12", true, true, 12},
                      Relayed{"BlanksAndSign", kToken + u"   -3", true, true, -3},
                      Relayed{"TokenAlone", kToken, true, true, 0},
                      Relayed{"NoDigits", kToken + u" x9", true, true, 0},
                      Relayed{"OtherWord", u"AppRunToHandleNotificationX 7", false, false, 0},
                      Relayed{"NoCommandLine", u"", false, false, 0},
                      Relayed{"CutAt259", kToken + std::u16string(240, u'x') + u" 7", false, false, 0}),
    [](const ::testing::TestParamInfo<Relayed>& p) { return std::string(p.param.what); });

TEST_F(EntryTest, WithoutAnL7x0WindowTheTokenStartsASecondUtility) {
  AddPort(Named(3));
  HWND first = StartAndWait();
  ASSERT_NE(first, nullptr);
  // Start overwrites process_, so the first process is kept here to be waited for at the end.
  const DWORD first_process = process_;
  Select(first, IDC_INTERFACE, u"RS-485 2W");  // a change the first utility has not saved

  // The open utility's title is not "L7x0": the second one is not relayed to it.
  Start(kToken + u" 5");
  const DWORD second_process = process_;
  // Both dialogs have the same title. WaitMain searches by title alone and could return the first
  // one, so the process is matched too.
  HWND second = host::ui::WaitForWindow(
      [&](const host::ui::WindowInfo& w) { return w.process == second_process && w.title == kTitle; }, kWait);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(host::ui::AppNotificationCalls().size(), 1u);
  // Globals of its own: its selection is clean, so it ends without the question.
  Click(second, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);

  // WaitExit and the clean-up in TearDown act on process_, so it must point to the utility that
  // still runs.
  process_ = first_process;
  Click(first, IDC_EXIT);
  ExpectBox(u"Warning", u"Save configuration settings?\r\n", IDOK);
  ExpectBox(u"Message", u"Saved Ok!!");
  EXPECT_EQ(WaitExit(), 0);
  // RS-485 2W is interface 1. A single request shows that the second utility saved nothing.
  EXPECT_EQ(InterfaceRequests(), std::vector<DWORD>{1});
}

TEST_F(EntryTest, SettingTheEventBobBringsTheDialogToTheFront) {
  AddPort(Named(3));
  // The second port is needed later, when switching to it with an unsaved change raises the
  // question.
  AddPort(Named(4));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  host::ui::HostWindow elsewhere(u"Elsewhere");
  // Takes the foreground away from the utility, so that its return can be seen. This is itself
  // foreground call 0 in the record.
  ASSERT_TRUE(SetForegroundWindow(elsewhere.hwnd()));

  // Another process opens the event by its name.
  HANDLE bob = CreateEventW(nullptr, FALSE, FALSE, u"Bob");
  // GetLastError must be read directly after CreateEventW, before another call can replace the
  // value.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "the utility created it";
  ASSERT_TRUE(SetEvent(bob));
  // Two calls are awaited because the first is the test's own; the utility's is at index 1.
  ASSERT_TRUE(host::ui::WaitForegroundCalls(2, kWait));
  host::ui::ForegroundCall call = host::ui::ForegroundCalls()[1];
  // The utility passes its window handle with bit 0 set, while the result is the plain handle of
  // the window that came to the front.
  EXPECT_EQ(call.requested, reinterpret_cast<HWND>(reinterpret_cast<DWORD_PTR>(main) | 1))
      << "the low-bit form";
  EXPECT_EQ(call.result, main);
  EXPECT_EQ(GetForegroundWindow(), main);

  // While the dialog asks a question, the question comes to the front with it.
  Select(main, IDC_INTERFACE, u"RS-422");
  Select(main, IDC_PORTS, u"COM4:");
  HWND question = WaitBox(u"Warning");
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(SetForegroundWindow(elsewhere.hwnd()));
  ASSERT_TRUE(SetEvent(bob));
  // The test's second call is number 3 and the relay's answer number 4, hence index 3 below.
  ASSERT_TRUE(host::ui::WaitForegroundCalls(4, kWait));
  call = host::ui::ForegroundCalls()[3];
  EXPECT_EQ(call.result, question);
  EXPECT_EQ(GetForegroundWindow(), question);
  CloseHandle(bob);

  ASSERT_TRUE(host::ui::Answer(question, IDCANCEL));
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0) << "Cancel dropped the change: no question on exit";
  EXPECT_TRUE(InterfaceRequests().empty());
}

TEST_F(EntryTest, EachOfTwoUtilitiesStopsItsOwnRelayThread) {
  AddPort(Named(3));
  HWND first = StartAndWait();
  ASSERT_NE(first, nullptr);
  const DWORD first_process = process_;
  Start();
  const DWORD second_process = process_;
  HWND second = host::ui::WaitForWindow(
      [&](const host::ui::WindowInfo& w) { return w.process == second_process && w.title == kTitle; }, kWait);
  ASSERT_NE(second, nullptr);
  // Both relay threads wait on the one event "Bob": the second's exit must stop its own.
  Click(second, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
  // baseline_ was taken in SetUp before a utility ran. A relay thread left behind by the second
  // utility would make this baseline plus 2.
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads + 1)
      << "the first utility's relay thread, and none of the second's";
  // The second utility must end its thread without setting the shared event, which could wake the
  // first one's relay.
  EXPECT_TRUE(host::ui::ForegroundCalls().empty()) << "the first utility was not brought to the front";

  process_ = first_process;
  HANDLE bob = CreateEventW(nullptr, FALSE, FALSE, u"Bob");
  ASSERT_TRUE(SetEvent(bob));
  ASSERT_TRUE(host::ui::WaitForegroundCalls(1, kWait));
  // Index 0 is right here, as this test makes no foreground call of its own.
  EXPECT_EQ(host::ui::ForegroundCalls()[0].result, first) << "the first utility's relay still answers";
  CloseHandle(bob);
  Click(first, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

// One way to end the main dialog. The result of act tells whether the platform could carry out the
// action, not whether the utility has ended.
struct Ending {
  const char* what;
  std::function<bool(HWND)> act;
};

class EndingTest : public UtilityTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingTest, EndsAtOnceWithoutChanges) {
  AddPort(Named(3));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(GetParam().act(main));
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(InterfaceRequests().empty());
}

// The question offers no way to refuse: OK is its one button, and answering it saves. Interface 3
// must then show up in two places, the driver's request and the active key.
TEST_P(EndingTest, AsksToSaveAnUnsavedChangeWithOnlyAnOkButtonAndSaves) {
  const Port port = AddPort(Named(3));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  Select(main, IDC_INTERFACE, u"RS-485 4W");
  ASSERT_TRUE(GetParam().act(main));
  HWND box = WaitBox(u"Warning");
  ASSERT_NE(box, nullptr);
  const host::ui::WindowInfo info = Info(box);
  EXPECT_EQ(host::Narrow(info.message), "Save configuration settings?\r\n");
  EXPECT_EQ(info.box_type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
  EXPECT_EQ(info.buttons, std::vector<int>{IDOK});
  EXPECT_EQ(info.owner, main);
  ASSERT_TRUE(host::ui::Answer(box, IDOK));
  ExpectBox(u"Message", u"Saved Ok!!");
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(InterfaceRequests(), std::vector<DWORD>{3});
  EXPECT_EQ(ReadDword(port.active_key, u"Interface"), 3u);
}

// Both EndingTest tests run for each row, so four ways of ending give eight tests.
INSTANTIATE_TEST_SUITE_P(
    Commands, EndingTest,
    ::testing::Values(Ending{"ExitButton", [](HWND h) { return host::ui::Click(h, IDC_EXIT); }},
                      Ending{"CloseBox", [](HWND h) { return host::ui::CloseBox(h); }},
                      Ending{"Escape", [](HWND h) { return host::ui::PressKey(h, VK_ESCAPE); }},
                      Ending{"Enter", [](HWND h) { return host::ui::PressKey(h, VK_RETURN); }}),
    [](const ::testing::TestParamInfo<Ending>& p) { return std::string(p.param.what); });

TEST_F(EntryTest, UncheckingApplyAllLeavesTheChangeStateCheckingMakesOne) {
  AddPort(Named(3));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  Click(main, IDC_APPLY_ALL);  // checked: a change
  Click(main, IDC_APPLY_ALL);  // unchecked: still a change
  Click(main, IDC_EXIT);
  ExpectBox(u"Warning", u"Save configuration settings?\r\n", IDOK);
  ExpectBox(u"Message", u"Saved Ok!!");
  EXPECT_EQ(WaitExit(), 0);
  // The interface itself was never touched, so the value sent is the 0 stored by Named(3).
  EXPECT_EQ(InterfaceRequests(), std::vector<DWORD>{0}) << "saved as a single port";
}

TEST_F(EntryTest, TheWarningDialogClosesWithItsCaptionOkButton) {
  // A Lynex 740 whose stored interface is RS-232: saving it is refused with the warning.
  AddPort(Named(3, kLynex740, 0));
  HWND main = StartAndWait();
  ASSERT_NE(main, nullptr);
  Click(main, IDC_SAVE);
  // The warning is a dialog of the utility and not a message box, so WaitBox would not find it.
  HWND warning = host::ui::WaitForDialog(u"Warning", kWait);
  ASSERT_NE(warning, nullptr);
  const host::ui::WindowInfo info = Info(warning);
  EXPECT_EQ(info.owner, main);
  EXPECT_FALSE(Info(main).enabled);
  EXPECT_EQ(host::Narrow(Text(warning, IDC_WARNING_TEXT)), "COM3: RS-232 not supported by Lynex 740.\r\n");
  EXPECT_TRUE(info.caption_ok);
  EXPECT_FALSE(info.close_box);
  EXPECT_FALSE(info.Control(IDCANCEL)->visible) << "its Cancel button is never shown";
  EXPECT_TRUE(info.Control(IDOK)->visible);
  // The OK button exists and counts as visible but lies outside the dialog's area, so the click
  // below must fail. With no close box either, the caption's OK is what remains.
  EXPECT_FALSE(info.Control(IDOK)->reachable) << "below the dialog's 45 units";
  std::string error;
  EXPECT_FALSE(host::ui::Click(warning, IDOK, &error));
  EXPECT_FALSE(host::ui::CloseBox(warning, &error));
  ASSERT_TRUE(host::ui::CaptionOk(warning, &error)) << error;
  EXPECT_TRUE(host::ui::WaitWindowGone(warning, kWait));
  // Waits until the main dialog takes input again before its enabled state is read.
  EXPECT_TRUE(host::ui::WaitWaiting(main, kWait));
  EXPECT_TRUE(Info(main).enabled);
  EXPECT_TRUE(InterfaceRequests().empty()) << "nothing saved";
  // The refused save leaves no pending change, so the exit comes without a question.
  Click(main, IDC_EXIT);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(EntryTest, WithoutItsRelayThreadTheUtilityEndsWithMinusOne) {
  AddPort(Named(3));
  std::string error;
  // The last argument holds the program back until ResumeProgram. The failure can thus be armed
  // before the utility creates its thread; with a normal start the two would race.
  process_ = host::ui::StartProgram(kProgram, u"", &error, true);
  ASSERT_NE(process_, 0u) << error;
  host::FailNextThreadCreations(1);
  ASSERT_TRUE(host::ui::ResumeProgram(process_));
  EXPECT_EQ(WaitExit(), -1);
  EXPECT_EQ(host::ui::WindowsCreatedBy(process_), 0) << "no dialog was shown";
}

}  // namespace
}  // namespace lyncfgtest
