// Programs run as processes: their exit code, their own globals, their module path, and
// programs that find each other's windows.
#include "ui_fixture.h"

namespace uitest {
namespace {

using ProgramsTest = UiTest;

// A failed start is recorded without stopping the test, and 0 goes back to the caller, so its
// later waits and checks run against a process that does not exist.
DWORD Start(const std::u16string& command_line) {
  std::string error;
  const DWORD process = host::ui::StartProgram(kProgramFile, command_line, &error);
  EXPECT_NE(process, 0u) << error;
  return process;
}

int ExitCode(DWORD process) {
  // Starts at a value no case here expects, so a wait that leaves it unwritten also fails the
  // caller's comparison.
  int code = -12345;
  EXPECT_TRUE(host::ui::WaitProgramExit(process, kWait, &code)) << "the program did not end";
  return code;
}

// The process must match as well as the title, because two instances show dialogs with the same
// title. Callers compare the answer with nullptr before they use it.
HWND CounterOf(DWORD process) {
  return host::ui::WaitForWindow(
      [&](const host::ui::WindowInfo& w) { return w.process == process && w.title == u"Counter"; }, kWait);
}

TEST_F(ProgramsTest, TheProcessEndsWithWinMainsResult) {
  struct Case {
    const char16_t* command_line;
    int code;
  };
  // The -1 and the largest int show that the whole value gets through: the low eight bits of a
  // POSIX exit status would turn -1 into 255.
  const Case cases[] = {{u"exit 0", 0}, {u"exit 7", 7}, {u"exit -1", -1}, {u"exit 2147483647", 2147483647}};
  for (const Case& c : cases) {
    SCOPED_TRACE(host::Narrow(c.command_line));
    const DWORD process = Start(c.command_line);
    EXPECT_EQ(ExitCode(process), c.code);
    EXPECT_FALSE(host::ui::ProgramRunning(process));
    EXPECT_EQ(host::ui::WindowsCreatedBy(process), 0);
  }
}

TEST_F(ProgramsTest, TwoInstancesOfOneProgramHaveGlobalsOfTheirOwn) {
  const DWORD a = Start(u"");
  const DWORD b = Start(u"");
  HWND wa = CounterOf(a);
  HWND wb = CounterOf(b);
  ASSERT_NE(wa, nullptr);
  ASSERT_NE(wb, nullptr);
  EXPECT_NE(host::ui::ProgramInstance(a), host::ui::ProgramInstance(b));
  // Two presses in one instance and one in the other tell separate globals from a shared one: with
  // a shared counter the single press in wb would show "clicks: 3".
  ASSERT_TRUE(host::ui::Click(wa, kCountButton));
  ASSERT_TRUE(host::ui::Click(wa, kCountButton));
  ASSERT_TRUE(host::ui::Click(wb, kCountButton));
  EXPECT_EQ(host::Narrow(ControlOf(wa, kCountText).text), "clicks: 2");
  EXPECT_EQ(host::Narrow(ControlOf(wb, kCountText).text), "clicks: 1");
  // The dialog itself and its four controls: the text, "Count", "OK" and "Cancel".
  EXPECT_EQ(host::ui::WindowsCreatedBy(a), 5);
  // The two dialogs end in different ways, a button and a key, so each exit code must come from
  // its own dialog's result.
  ASSERT_TRUE(host::ui::Click(wa, IDOK));
  ASSERT_TRUE(host::ui::PressKey(wb, VK_ESCAPE));
  EXPECT_EQ(ExitCode(a), IDOK);
  EXPECT_EQ(ExitCode(b), IDCANCEL);
}

TEST_F(ProgramsTest, TheProgramsModulePathIsItsOwnFromNullAndFromItsInstance) {
  const DWORD process = Start(u"notify");
  EXPECT_EQ(ExitCode(process), 0) << "GetModuleFileNameW(NULL) and (hInstance) differ";
  const std::vector<std::u16string> calls = host::ui::AppNotificationCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], host::ui::ProgramPath(process));
  EXPECT_EQ(host::Narrow(calls[0]), host::ModuleDirectory() + "/uiprogram.exe");
  // The test's own thread is no program's.
  WCHAR own[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
  EXPECT_NE(std::u16string(own), calls[0]);
}

TEST_F(ProgramsTest, AProgramFindsAndAsksAWindowOfAnother) {
  // 5 is what this window answers to a message; relay hands that answer on as its exit code, which
  // is checked below.
  host::ui::HostWindow target(u"Target", u"HostWindow", 5);
  const DWORD process = Start(u"relay Target");
  EXPECT_EQ(ExitCode(process), 5);
  const std::vector<host::ui::Message> received = target.Messages();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].msg, kRelayMessage);
  EXPECT_EQ(received[0].lparam, 99);

  // And a dialog another program holds open.
  const DWORD counter = Start(u"");
  HWND w = CounterOf(counter);
  ASSERT_NE(w, nullptr);
  // The wait for the dialog above has to come first: a relay started before the window exists
  // would return -2. The 0 here is the dialog procedure's FALSE, so it does mean that a window was
  // found.
  EXPECT_EQ(ExitCode(Start(u"relay Counter")), 0) << "found, answered FALSE";
  EXPECT_EQ(ExitCode(Start(u"relay Nobody")), -2);
  ASSERT_TRUE(host::ui::Click(w, IDOK));
  EXPECT_EQ(ExitCode(counter), IDOK);
}

TEST_F(ProgramsTest, AModuleThatIsNoProgramDoesNotStart) {
  std::string error;
  EXPECT_EQ(host::ui::StartProgram(u"nothing-here.exe", u"", &error), 0u);
  EXPECT_NE(error.find("no program"), std::string::npos) << error;
  // This library exists but has no WinMain, so it gets past the check that refuses the missing
  // file and is refused for a reason of its own.
  EXPECT_EQ(host::ui::StartProgram(u"libdevmgr_stream_fixture.so", u"", &error), 0u);
  EXPECT_NE(error.find("no WinMain"), std::string::npos) << error;
}

}  // namespace
}  // namespace uitest
