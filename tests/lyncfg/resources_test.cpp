// The utility's resources as the program module carries them: the two dialog templates with
// every id, class, style, text, position and size, the string table and the icon group.
#include <cstring>

#include "fixture.h"
#include "host/ui.h"
#include "resource.h"

namespace lyncfgtest {
namespace {

// Loads the program module to read its resources, so the tests see the dialogs, strings and icons
// as the module carries them. SetUp takes the baseline again once the module is loaded, and
// TearDown frees the module after the base class has finished, so it is loaded at both moments.
// When the load fails the test body is skipped but TearDown still runs, hence the null check
// there. Template() unpacks a dialog into a WindowInfo, and ExpectControls() compares its controls
// with a table of expected rows.
class ResourcesTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    module_ = LoadLibraryW(u"lyncfg.exe");
    ASSERT_NE(module_, nullptr);
    baseline_ = host::GetCounters();
  }
  void TearDown() override {
    PlatformTest::TearDown();
    if (module_) FreeLibrary(module_);
  }
  // Checks with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value. A dialog that is not found gives a default WindowInfo, so the caller's comparisons fail
  // instead of a null resource being read.
  host::ui::WindowInfo Template(LPCWSTR name) {
    host::ui::WindowInfo t;
    HRSRC found = FindResourceW(module_, name, RT_DIALOG);
    EXPECT_NE(found, nullptr);
    if (!found) return t;
    EXPECT_TRUE(host::ui::ReadDialogTemplate(LockResource(LoadResource(module_, found)),
                                             SizeofResource(module_, found), &t));
    return t;
  }

  HMODULE module_ = nullptr;
};

// One expected control. Position and size are in dialog units, as a dialog template stores them.
struct Item {
  int id;
  const char* cls;
  DWORD style;
  const char* text;
  short x, y, cx, cy;
};

