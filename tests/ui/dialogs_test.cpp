// Modal dialogs: the result of EndDialog, WM_INITDIALOG, the owner, templates that cannot be
// shown, the dialog manager's default handling and its keys.
#include <cstring>

#include "ui_fixture.h"

namespace uitest {
namespace {

using DialogsTest = UiTest;
using host::ui::WindowInfo;

// Modal dialogs run on threads of their own here, since the call that shows one returns only when
// the dialog has ended. The usual order is WaitShown for the handle, then the checks and input
// from the test's thread, then EndDialog and Result. Messages and Commands read back what the
// procedure received. The templates come from module_ by name, and calls that are bound to fail
// are made directly on the test's thread.
TEST_F(DialogsTest, ReturnsTheEndDialogResultAndShowsWhatTheTemplateSays) {
  DialogThread d(module_, u"Counter");
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  WindowInfo info;
  ASSERT_TRUE(host::ui::GetWindowInfo(h, &info));
  EXPECT_EQ(host::Narrow(info.title), "Counter");
  EXPECT_EQ(host::Narrow(info.class_name), "Dialog");
  // These are the template's dialog units, not pixels: the same 140 x 40 is drawn as a 210 x 65
  // client area in the pictures tests.
  EXPECT_EQ(info.cx, 140);
  EXPECT_EQ(info.cy, 40);
  EXPECT_EQ(info.point_size, 8);
  EXPECT_EQ(host::Narrow(info.face_name), "System");
  EXPECT_TRUE(info.visible) << "shown although the template lacks WS_VISIBLE";
  // Asserted, because the next lines index the list. The controls stand in template order: the
  // text first, then Count, OK and Cancel.
  ASSERT_EQ(info.controls.size(), 4u);
  EXPECT_EQ(host::Narrow(info.controls[0].text), "clicks: 0");
  EXPECT_EQ(host::Narrow(info.controls[1].class_name), "Button");
  EXPECT_EQ(GetForegroundWindow(), h);

  // WM_INITDIALOG came first, with the parameter and the first tab stop (the focus, since the
  // procedure answered TRUE).
  const std::vector<Received> m = d.Messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].msg, WM_INITDIALOG);
  EXPECT_EQ(m[0].lparam, reinterpret_cast<LPARAM>(&d));
  EXPECT_EQ(reinterpret_cast<HWND>(m[0].wparam), GetDlgItem(h, kCountButton));
  EXPECT_TRUE(ControlOf(h, kCountButton).focused);

  // EndDialog is called from another thread and does not itself destroy the window. Result is
  // taken before IsWindow is asked, so that the dialog call has returned by then.
  EXPECT_TRUE(EndDialog(h, 4321));
  EXPECT_EQ(d.Result(), 4321);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(GetForegroundWindow(), nullptr);
}

TEST_F(DialogsTest, AnInitialisationThatAnswersFalseLeavesTheFocusAlone) {
  // The fourth argument is the procedure's answer to WM_INITDIALOG. FALSE means it has seen to the
  // focus itself, so the dialog manager gives the focus to no control.
  DialogThread d(module_, u"Counter", nullptr, FALSE);
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(ControlOf(h, kCountButton).focused);
  EndDialog(h, 0);
  d.Result();
}

TEST_F(DialogsTest, ADialogEndedDuringItsInitialisationIsNeverShown) {
  // The hook runs inside the dialog's procedure. Returning false leaves the message to the usual
  // handling, so WM_INITDIALOG is still answered TRUE after EndDialog was called. There is no
  // WaitShown in this test, as no shown window will come.
  DialogThread d(module_, u"Counter", nullptr, TRUE, [](HWND h, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_INITDIALOG) EndDialog(h, 17);
    return false;
  });
  EXPECT_EQ(d.Result(), 17);
  for (const WindowInfo& w : host::ui::TopLevelWindows()) EXPECT_NE(w.title, u"Counter");
}

TEST_F(DialogsTest, TheOwnerIsDisabledWhileTheDialogIsOpen) {
  DialogThread owner(module_, u"Controls");
  HWND o = owner.WaitShown();
  ASSERT_NE(o, nullptr);
  // The owner given is the Push button inside the first dialog, not the dialog itself.
  DialogThread child(module_, u"Counter", GetDlgItem(o, kPush));
  HWND c = child.WaitShown();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(IsWindowEnabled(o));
  EXPECT_EQ(GetParent(c), o) << "a control given as owner stands for its dialog";
  std::string error;
  EXPECT_FALSE(host::ui::Click(o, kPush, &error));
  EXPECT_NE(error.find("disabled"), std::string::npos) << error;
  // The child's Result comes before the checks on the owner, which is enabled again as part of
  // ending the child.
  EndDialog(c, 1);
  child.Result();
  EXPECT_TRUE(IsWindowEnabled(o));
  EXPECT_EQ(GetForegroundWindow(), o) << "the owner is active again";
  EndDialog(o, 0);
  owner.Result();
}

