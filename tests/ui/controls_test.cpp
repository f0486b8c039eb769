// The controls: the combo box's messages, check boxes, and the notifications user actions send.
#include "ui_fixture.h"

namespace uitest {
namespace {

using host::ui::ControlInfo;

// Runs each test against one live dialog and checks both what its controls hold and which commands
// they send. SetUp shows the dialog through DialogThread and keeps its window in `h_`; the tests
// then either send control messages, as a program would, or act through host::ui, as a user would.
// Commands() gives what the dialog has received since it was opened, so the counts in a test add
// up from step to step.
class ControlsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    dialog_ = std::make_unique<DialogThread>(module_, u"Controls", nullptr, FALSE);
    h_ = dialog_->WaitShown();
    // A fatal failure here skips the test body but not TearDown, which is why that checks `h_` for
    // null.
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    // The dialog is ended before its DialogThread is destroyed, and both go before the base
    // fixture cleans up. IsWindow covers a dialog that is already gone.
    if (h_ && IsWindow(h_)) EndDialog(h_, 0);
    dialog_.reset();
    UiTest::TearDown();
  }
  // Despite its name it reaches any control through `id`; the check box tests use it for BM_
  // messages. `text` is const, so messages that fill a buffer are sent directly instead.
  LRESULT Combo(UINT msg, WPARAM w = 0, const char16_t* text = nullptr, int id = kCombo) {
    return SendDlgItemMessageW(h_, id, msg, w, reinterpret_cast<LPARAM>(text));
  }
  void Fill(std::initializer_list<const char16_t*> items, int id = kCombo) {
    for (const char16_t* item : items) Combo(CB_ADDSTRING, 0, item, id);
  }

  std::unique_ptr<DialogThread> dialog_;
  HWND h_ = nullptr;
};

TEST_F(ControlsTest, ComboBoxAddsCountsAndGivesItsItemsBack) {
  EXPECT_EQ(Combo(CB_GETCOUNT), 0);
  EXPECT_EQ(Combo(CB_GETCURSEL), CB_ERR);
  EXPECT_EQ(Combo(CB_ADDSTRING, 0, u"RS-232"), 0);
  EXPECT_EQ(Combo(CB_ADDSTRING, 0, u"RS-485 2W"), 1);
  EXPECT_EQ(Combo(CB_ADDSTRING, 0, nullptr), CB_ERR);
  // Inserting at 0 moves the others up: "first", "RS-232", "RS-485 2W". Below, index 2 therefore
  // has 9 characters, index 1 has 6, and index 3 is just past the end. The refused null text took
  // no place.
  EXPECT_EQ(Combo(CB_INSERTSTRING, 0, u"first"), 0);
  EXPECT_EQ(Combo(CB_GETCOUNT), 3);
  WCHAR text[32] = {};
  EXPECT_EQ(SendDlgItemMessageW(h_, kCombo, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(text)), 9);
  EXPECT_EQ(host::Narrow(text), "RS-485 2W");
  EXPECT_EQ(Combo(CB_GETLBTEXTLEN, 1), 6);
  EXPECT_EQ(Combo(CB_GETLBTEXTLEN, 3), CB_ERR);
  EXPECT_EQ(SendDlgItemMessageW(h_, kCombo, CB_GETLBTEXT, 3, reinterpret_cast<LPARAM>(text)), CB_ERR);
  EXPECT_EQ(Combo(CB_SETCURSEL, 2), 2);
  EXPECT_EQ(Combo(CB_GETCURSEL), 2);
  EXPECT_EQ(Combo(CB_SETCURSEL, 7), CB_ERR);
  EXPECT_EQ(Combo(CB_GETCURSEL), CB_ERR) << "an index out of range clears the selection";
  EXPECT_EQ(Combo(CB_RESETCONTENT), CB_OKAY);
  EXPECT_EQ(Combo(CB_GETCOUNT), 0);
}

