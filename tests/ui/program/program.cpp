// uiprogram.exe: see program.h.
#include "program.h"

namespace {

// The program's dialogs, strings and icons are constant tables, gathered in ResourceScript, and
// WinMain picks what to do by the first word of the command line. "exit", "notify" and "relay"
// each do one small job and return a number. Anything else opens the Counter dialog, which
// CounterProc serves until OK or Cancel ends it, and the button's id is returned. The tests depend
// on the ids, positions, styles and order in these tables.
constexpr DWORD kVisible = WS_CHILD | WS_VISIBLE;

// Positions and sizes are in dialog units. The order is also the tab order, so Count, the first
// tab stop, gets the focus when the dialog opens. The count of 4 in kDialogs must be kept in step.
const RESOURCE_CONTROL kCounterControls[] = {
    {u"STATIC", u"clicks: 0", kCountText, kVisible | SS_LEFT, 0, 7, 7, 100, 8},
    {u"BUTTON", u"Count", kCountButton, kVisible | BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 20, 40, 14},
    {u"BUTTON", u"OK", IDOK, kVisible | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 50, 20, 40, 14},
    {u"BUTTON", u"Cancel", IDCANCEL, kVisible | BS_PUSHBUTTON | WS_TABSTOP, 0, 93, 20, 40, 14},
};

// The odd ones serve particular tests: Hidden lacks WS_VISIBLE, Outside starts at 130 in a dialog
// 110 units high, and kLowCombo's list would reach down to 100 + 60 = 160. Adding WS_TABSTOP to a
// control here changes the expected Tab order.
const RESOURCE_CONTROL kControls[] = {
    {u"STATIC", u"Static text", kStatic, kVisible | SS_LEFT, 0, 7, 7, 80, 8},
    {u"BUTTON", u"Push", kPush, kVisible | BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 20, 40, 14},
    {u"BUTTON", u"Default", kDefPush, kVisible | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 50, 20, 40, 14},
    {u"BUTTON", u"Auto", kAutoCheck, kVisible | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, 38, 50, 10},
    {u"BUTTON", u"Plain", kPlainCheck, kVisible | BS_CHECKBOX | WS_TABSTOP, 0, 60, 38, 50, 10},
    {u"BUTTON", u"Group", kGroup, kVisible | BS_GROUPBOX, 0, 4, 50, 150, 30},
    {u"COMBOBOX", u"", kCombo, kVisible | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 7, 60, 60, 50},
    {u"COMBOBOX", u"", kSortedCombo, kVisible | CBS_DROPDOWNLIST | CBS_SORT | WS_TABSTOP, 0, 80, 60, 60, 50},
    {u"BUTTON", u"Hidden", kHiddenPush, WS_CHILD | BS_PUSHBUTTON, 0, 7, 85, 40, 14},
    {u"BUTTON", u"Disabled", kDisabledPush, kVisible | WS_DISABLED | BS_PUSHBUTTON, 0, 50, 85, 40, 14},
    {u"BUTTON", u"Outside", kOutsidePush, kVisible | BS_PUSHBUTTON, 0, 7, 130, 40, 14},
    {u"COMBOBOX", u"", kLowCombo, kVisible | CBS_DROPDOWNLIST, 0, 100, 100, 50, 60},
    {u"BUTTON", u"Cancel", IDCANCEL, kVisible | BS_PUSHBUTTON, 0, 93, 85, 40, 14},
};

// With neither a default button nor Cancel, Enter and Esc have no control to press and fall back
// on IDOK and IDCANCEL.
const RESOURCE_CONTROL kNoDefaultControls[] = {
    {u"BUTTON", u"One", kPush, kVisible | BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 7, 40, 14},
};

// No OK control: the command has to come from the caption's own button.
const RESOURCE_CONTROL kCaptionOkControls[] = {
    {u"STATIC", u"Text", kStatic, kVisible | SS_LEFT, 0, 7, 7, 80, 8},
};

// The template itself is sound; it is the EDIT class that makes the dialog fail to open.
const RESOURCE_CONTROL kBadClassControls[] = {
    {u"EDIT", u"", kStatic, kVisible, 0, 7, 7, 80, 12},
};

const RESOURCE_CONTROL kCustomControls[] = {
    {u"MyControl", u"", kStatic, kVisible, 0, 7, 7, 80, 12},
};

// WS_VISIBLE is left out, as the dialog is shown without it. WS_SYSMENU gives the close box.
// DS_SETFONT says that a point size and a face name follow, so the numbered dialog, which lacks
// it, has 0 and null there.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;

const RESOURCE_DIALOG kDialogs[] = {
    {u"Counter", kDialogStyle, 0, 0, 0, 140, 40, u"Counter", 8, u"System", kCounterControls, 4},
    {u"Controls", kDialogStyle, 0, 10, 10, 160, 110, u"Controls", 8, u"System", kControls,
     sizeof kControls / sizeof kControls[0]},
    {u"NoDefault", WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 60, 30, u"No default", 8, u"System",
     kNoDefaultControls, 1},
    {u"CaptionOk", WS_POPUP | WS_CAPTION | DS_SETFONT, WS_EX_CAPTIONOKBTN, 0, 0, 100, 30, u"Caption OK", 10,
     u"System", kCaptionOkControls, 1},
    {u"BadClass", kDialogStyle, 0, 0, 0, 100, 30, u"Bad class", 8, u"System", kBadClassControls, 1},
    {u"Custom", kDialogStyle, 0, 0, 0, 100, 30, u"Custom", 8, u"System", kCustomControls, 1},
    {MAKEINTRESOURCE(kNumberedDialog), WS_POPUP | WS_CAPTION, 0, 0, 0, 50, 20, u"Numbered", 0, nullptr,
     nullptr, 0},
};

// String resources are stored in blocks of 16, numbered id / 16 + 1. So 15 is the last of block 1,
// 16 the first of block 2, and 300 falls in block 19 at place 12. The id 15 is given twice with
// different texts.
const RESOURCE_STRING kStrings[] = {
    {1, u"one"}, {15, u"fifteen"}, {16, u"sixteen"}, {300, u"three hundred"}, {15, u"a second fifteen"},
};

// Four colours fit an image of 2 bits per pixel and the sixteen below one of 4 bits. The digits in
// the image rows are indexes into these tables.
const DWORD kFour[] = {0x000000, 0xFF0000, 0x00FF00, 0xFFFFFF};
const DWORD kSixteen[] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
                          0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
const char* const kBig[] = {
    "F.............................FF", "0123456789ABCDEF0123456789ABCDEF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "3333333333333333333333333333333.",
};
const char* const kSmall[] = {
    "0123012301230123", "................", "3333333333333333", "3333333333333333",
    "3333333333333333", "3333333333333333", "3333333333333333", "3333333333333333",
    "3333333333333333", "3333333333333333", "3333333333333333", "3333333333333333",
    "3333333333333333", "3333333333333333", "3333333333333333", "2222222222222222",
};
// The second row has two characters where the image is declared four wide.
const char* const kWrong[] = {"0123", "01", "0123", "0123"};

// Width, height and bits per pixel must agree with the rows and the colour table: 32 strings for
// the big image, 16 for the small one.
const RESOURCE_ICON_IMAGE kImages[] = {{32, 32, 4, kSixteen, kBig}, {16, 16, 2, kFour, kSmall}};
const RESOURCE_ICON_IMAGE kWrongImages[] = {{4, 4, 2, kFour, kWrong}};
const RESOURCE_ICON_GROUP kIcons[] = {
    {u"Broken", kWrongImages, 1},
    {MAKEINTRESOURCE(kIconGroup), kImages, 2},
};

// Belongs to the process, not to a dialog, so the count would go on if the dialog were opened
// again.
int g_clicks = 0;

// TRUE for WM_INITDIALOG lets the dialog manager set the focus. Other messages except WM_COMMAND
// get FALSE and so its default handling: WM_CLOSE comes back as a command with IDCANCEL and ends
// the dialog below. Commands with an unknown id are answered TRUE and have no effect.
BOOL CALLBACK CounterProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg != WM_COMMAND) return FALSE;
  const int id = LOWORD(wParam);
  if (id == kCountButton) {
    WCHAR text[32];
    // Counted up before it is written, so the first press shows "clicks: 1". The longest int takes
    // 11 characters, which with "clicks: " and the terminator makes 20 of the 32.
    StringCchPrintfW(text, 32, u"clicks: %d", ++g_clicks);
    SetDlgItemTextW(hDlg, kCountText, text);
  } else if (id == IDOK || id == IDCANCEL) {
    EndDialog(hDlg, id);
  }
  return TRUE;
}

