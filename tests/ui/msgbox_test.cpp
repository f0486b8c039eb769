// Message boxes: buttons by type, the answer returned, Esc and Enter, the caption and the owner.
#include <atomic>

#include "ui_fixture.h"

namespace uitest {
namespace {

using MessageBoxTest = UiTest;

// Each box is opened on its own thread by BoxThread, found by its caption, inspected and answered
// from the test's thread, and Result then gives what MessageBoxW returned. A row of this table
// describes one box and one answer, and a single parameterised test runs all the rows. The tests
// after it cover the close box, the caption and owner, and calls that are refused.
struct Answered {
  const char* what;
  UINT type;
  // In the order the box reports them. The first is also used to close a box that a key left open,
  // so the list must not be empty.
  std::vector<int> buttons;
  // False in the rows that offer neither Cancel nor a lone OK.
  bool close_box;
  int answer;    // a button, or VK_ESCAPE / VK_RETURN pressed
  int expected;  // what MessageBoxW returns; 0: still open (the key did nothing)
};

class MessageBoxAnswers : public UiTest, public ::testing::WithParamInterface<Answered> {};

TEST_P(MessageBoxAnswers, ShowsTheTypesButtonsAndReturnsTheAnswer) {
  const Answered& c = GetParam();
  BoxThread t(nullptr, u"Question?", u"Caption", c.type);
  HWND box = host::ui::WaitForMessageBox(u"Caption", kWait);
  ASSERT_NE(box, nullptr);
  host::ui::WindowInfo info;
  ASSERT_TRUE(host::ui::GetWindowInfo(box, &info));
  EXPECT_EQ(info.buttons, c.buttons);
  EXPECT_EQ(info.close_box, c.close_box);
  EXPECT_EQ(host::Narrow(info.message), "Question?");
  // The whole type is compared, with its icon and default-button bits, not just the part that
  // picks the buttons.
  EXPECT_EQ(info.box_type, c.type);
  std::string error;
  // Keys and buttons share one field without clashing: the button ids in the table run from 1 to
  // 7, while VK_RETURN is 13 and VK_ESCAPE 27.
  if (c.answer == VK_ESCAPE || c.answer == VK_RETURN) {
    ASSERT_TRUE(host::ui::PressKey(box, static_cast<UINT>(c.answer), false, &error)) << error;
  } else {
    ASSERT_TRUE(host::ui::Answer(box, c.answer, &error)) << error;
  }
  // No button has the id 0, so it can stand for a box still open. The Yes/No box has no Cancel for
  // Esc to choose; it is closed with its first button, Yes, so that its thread can finish.
  if (c.expected == 0) {
    EXPECT_TRUE(IsWindow(box)) << "the key has no answer here";
    ASSERT_TRUE(host::ui::Answer(box, c.buttons.front(), &error)) << error;
    EXPECT_EQ(t.Result(), c.buttons.front());
  } else {
    EXPECT_EQ(t.Result(), c.expected);
  }
}

// Esc answers OK when that is the sole button and Cancel when there is one. Enter takes the
// default button, which MB_DEFBUTTON2 moves from OK to Cancel.
INSTANTIATE_TEST_SUITE_P(
    Types, MessageBoxAnswers,
    ::testing::Values(
        Answered{"OK", MB_OK, {IDOK}, true, IDOK, IDOK},
        Answered{"OK, Esc", MB_OK | MB_ICONEXCLAMATION, {IDOK}, true, VK_ESCAPE, IDOK},
        Answered{"OK Cancel, Cancel",
                 MB_OKCANCEL | MB_ICONEXCLAMATION,
                 {IDOK, IDCANCEL},
                 true,
                 IDCANCEL,
                 IDCANCEL},
        Answered{"OK Cancel, Esc", MB_OKCANCEL, {IDOK, IDCANCEL}, true, VK_ESCAPE, IDCANCEL},
        Answered{"OK Cancel, Enter", MB_OKCANCEL, {IDOK, IDCANCEL}, true, VK_RETURN, IDOK},
        Answered{"OK Cancel, Enter on the second",
                 MB_OKCANCEL | MB_DEFBUTTON2,
                 {IDOK, IDCANCEL},
                 true,
                 VK_RETURN,
                 IDCANCEL},
        Answered{"Yes No, Esc does nothing", MB_YESNO | MB_ICONQUESTION, {IDYES, IDNO}, false, VK_ESCAPE, 0},
        Answered{"Yes No Cancel", MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}, true, IDNO, IDNO},
        Answered{"Abort Retry Ignore",
                 MB_ABORTRETRYIGNORE | MB_ICONHAND,
                 {IDABORT, IDRETRY, IDIGNORE},
                 false,
                 IDIGNORE,
                 IDIGNORE},
        Answered{
            "Retry Cancel", MB_RETRYCANCEL | MB_ICONASTERISK, {IDRETRY, IDCANCEL}, true, IDRETRY, IDRETRY}),
    [](const ::testing::TestParamInfo<Answered>& p) {
      // GoogleTest allows no spaces or commas in a test name, so just letters and digits are kept:
      // "OK, Esc" becomes "OKEsc". Two rows must not become equal this way, as names have to be
      // unique.
      std::string name;
      for (const char* c = p.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

TEST_F(MessageBoxTest, TheCloseBoxAnswersAsEscDoes) {
  BoxThread t(nullptr, u"text", u"Closing", MB_OKCANCEL);
  HWND box = host::ui::WaitForMessageBox(u"Closing", kWait);
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(host::ui::CloseBox(box));
  EXPECT_EQ(t.Result(), IDCANCEL);
}

TEST_F(MessageBoxTest, ANullCaptionReadsErrorAndTheOwnerIsDisabledMeanwhile) {
  DialogThread owner(module_, u"Counter");
  HWND o = owner.WaitShown();
  ASSERT_NE(o, nullptr);
  BoxThread t(o, u"owned", nullptr, MB_OK);
  // The caption was null, so the box is looked up by the text that replaces it.
  HWND box = host::ui::WaitForMessageBox(u"Error", kWait);
  ASSERT_NE(box, nullptr);
  host::ui::WindowInfo info;
  ASSERT_TRUE(host::ui::GetWindowInfo(box, &info));
  EXPECT_EQ(info.owner, o);
  EXPECT_FALSE(IsWindowEnabled(o));
  EXPECT_EQ(GetForegroundWindow(), box);
  ASSERT_TRUE(host::ui::Answer(box, IDOK));
  // Result is taken before the owner is checked, so that MessageBoxW has returned and enabled it
  // again.
  EXPECT_EQ(t.Result(), IDOK);
  EXPECT_TRUE(IsWindowEnabled(o));
  EXPECT_EQ(GetForegroundWindow(), o);
  EndDialog(o, 0);
  owner.Result();
}

TEST_F(MessageBoxTest, ABadOwnerOrTypeShowsNothing) {
  // Called on the test's own thread, which works because a refused call returns at once; a box
  // that did open would block here.
  EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x777000), u"x", u"y", MB_OK), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // The low bits of the type choose the set of buttons, and 7 names none.
  EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", 7), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(host::ui::TopLevelWindows().empty());
}

TEST_F(MessageBoxTest, AnswerRefusesAWindowThatIsNoMessageBoxAndAButtonItLacks) {
  BoxThread t(nullptr, u"text", u"Only OK", MB_OK);
  HWND box = host::ui::WaitForMessageBox(u"Only OK", kWait);
  ASSERT_NE(box, nullptr);
  std::string error;
  EXPECT_FALSE(host::ui::Answer(box, IDCANCEL, &error));
  // IDCANCEL is 2, hence the number in the text.
  EXPECT_NE(error.find("no control 2"), std::string::npos) << error;
  host::ui::HostWindow other(u"Other");
  EXPECT_FALSE(host::ui::Answer(other.hwnd(), IDOK, &error));
  // The two refused answers left the box open, so it can still be answered properly.
  ASSERT_TRUE(host::ui::Answer(box, IDOK));
  EXPECT_EQ(t.Result(), IDOK);
}

}  // namespace
}  // namespace uitest