TEST_F(DialogsTest, FailsAtOnceOnATemplateItCannotShow) {
  HRSRC found = FindResourceW(module_, u"Counter", RT_DIALOG);
  const auto* good = static_cast<const BYTE*>(LockResource(LoadResource(module_, found)));
  const DWORD size = SizeofResource(module_, found);
  // Each altered template is a copy of the working Counter template with one field changed, so a
  // case can fail for that field alone. The vectors must outlive the case table, which keeps bare
  // pointers into them.
  std::vector<BYTE> extended(good, good + size);
  // In little-endian order these bytes are the WORD 1, the version, followed by the WORD 0xFFFF. A
  // plain DLGTEMPLATE has its style in the same place.
  const DWORD signature = 0xFFFF0001u;  // DLGTEMPLATEEX's first DWORD
  std::memcpy(extended.data(), &signature, sizeof signature);
  std::vector<BYTE> with_menu(good, good + size);
  const WORD menu = 0x0041;  // a menu by name
  // The menu entry follows the fixed part directly. A zero WORD there means no menu and 0xFFFF a
  // number; any other value is the first character of a name, here "A".
  std::memcpy(with_menu.data() + sizeof(DLGTEMPLATE), &menu, sizeof menu);
  std::vector<BYTE> too_many(good, good + size);
  const WORD count = 2000;
  // The header now announces 2000 controls while the bytes still hold Counter's four.
  std::memcpy(too_many.data() + offsetof(DLGTEMPLATE, cdit), &count, sizeof count);
  // BadClass and Custom are well formed and fail later, on the class of their single control,
  // hence the different error code.
  const BYTE* bad_class = static_cast<const BYTE*>(
      LockResource(LoadResource(module_, FindResourceW(module_, u"BadClass", RT_DIALOG))));
  const BYTE* custom = static_cast<const BYTE*>(
      LockResource(LoadResource(module_, FindResourceW(module_, u"Custom", RT_DIALOG))));
  struct Case {
    const char* what;
    const void* tmpl;
    DWORD error;
  };
  const Case cases[] = {
      {"no template", nullptr, ERROR_INVALID_PARAMETER},
      {"an extended template", extended.data(), ERROR_INVALID_PARAMETER},
      {"a menu", with_menu.data(), ERROR_INVALID_PARAMETER},
      {"more controls than the bytes hold", too_many.data(), ERROR_INVALID_PARAMETER},
      {"an edit control", bad_class, ERROR_CANNOT_FIND_WND_CLASS},
      {"a class of its own", custom, ERROR_CANNOT_FIND_WND_CLASS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case: several in a row expect the same code, and one left by the case
    // before would otherwise pass.
    SetLastError(0);
    EXPECT_EQ(DialogBoxIndirectParamW(module_, static_cast<LPCDLGTEMPLATE>(c.tmpl), nullptr, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(host::ui::TopLevelWindows().empty());
}

TEST_F(DialogsTest, AnOwnerThatIsNoWindowGivesZero) {
  HRSRC found = FindResourceW(module_, u"Counter", RT_DIALOG);
  const auto* t = static_cast<LPCDLGTEMPLATE>(LockResource(LoadResource(module_, found)));
  // A bad owner answers 0, while the other failures answer -1, as for the missing template below.
  // A caller has to tell the two apart.
  EXPECT_EQ(DialogBoxIndirectParamW(module_, t, reinterpret_cast<HWND>(0x1234560), nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(DialogBoxParamW(module_, u"NoSuchDialog", nullptr, nullptr, 0), -1);
}

TEST_F(DialogsTest, TheCloseBoxSendsCancelAsTheDialogManagersDefault) {
  DialogThread d(module_, u"Controls");
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  // Looked up now, because the windows are gone by the time the message is compared.
  HWND cancel = GetDlgItem(h, IDCANCEL);
  std::string error;
  ASSERT_TRUE(host::ui::CloseBox(h, &error)) << error;
  EXPECT_EQ(d.Result(), IDCANCEL);
  const std::vector<Received> m = d.Messages();
  ASSERT_GE(m.size(), 3u);
  // The procedure leaves WM_CLOSE unanswered, and the dialog manager turns it into the command
  // that follows. With WM_INITDIALOG at the start that makes at least three messages.
  EXPECT_EQ(m[m.size() - 2].msg, WM_CLOSE);
  EXPECT_EQ(m.back().msg, WM_COMMAND);
  EXPECT_EQ(m.back().wparam, MAKEWPARAM(IDCANCEL, BN_CLICKED));
  EXPECT_EQ(reinterpret_cast<HWND>(m.back().lparam), cancel) << "the Cancel button's window";
}

TEST_F(DialogsTest, TheCaptionButtonsExistOnlyWhereTheStylesPutThem) {
  DialogThread plain(module_, u"NoDefault");
  HWND p = plain.WaitShown();
  ASSERT_NE(p, nullptr);
  std::string error;
  EXPECT_FALSE(host::ui::CloseBox(p, &error)) << "no WS_SYSMENU";
  EXPECT_FALSE(host::ui::CaptionOk(p, &error)) << "no WS_EX_CAPTIONOKBTN";
  EndDialog(p, 0);
  plain.Result();

  DialogThread ok(module_, u"CaptionOk");
  HWND o = ok.WaitShown();
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(host::ui::CaptionOk(o, &error)) << error;
  EXPECT_EQ(ok.Result(), IDOK);
  EXPECT_EQ(ok.Commands().back().wparam, MAKEWPARAM(IDOK, BN_CLICKED));
  // The template has no OK control, so there is no window to name in lParam.
  EXPECT_EQ(ok.Commands().back().lparam, 0);
}

// Keys: what each sends the dialog, by where the focus is.
TEST_F(DialogsTest, EnterAndEscapeSendTheDialogManagersCommands) {
  struct Case {
    const char* what;
    LPCWSTR dialog;
    int focus;  // a control clicked first, 0 for none
    UINT key;
    int command;
  };
  const Case cases[] = {
      {"Enter with no focus presses the default button", u"Controls", 0, VK_RETURN, kDefPush},
      {"Enter on a push button presses it", u"Controls", kPush, VK_RETURN, kPush},
      {"Enter on a check box presses the default button", u"Controls", kAutoCheck, VK_RETURN, kDefPush},
      {"Enter without a default button sends IDOK", u"NoDefault", 0, VK_RETURN, IDOK},
      {"Esc sends IDCANCEL", u"Controls", kPush, VK_ESCAPE, IDCANCEL},
      {"Esc without a Cancel button sends IDCANCEL", u"NoDefault", 0, VK_ESCAPE, IDCANCEL},
      {"Space presses the focused button", u"Controls", kPush, VK_SPACE, kPush},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Presses of kPush and kDefPush are answered, so that the dialog stays.
    DialogThread d(module_, c.dialog, nullptr, FALSE);
    HWND h = d.WaitShown();
    ASSERT_NE(h, nullptr);
    std::string error;
    if (c.focus) {
      ASSERT_TRUE(host::ui::Click(h, c.focus, &error)) << error;
    }
    // The click that sets the focus can send a command of its own. For Enter on kPush the list
    // already holds that press, so the key is judged by the one command added after it.
    const size_t before = d.Commands().size();
    ASSERT_TRUE(host::ui::PressKey(h, c.key, false, &error)) << error;
    const std::vector<Received> commands = d.Commands();
    ASSERT_EQ(commands.size(), before + 1);
    EXPECT_EQ(LOWORD(commands.back().wparam), c.command);
    EXPECT_EQ(HIWORD(commands.back().wparam), BN_CLICKED);
    // IDOK and IDCANCEL end the dialog by themselves; the other cases leave it open.
    if (IsWindow(h)) EndDialog(h, 0);
    d.Result();
  }
}

TEST_F(DialogsTest, TabMovesTheFocusOverTheUsableTabStops) {
  DialogThread d(module_, u"Controls", nullptr, FALSE);
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  // Hidden, disabled and outside buttons are no tab stops (nor do they have WS_TABSTOP here).
  const int forward[] = {kPush, kDefPush, kAutoCheck, kPlainCheck, kCombo, kSortedCombo, kPush};
  // The first Tab starts from no focus and lands on the first stop. The six stops follow in
  // template order, and the seventh press wraps round to kPush.
  for (int id : forward) {
    ASSERT_TRUE(host::ui::PressKey(h, VK_TAB));
    EXPECT_TRUE(ControlOf(h, id).focused) << id;
  }
  // The third argument holds Shift down: going back from the first stop wraps to the last.
  ASSERT_TRUE(host::ui::PressKey(h, VK_TAB, true));
  EXPECT_TRUE(ControlOf(h, kSortedCombo).focused);
  EndDialog(h, 0);
  d.Result();
}

TEST_F(DialogsTest, EndDialogRefusesWhatIsNoDialog) {
  EXPECT_FALSE(EndDialog(nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  DialogThread d(module_, u"Counter");
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  // A control is a valid window but no dialog. The refused call leaves the dialog running, so it
  // can still end with 3.
  EXPECT_FALSE(EndDialog(GetDlgItem(h, kCountButton), 0));
  EndDialog(h, 3);
  EXPECT_EQ(d.Result(), 3);
}

}  // namespace
}  // namespace uitest
