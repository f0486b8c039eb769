// Message boxes: a modal dialog laid out from the text, the icon and the buttons of its type.
#include <algorithm>

#include "ui/ui.h"

namespace ui {
namespace {

// MessageBoxW checks its arguments, has BoxTemplate turn the text, caption and type into a dialog
// template, creates the window and records the message, type and button ids on it before RunDialog
// starts. BoxProc then handles the dialog's messages: it focuses the default button and ends the
// dialog with the id of the button pressed. kButtonSets ties the two halves together, since one
// list gives both the buttons drawn and the answers accepted. The window records are shared state,
// looked up and changed under the mutex of S().
struct ButtonText {
  int id;
  std::u16string_view text;
};
constexpr ButtonText kButtonTexts[] = {
    {IDOK, u"OK"},         {IDCANCEL, u"Cancel"}, {IDABORT, u"Abort"}, {IDRETRY, u"Retry"},
    {IDIGNORE, u"Ignore"}, {IDYES, u"Yes"},       {IDNO, u"No"},
};

// The buttons of each MB_ type, by the type's value.
const std::vector<int> kButtonSets[] = {
    {IDOK},        {IDOK, IDCANCEL},    {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL},
    {IDYES, IDNO}, {IDRETRY, IDCANCEL},
};

// Layout in dialog units of the box's 8-point font.
constexpr short kMargin = 7;
constexpr short kIconSize = 20;
constexpr short kButtonWidth = 50;
constexpr short kButtonHeight = 14;
constexpr short kButtonGap = 6;
constexpr short kCharWidth = 4;   // an average character
constexpr short kLineHeight = 8;  // a line of text
constexpr size_t kWrapChars = 60;
constexpr short kMinWidth = 110;
constexpr int kTextId = 0xFFFF;
constexpr int kIconId = 0xFFFE;

std::u16string_view ButtonName(int id) {
  for (const ButtonText& b : kButtonTexts)
    if (b.id == id) return b.text;
  return u"";
}

// Lines of the text as shown: line ends break, long lines wrap at a blank.
std::vector<std::u16string> Lines(std::u16string_view text) {
  std::vector<std::u16string> lines(1);
  for (WCHAR c : text) {
    if (c == u'\r') continue;
    if (c == u'\n') {
      lines.emplace_back();
      continue;
    }
    lines.back().push_back(c);
    // The 61st character triggers the wrap. With the last blank at index 55, the line keeps its
    // first 55 characters, the blank is dropped and the 5 characters after it start the next line.
    // Without a blank the line stays at 61 characters and the next one starts empty.
    if (lines.back().size() > kWrapChars) {
      std::u16string& line = lines.back();
      const size_t blank = line.rfind(u' ');
      std::u16string rest = blank == std::u16string::npos ? std::u16string() : line.substr(blank + 1);
      if (blank != std::u16string::npos) line.resize(blank);
      lines.push_back(std::move(rest));
    }
  }
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

// The type bits index kButtonSets unchecked, so they must be 0 to 5; MessageBoxW refuses larger
// values first. The result of Lines only measures the text: the label gets it unwrapped.
DialogTemplate BoxTemplate(const std::u16string& text, const std::u16string& caption, UINT type) {
  const std::vector<int>& buttons = kButtonSets[type & MB_TYPEMASK];
  const bool icon = (type & MB_ICONMASK) != 0;
  const std::vector<std::u16string> lines = Lines(text);
  size_t longest = 0;
  for (const auto& l : lines) longest = std::max(longest, l.size());
  const short text_x = icon ? kMargin + kIconSize + kMargin : kMargin;
  const auto text_w = static_cast<short>(std::max<size_t>(longest, 1) * kCharWidth);
  const auto text_h = static_cast<short>(lines.size() * kLineHeight);
  const auto n = static_cast<short>(buttons.size());
  const short row_w = static_cast<short>(n * kButtonWidth + (n - 1) * kButtonGap);
  // The widest of text, button row and minimum wins. Three buttons take 3 * 50 + 2 * 6 = 162
  // units, so their box is at least 176 wide with its margins, while a lone OK under a short text
  // gets 110.
  const short width = std::max(
      {static_cast<short>(text_x + text_w + kMargin), static_cast<short>(row_w + 2 * kMargin), kMinWidth});
  // For one line of text beside an icon, body is 20, the label is centred at y = 7 + (20 - 8) / 2
  // = 13 and the buttons start at 7 + 20 + 7 = 34.
  const short body = std::max(text_h, icon ? kIconSize : short{0});
  const short buttons_y = static_cast<short>(kMargin + body + kMargin);

  DialogTemplate t;
  // A close box only where Esc has an answer: a Cancel button, or OK alone.
  const bool closable =
      std::find(buttons.begin(), buttons.end(), IDCANCEL) != buttons.end() || buttons == kButtonSets[MB_OK];
  t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SETFONT | (closable ? WS_SYSMENU : 0u);
  t.cx = width;
  t.cy = static_cast<short>(buttons_y + kButtonHeight + kMargin);
  t.caption = caption;
  t.point_size = 8;
  t.face = u"System";
  if (icon) {
    ControlTemplate c;
    c.class_name = u"Static";
    c.style = WS_CHILD | WS_VISIBLE | SS_ICON;
    c.id = kIconId;
    c.x = kMargin;
    c.y = kMargin;
    c.cx = kIconSize;
    c.cy = kIconSize;
    t.controls.push_back(c);
  }
  ControlTemplate label;
  label.class_name = u"Static";
  label.style = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
  label.id = kTextId;
  label.text = text;
  label.x = text_x;
  label.y = static_cast<short>(kMargin + (body - text_h) / 2);
  label.cx = text_w;
  label.cy = text_h;
  t.controls.push_back(label);
  // MB_DEFBUTTON2 is 0x100 and gives index 1. A number past the last button falls back to the last
  // one, so that one button is always the default.
  const int def = std::min<int>(static_cast<int>((type & MB_DEFMASK) >> 8), n - 1);
  short x = static_cast<short>((width - row_w) / 2);
  for (int i = 0; i < n; ++i) {
    ControlTemplate b;
    b.class_name = u"Button";
    b.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    b.id = buttons[static_cast<size_t>(i)];
    b.text = ButtonName(b.id);
    b.x = x;
    b.y = buttons_y;
    b.cx = kButtonWidth;
    b.cy = kButtonHeight;
    t.controls.push_back(b);
    x = static_cast<short>(x + kButtonWidth + kButtonGap);
  }
  return t;
}

BOOL CALLBACK BoxProc(HWND h, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_INITDIALOG) {
    // The default button has the focus.
    std::lock_guard<std::mutex> lock(S().mu);
    Window* d = FindLocked(h);
    const int def = LOWORD(DefaultIdLocked(*d));
    for (HWND c : d->controls) {
      const Window* w = FindLocked(c);
      if (w && w->id == def) d->focus = c;
    }
    // FALSE tells the dialog manager that the focus is already set, so it does not choose a
    // control itself.
    return FALSE;
  }
  if (msg != WM_COMMAND) return FALSE;
  const int id = LOWORD(wparam);
  // Copied under the lock, so that EndDialog is called with the lock released. If the window is
  // gone the list stays empty and the command has no effect.
  std::vector<int> buttons;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    const Window* d = FindLocked(h);
    if (d) buttons = d->buttons;
  }
  if (std::find(buttons.begin(), buttons.end(), id) != buttons.end()) {
    EndDialog(h, id);
  } else if (id == IDCANCEL && buttons == kButtonSets[MB_OK]) {
    // Esc on a box whose only button is OK answers OK.
    EndDialog(h, IDOK);
  }
  return TRUE;
}

}  // namespace
}  // namespace ui

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  HWND owner = nullptr;
  if (!ui::OwnerOf(hWnd, &owner)) return 0;
  // The types run from 0 to MB_RETRYCANCEL, one for each entry of kButtonSets; this check keeps
  // both lookups by type in range.
  if ((uType & MB_TYPEMASK) > MB_RETRYCANCEL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string text, caption = u"Error";
  // A text that is null or cannot be read is shown as empty; a caption in the same state becomes
  // "Error". Neither makes the call fail.
  if (lpText && !ui::ReadCallerString(lpText, 0xFFFF, &text)) text.clear();
  if (lpCaption && !ui::ReadCallerString(lpCaption, 0xFFFF, &caption)) caption = u"Error";
  const ui::DialogTemplate t = ui::BoxTemplate(text, caption, uType);
  const HWND box = ui::CreateDialogWindow(t, ui::Kind::kMessageBox, owner, &ui::BoxProc);
  {
    // This must come before RunDialog: BoxProc accepts only ids found in buttons, and with an
    // empty list no press would end the box.
    std::lock_guard<std::mutex> lock(ui::S().mu);
    ui::Window* w = ui::FindLocked(box);
    w->message = text;
    w->box_type = uType;
    w->buttons = ui::kButtonSets[uType & MB_TYPEMASK];
  }
  return ui::RunDialog(box, 0);
}
