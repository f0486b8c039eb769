// The controls' own messages: static, push button, check box, group box and the drop-down
// list combo box.
#include <algorithm>

#include "ui/ui.h"

namespace ui {
namespace {

// More items than a combo box takes.
constexpr size_t kMaxItems = 32767;
// Longest item text.
constexpr size_t kMaxItemChars = 0xFFFF;

// The length test comes first, so a text shorter than the prefix fails instead of being compared
// in part.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Orders by lower-cased characters, then by length: "ab" comes before "ABC". Texts that differ
// only in case are neither less nor greater, so the sorted insert treats them as equal.
bool LessNoCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const WCHAR x = towlower(a[i]), y = towlower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

LRESULT ButtonMessage(HWND h, UINT msg, WPARAM wparam) {
  if (msg == BM_CLICK) {
    HWND dialog = GetParent(h);
    // A click sent by a program takes the same path as a user's: the same checks, state change and
    // notification. It is processed here directly instead of being queued. The caller gets 0 even
    // if the click is refused.
    std::shared_ptr<Item> click = ClickInput(dialog, GetDlgCtrlID(h));
    std::unique_lock<std::mutex> lock(S().mu);
    ProcessLocked(lock, click);
    return 0;
  }
  std::lock_guard<std::mutex> lock(S().mu);
  Window* w = FindLocked(h);
  if (!w || w->control != ControlType::kCheckBox) return 0;
  if (msg == BM_GETCHECK) return w->check;
  if (msg == BM_SETCHECK) {
    const DWORD type = w->style & BS_TYPEMASK;
    const bool three_state = type == BS_3STATE || type == BS_AUTO3STATE;
    // Indeterminate needs a three-state style. On a plain check box a `wparam` of 2 is just
    // nonzero and gives BST_CHECKED.
    w->check = static_cast<int>(wparam) == BST_INDETERMINATE && three_state ? BST_INDETERMINATE
               : wparam                                                     ? BST_CHECKED
                                                                            : BST_UNCHECKED;
    S().changed.notify_all();
  }
  return 0;
}

// Index of the first item from `start` + 1 on (wrapping round to `start`) that matches.
template <class Match>
LRESULT FindItem(const std::vector<std::u16string>& items, WPARAM start, Match match) {
  // Signed arithmetic, so that a start of -1 works: the first index tried is then (-1 + 1) % n =
  // 0. With 3 items and start 1 the order is 2, 0, 1, so the start item itself is tried last. An
  // empty list skips the loop.
  const auto n = static_cast<long long>(items.size());
  long long from = static_cast<long long>(static_cast<int>(start));
  // A start outside the list searches from the top instead of failing.
  if (from < -1 || from >= n) from = -1;
  for (long long k = 1; k <= n; ++k) {
    const long long i = (from + k) % n;
    if (match(items[static_cast<size_t>(i)])) return static_cast<LRESULT>(i);
  }
  return CB_ERR;
}

LRESULT ComboMessage(HWND h, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::u16string arg;
  const bool takes_string =
      msg == CB_ADDSTRING || msg == CB_INSERTSTRING || msg == CB_FINDSTRING || msg == CB_FINDSTRINGEXACT;
  // The caller's string is copied before the mutex is taken, and one that can't be read fails the
  // message before the list is touched.
  if (takes_string && !ReadCallerString(reinterpret_cast<LPCWSTR>(lparam), kMaxItemChars, &arg))
    return CB_ERR;

  std::u16string text;  // CB_GETLBTEXT: copied to the caller once the lock is given up
  {
    std::lock_guard<std::mutex> lock(S().mu);
    Window* w = FindLocked(h);
    if (!w) return CB_ERR;
    auto& items = w->items;
    const auto count = static_cast<LRESULT>(items.size());
    // Goes through int so that a 32-bit -1 passed in `wparam` becomes -1 and not a large positive
    // index.
    const auto index = static_cast<LRESULT>(static_cast<int>(wparam));
    const bool in_range = index >= 0 && index < count;
    switch (msg) {
      case CB_ADDSTRING:
      case CB_INSERTSTRING: {
        if (items.size() >= kMaxItems) return CB_ERRSPACE;
        size_t at = items.size();
        // For CB_INSERTSTRING, -1 appends and an index equal to the count is also accepted as the
        // end. It ignores CBS_SORT, which applies to CB_ADDSTRING alone.
        if (msg == CB_INSERTSTRING && index != -1) {
          if (!in_range && index != count) return CB_ERR;
          at = static_cast<size_t>(index);
        } else if (msg == CB_ADDSTRING && (w->style & CBS_SORT)) {
          // The upper bound puts a new item behind its equals: adding "apple" to {"Apple", "pear"}
          // gives index 1. The search relies on the list being in LessNoCase order already.
          at = static_cast<size_t>(std::upper_bound(items.begin(), items.end(), arg, LessNoCase) -
                                   items.begin());
        }
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(arg));
        // Keeps the same item selected when the new one lands at or before it: selection 2 with an
        // insert at 1 becomes 3. No selection is -1, which is below every position and so stays.
        if (w->selection >= static_cast<int>(at)) ++w->selection;
        S().changed.notify_all();
        return static_cast<LRESULT>(at);
      }
      case CB_DELETESTRING:
        if (!in_range) return CB_ERR;
        items.erase(items.begin() + index);
        // The selection follows its item; deleting the selected item leaves none.
        if (w->selection == index) {
          w->selection = CB_ERR;
        } else if (w->selection > index) {
          --w->selection;
        }
        S().changed.notify_all();
        return static_cast<LRESULT>(items.size());
      case CB_RESETCONTENT:
        items.clear();
        w->selection = CB_ERR;
        S().changed.notify_all();
        return CB_OKAY;
      case CB_GETCOUNT: return count;
      case CB_GETCURSEL: return w->selection;
      case CB_SETCURSEL:
        // An index out of range clears the selection. That is how -1 deselects, and CB_ERR is then
        // the normal answer.
        w->selection = in_range ? static_cast<int>(index) : CB_ERR;
        S().changed.notify_all();
        return in_range ? index : CB_ERR;
      // The length leaves out the terminator, so the buffer for CB_GETLBTEXT needs one more
      // character.
      case CB_GETLBTEXTLEN: return in_range ? static_cast<LRESULT>(items[index].size()) : CB_ERR;
      case CB_GETLBTEXT:
        if (!in_range || !lparam) return CB_ERR;
        // Copied because `items` may change as soon as the lock is released. Of all the cases,
        // this is the one that leaves the switch to run the code below the block.
        text = items[index];
        break;
      case CB_FINDSTRING:
        return FindItem(items, wparam, [&](const std::u16string& s) { return StartsWithNoCase(s, arg); });
      case CB_FINDSTRINGEXACT:
        return FindItem(items, wparam, [&](const std::u16string& s) { return EqualNoCase(s, arg); });
      default: return 0;
    }
  }
  // The message carries no capacity: the caller's buffer must take the text and its terminator.
  auto* out = reinterpret_cast<LPWSTR>(lparam);
  // For "abc" four characters must be writable, while the value returned is 3.
  if (IsBadWritePtr(out, (text.size() + 1) * sizeof(WCHAR))) return CB_ERR;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return static_cast<LRESULT>(text.size());
}

}  // namespace