TEST_F(ControlsTest, FindStringMatchesAPrefixInAnyCaseFromAfterTheStartAndWraps) {
  Fill({u"RS-232", u"RS-485 2W", u"RS-422", u"RS-485 4W"});
  struct Case {
    int start;
    const char16_t* text;
    LRESULT found;
  };
  // The search begins after `start` and looks at `start` itself last. From 3, "RS-4" wraps past
  // item 0 and finds item 1, while "rs-485 4w" comes all the way round to item 3. A start of -1
  // begins at item 0, and 9, beyond the list, still finds item 2.
  const Case cases[] = {
      {-1, u"RS-232", 0},   {-1, u"rs-4", 1},         {0, u"RS-4", 1},      {1, u"RS-4", 2},
      {2, u"RS-4", 3},      {3, u"RS-4", 1},          {0, u"RS-232", 0},  // from item 1 round to item 0
      {3, u"rs-485 4w", 3}, {-1, u"RS-422x", CB_ERR}, {-1, u"232", CB_ERR}, {9, u"RS-422", 2},
      {-1, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::Narrow(c.text) + " from " + std::to_string(c.start));
    EXPECT_EQ(Combo(CB_FINDSTRING, static_cast<WPARAM>(c.start), c.text), c.found);
  }
  EXPECT_EQ(Combo(CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), u"rs-422"), 2);
  // "RS-4" begins three of the items but equals none; the exact search still ignores case, as the
  // line before shows.
  EXPECT_EQ(Combo(CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), u"RS-4"), CB_ERR);
  Combo(CB_RESETCONTENT);
  EXPECT_EQ(Combo(CB_FINDSTRING, 0, u"RS"), CB_ERR) << "an empty list";
}