// Matches a whole word at the start of the line and points rest at what follows one space. "exit
// 5" gives "5" and "exit" an empty rest, while "exits" does not match and leaves rest as it was.
// line[n] is read only when the first n characters matched, so it lies within the string.
bool Starts(LPCWSTR line, LPCWSTR word, LPCWSTR* rest) {
  const size_t n = wcslen(word);
  if (wcsncmp(line, word, n) != 0 || (line[n] != 0 && line[n] != u' ')) return false;
  *rest = line[n] ? line + n + 1 : line + n;
  return true;
}

}  // namespace

// A const at namespace scope has internal linkage by default, so the exported declaration must
// come before the definition.
TEST_EXPORT const RESOURCE_SCRIPT ResourceScript;
// The dialog and string counts follow their arrays; the 2 for the icon groups is written by hand
// and must change with kIcons.
const RESOURCE_SCRIPT ResourceScript = {
    kDialogs, sizeof kDialogs / sizeof kDialogs[0], kStrings, sizeof kStrings / sizeof kStrings[0], kIcons, 2,
};

TEST_EXPORT int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd) {
  LPCWSTR rest = nullptr;
  // _wtol gives 0 when there are no digits, so "exit" alone returns 0 and "exit 7" returns 7.
  if (Starts(lpCmdLine, u"exit", &rest)) return _wtol(rest);
  if (Starts(lpCmdLine, u"notify", &rest)) {
    // A null module means the running program. The two paths agree if hInstance is the program's
    // own module, and the result says so: 0 for equal, 1 for different.
    WCHAR own[MAX_PATH], by_instance[MAX_PATH];
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    GetModuleFileNameW(hInstance, by_instance, MAX_PATH);
    CeHandleAppNotifications(own);
    return wcscmp(own, by_instance) == 0 ? 0 : 1;
  }
  if (Starts(lpCmdLine, u"relay", &rest)) {
    // All the text after "relay " is the title, spaces included, and it must match a whole title.
    HWND target = FindWindowW(nullptr, rest);
    // Blocks until the target has answered, then returns that answer cut to an int. -2 means no
    // such window, but a target could also answer -2.
    return target ? static_cast<int>(SendMessageW(target, kRelayMessage, 0, 99)) : -2;
  }
  // The template is named "Counter"; resource names are matched without regard to case.
  return DialogBoxParamW(hInstance, u"counter", nullptr, CounterProc, 0);
}