// Looks up the control's type under the mutex, then lets go of it before passing the message on,
// because the handlers lock it again and it is not recursive.
LRESULT ControlMessage(HWND h, UINT msg, WPARAM wparam, LPARAM lparam) {
  ControlType type;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    const Window* w = FindLocked(h);
    if (!w) return 0;
    type = w->control;
  }
  LRESULT r = 0;
  if (type != ControlType::kComboBox && TextMessage(h, msg, wparam, lparam, &r)) return r;
  switch (type) {
    case ControlType::kPushButton:
    case ControlType::kCheckBox:
    // A group box shares the button code, but BM_CLICK on it changes nothing: PressLocked refuses
    // it.
    case ControlType::kGroupBox: return ButtonMessage(h, msg, wparam);
    case ControlType::kComboBox:
      // A drop-down list shows its selected item; it has no text of its own to set.
      if (msg == WM_GETTEXT || msg == WM_GETTEXTLENGTH || msg == WM_SETTEXT)
        return msg == WM_SETTEXT ? CB_ERR : 0;
      return ComboMessage(h, msg, wparam, lparam);
    case ControlType::kStatic: return 0;
  }
  return 0;
}

// True if any part of the control overlaps the client area; merely touching an edge is not enough.
// In a dialog 100 units wide, x = 99 is inside and x = 100 is not; x = -10 with a width of 10 is
// outside too.
bool InsideClientLocked(const Window& dialog, const Window& control) {
  // A combo box's template height can include its dropped list, so no more than the height of the
  // closed field counts. Otherwise a field above the top edge could pass because of its list.
  const short height =
      control.control == ControlType::kComboBox ? std::min(control.cy, kComboFieldUnits) : control.cy;
  return control.x < dialog.cx && control.x + control.cx > 0 && control.y < dialog.cy &&
         control.y + height > 0;
}

// Returns the reason a user could not act on the window, or an empty string if they could. Null is
// accepted, so a failed lookup can be passed straight in.
std::string CheckDialogUsableLocked(const Window* dialog) {
  if (!dialog) return "the window is gone";
  if (dialog->kind == Kind::kControl || dialog->kind == Kind::kHost) return "not a dialog or message box";
  if (!(dialog->style & WS_VISIBLE)) return "the dialog is not shown";
  if (dialog->style & WS_DISABLED) return "the dialog is disabled (a window it owns is open)";
  return "";
}

// Covers the control alone; callers check the dialog separately with CheckDialogUsableLocked.
std::string CheckUsableLocked(const Window& dialog, const Window& control) {
  const std::string which = "control " + std::to_string(control.id);
  if (!(control.style & WS_VISIBLE)) return which + " is not visible";
  if (control.style & WS_DISABLED) return which + " is disabled";
  if (!InsideClientLocked(dialog, control)) return which + " lies outside the dialog's client area";
  return "";
}

}  // namespace ui