TEST_F(ControlsTest, TheSelectionFollowsItsItemAcrossDeletions) {
  struct Case {
    int selected;
    int deleted;
    LRESULT left;
    int selection;
  };
  // `left` is the message's result, the number of items remaining out of four, or CB_ERR when
  // nothing was deleted.
  const Case cases[] = {
      {3, 0, 3, 2},       // an item before: the selection moves down with its item
      {1, 3, 3, 1},       // an item after: unchanged
      {2, 2, 3, CB_ERR},  // the selected item: no selection
      {2, 4, CB_ERR, 2},  // no such item: nothing deleted
      {CB_ERR, 0, 3, CB_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("selected " + std::to_string(c.selected) + ", deleted " + std::to_string(c.deleted));
    Combo(CB_RESETCONTENT);
    Fill({u"a", u"b", u"c", u"d"});
    // Selecting CB_ERR, which is -1, clears the selection, so the last case starts with none.
    Combo(CB_SETCURSEL, static_cast<WPARAM>(c.selected));
    EXPECT_EQ(Combo(CB_DELETESTRING, static_cast<WPARAM>(c.deleted)), c.left);
    EXPECT_EQ(Combo(CB_GETCURSEL), c.selection);
  }
}

TEST_F(ControlsTest, ASortedComboBoxAddsInOrder) {
  Fill({u"delta", u"Alpha", u"charlie", u"bravo"}, kSortedCombo);
  // This order holds with or without regard to case, so the test pins the sorting but no rule for
  // case.
  EXPECT_EQ(ControlOf(h_, kSortedCombo).items,
            (std::vector<std::u16string>{u"Alpha", u"bravo", u"charlie", u"delta"}));
}

TEST_F(ControlsTest, SelectingAnItemSendsSelChangeOnlyForAChange) {
  Fill({u"a", u"b", u"c"});
  std::string error;
  ASSERT_TRUE(host::ui::SelectItem(h_, kCombo, 1, &error)) << error;
  ASSERT_TRUE(host::ui::SelectItem(h_, kCombo, 1, &error)) << error;
  // The key call names no control, so it depends on the combo box having the focus. It moves the
  // selection from 1 to 2, the last item.
  ASSERT_TRUE(host::ui::PressKey(h_, VK_DOWN, false, &error)) << error;
  ASSERT_TRUE(host::ui::PressKey(h_, VK_DOWN, false, &error)) << error;  // already at the end
  ASSERT_TRUE(host::ui::SelectText(h_, kCombo, u"a", &error)) << error;
  EXPECT_FALSE(host::ui::SelectItem(h_, kCombo, 3, &error));
  EXPECT_FALSE(host::ui::SelectText(h_, kCombo, u"A", &error)) << "the exact text";
  const std::vector<Received> commands = dialog_->Commands();
  // The three changes are to item 1, to item 2 by key, and back to item 0 by text. The repeated
  // selection, the key at the end and the two refused calls add nothing.
  ASSERT_EQ(commands.size(), 3u);
  for (const Received& r : commands) {
    // The low word carries the control's ID and the high word the notification code; `lparam` is
    // the control's window.
    EXPECT_EQ(r.wparam, MAKEWPARAM(kCombo, CBN_SELCHANGE));
    EXPECT_EQ(reinterpret_cast<HWND>(r.lparam), GetDlgItem(h_, kCombo));
  }
  EXPECT_EQ(Combo(CB_GETCURSEL), 0);
  EXPECT_TRUE(ControlOf(h_, kCombo).focused);
}

TEST_F(ControlsTest, AnAutoCheckBoxTogglesWhenClickedAPlainOneOnlyTells) {
  std::string error;
  ASSERT_TRUE(host::ui::Click(h_, kAutoCheck, &error)) << error;
  EXPECT_EQ(Combo(BM_GETCHECK, 0, nullptr, kAutoCheck), BST_CHECKED);
  ASSERT_TRUE(host::ui::Click(h_, kPlainCheck, &error)) << error;
  // The click is reported, but the box stays as it was: its state is left to the program.
  EXPECT_EQ(Combo(BM_GETCHECK, 0, nullptr, kPlainCheck), BST_UNCHECKED);
  ASSERT_TRUE(host::ui::Click(h_, kAutoCheck, &error)) << error;
  EXPECT_EQ(Combo(BM_GETCHECK, 0, nullptr, kAutoCheck), BST_UNCHECKED);
  const std::vector<Received> commands = dialog_->Commands();
  // An assertion rather than an expectation, because the lines below index into the vector.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].wparam, MAKEWPARAM(kAutoCheck, BN_CLICKED));
  EXPECT_EQ(commands[1].wparam, MAKEWPARAM(kPlainCheck, BN_CLICKED));

  // The program's own setting sends nothing.
  Combo(BM_SETCHECK, BST_CHECKED, nullptr, kPlainCheck);
  EXPECT_EQ(ControlOf(h_, kPlainCheck).check, BST_CHECKED);
  EXPECT_EQ(dialog_->Commands().size(), 3u);
  // Only what a user can reach: SetCheck leaves a box alone that is as asked.
  ASSERT_TRUE(host::ui::SetCheck(h_, kAutoCheck, false, &error)) << error;
  // The second click left this box unchecked, so asking for false needs no click and the count
  // stays at 3.
  EXPECT_EQ(dialog_->Commands().size(), 3u);
}

TEST_F(ControlsTest, OnlyVisibleEnabledControlsInsideTheClientAreaCanBeUsed) {
  struct Case {
    int id;
    const char* why;  // empty: the click goes through
  };
  const Case cases[] = {
      {kPush, ""},
      {kLowCombo, "is a combo box"},
      {kHiddenPush, "not visible"},
      {kDisabledPush, "disabled"},
      {kOutsidePush, "outside the dialog's client area"},
      {kStatic, "static"},
      {kGroup, "group box"},
      {999, "no control 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string error;
    const bool clicked = host::ui::Click(h_, c.id, &error);
    // An empty `why` must go with a click that worked, and any other with a refusal whose error
    // contains that text.
    EXPECT_EQ(clicked, std::string(c.why).empty()) << error;
    if (!clicked) {
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
  }
  EXPECT_TRUE(ControlOf(h_, kLowCombo).reachable) << "its field is inside, its list below";
  EXPECT_FALSE(ControlOf(h_, kOutsidePush).reachable);
}

TEST_F(ControlsTest, WindowTextIsSetByMessageAndReadWithinTheCapacity) {
  EXPECT_TRUE(SetDlgItemTextW(h_, kStatic, u"a new text"));
  EXPECT_EQ(GetWindowTextLengthW(GetDlgItem(h_, kStatic)), 10);
  WCHAR text[5];
  // The filler shows a write beyond the capacity, and makes sure the terminator comes from the
  // call.
  std::fill(std::begin(text), std::end(text), u'#');
  // The capacity of 4 includes the terminator: "a n" fills three places, the null goes to
  // `text[3]`, and `text[4]` keeps its filler.
  EXPECT_EQ(GetWindowTextW(GetDlgItem(h_, kStatic), text, 4), 3);
  EXPECT_EQ(host::Narrow(text), "a n");
  EXPECT_EQ(text[4], u'#');
  EXPECT_TRUE(SetWindowTextW(h_, u"Renamed"));
  // The title is found although its case differs.
  EXPECT_EQ(FindWindowW(nullptr, u"renamed"), h_);
  EXPECT_FALSE(SetWindowTextW(nullptr, u"x"));
  EXPECT_EQ(GetWindowTextW(nullptr, text, 4), 0);
}

}  // namespace
}  // namespace uitest