// Compares by index, so the order of the controls in the template counts as well as their
// contents. The fatal size check comes first and leaves the helper on a mismatch, which keeps
// t.controls[i] in range.
void ExpectControls(const host::ui::WindowInfo& t, const std::vector<Item>& items) {
  ASSERT_EQ(t.controls.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const host::ui::ControlInfo& c = t.controls[i];
    const Item& e = items[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(c.id, e.id);
    EXPECT_EQ(host::Narrow(c.class_name), e.cls);
    EXPECT_EQ(c.style, e.style) << std::hex << c.style << " against " << e.style;
    // Item has no field for this: a control with any extended style fails.
    EXPECT_EQ(c.ex_style, 0u);
    EXPECT_EQ(host::Narrow(c.text), e.text);
    EXPECT_EQ(c.x, e.x);
    EXPECT_EQ(c.y, e.y);
    EXPECT_EQ(c.cx, e.cx);
    EXPECT_EQ(c.cy, e.cy);
  }
}

// Of the controls listed below, only the warning's Cancel button leaves WS_VISIBLE out.
constexpr DWORD kShown = WS_CHILD | WS_VISIBLE;

TEST_F(ResourcesTest, TheMainDialogTemplate) {
  // Found by the name the program asks for, in any case.
  EXPECT_NE(FindResourceW(module_, u"L7x0", RT_DIALOG), nullptr);
  const host::ui::WindowInfo t = Template(IDD_MAIN);
  // The whole style word is compared, so an extra bit fails too. DS_SETFONT says that the template
  // carries a point size and a typeface, the two values checked further down.
  EXPECT_EQ(t.style, WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT);
  EXPECT_EQ(t.ex_style, 0u);
  EXPECT_EQ(host::Narrow(t.title), "Lynex Configuration Utility");
  EXPECT_EQ(t.x, 25);
  EXPECT_EQ(t.y, 5);
  EXPECT_EQ(t.cx, 120);
  EXPECT_EQ(t.cy, 97);
  EXPECT_EQ(t.point_size, 8);
  EXPECT_EQ(host::Narrow(t.face_name), "System");
  // CBS_DROPDOWNLIST lets the user pick an entry but not type one. The heights of 57 and 60 in the
  // two rows that use it include the dropped list, not just the closed box.
  const DWORD list = kShown | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
  ExpectControls(t,
                 {
                     {27, "ComboBox", list, "", 55, 7, 50, 57},
                     {110, "ComboBox", list, "", 55, 35, 52, 60},
                     {1901, "Static", kShown | SS_LEFT | WS_GROUP, "Interface", 20, 38, 30, 8},
                     {1911, "Static", kShown | SS_LEFT | WS_GROUP, "Ports", 19, 9, 18, 8},
                     {120, "Button", kShown | BS_AUTOCHECKBOX | WS_TABSTOP, "Apply All Ports", 9, 62, 63, 10},
                     {130, "Button", kShown | BS_PUSHBUTTON | WS_TABSTOP, "Save", 21, 76, 29, 14},
                     {140, "Button", kShown | BS_PUSHBUTTON | WS_TABSTOP, "Exit", 72, 76, 29, 14},
                     {1941, "Button", kShown | BS_GROUPBOX, "COM2:", 8, 23, 106, 37},
                 });
}

TEST_F(ResourcesTest, TheWarningDialogTemplate) {
  const host::ui::WindowInfo t = Template(MAKEINTRESOURCE(2003));
  EXPECT_EQ(t.style, WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SETFONT);
  // Puts an OK button in the caption. The template's own buttons start at y 73, below the dialog's
  // height of 45, while its text ends at 7 + 21 = 28.
  EXPECT_EQ(t.ex_style, WS_EX_CAPTIONOKBTN);
  EXPECT_EQ(host::Narrow(t.title), "Warning");
  EXPECT_EQ(t.x, 25);
  EXPECT_EQ(t.y, 5);
  EXPECT_EQ(t.cx, 150);
  EXPECT_EQ(t.cy, 45);
  EXPECT_EQ(t.point_size, 10);
  EXPECT_EQ(host::Narrow(t.face_name), "System");
  ExpectControls(t, {
                        {1, "Button", kShown | BS_DEFPUSHBUTTON, "OK", 79, 73, 50, 14},
                        {2, "Button", WS_CHILD | BS_PUSHBUTTON, "Cancel", 7, 73, 50, 14},
                        {2004, "Static", kShown | SS_LEFT, "Static", 7, 7, 140, 21},
                    });
}

TEST_F(ResourcesTest, TheStringTable) {
  struct Case {
    UINT id;
    const char* text;
  };
  const Case cases[] = {
      {1944, "Save configuration settings?\r\n"},
      {1945, "%s RS-232 not supported by Lynex 740.\r\n"},
      {1946, "%s Lynex 720 supports RS-232 only. \r\n"},
  };
  for (const Case& c : cases) {
    WCHAR text[128];
    // LoadStringW returns the number of characters copied without the terminator, which is what
    // strlen counts.
    EXPECT_EQ(LoadStringW(module_, c.id, text, 128), static_cast<int>(std::strlen(c.text)));
    EXPECT_EQ(host::Narrow(text), c.text) << c.id;
    // The utility loads them into 40 characters: each fits whole.
    WCHAR forty[40];
    // The longest, 1945, has 39 characters counting its %s and \r\n, so with the terminator it
    // fills the 40 exactly. One character more would be cut, and the returned length would no
    // longer match.
    EXPECT_EQ(LoadStringW(module_, c.id, forty, 40), static_cast<int>(std::strlen(c.text))) << c.id;
  }
}

TEST_F(ResourcesTest, TheApplicationIconGroup) {
  HRSRC group = FindResourceW(module_, MAKEINTRESOURCE(IDI_LYNCFG), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const GRPICONDIR*>(LockResource(LoadResource(module_, group)));
  // Fatal, because the loop below reads three entries of the directory.
  ASSERT_EQ(dir->idCount, 3u);
  struct Expected {
    BYTE size;
    BYTE colours;
  };
  const Expected expected[] = {{32, 4}, {32, 16}, {16, 4}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dir->idEntries[i].bWidth, expected[i].size) << i;
    EXPECT_EQ(dir->idEntries[i].bHeight, expected[i].size) << i;
    EXPECT_EQ(dir->idEntries[i].bColorCount, expected[i].colours) << i;
    // The group is only a directory: each image is an RT_ICON resource of its own, found by the
    // entry's nId.
    EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCE(dir->idEntries[i].nId), RT_ICON), nullptr) << i;
  }
}

}  // namespace
}  // namespace lyncfgtest
