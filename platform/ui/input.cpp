// User input: clicks, selections, keys and the caption's buttons, as Items that the window's
// own thread carries out. Each checks, when it is taken, that a user could do it then.
#include <algorithm>

#include "ui/ui.h"

namespace ui {
namespace {

// What the input sends the dialog once its state has changed: WM_COMMAND with MAKEWPARAM(id,
// code) and the control, or WM_CLOSE. Nothing while `dialog` is NULL.
struct Notice {
  HWND dialog = nullptr;
  UINT msg = WM_COMMAND;
  int id = 0;
  int code = BN_CLICKED;
  HWND control = nullptr;
};

using Act = std::function<std::string(Window& dialog, Notice* notice)>;

// Builds an item in two steps. `apply` changes state with S().mu held and returns a refusal, or an
// empty string. `notify` then sends what `apply` left in the shared Notice; it needs the mutex
// free, because dialog handlers call functions that lock it.
std::shared_ptr<Item> Input(HWND window, Act act) {
  auto item = std::make_shared<Item>();
  item->type = Item::Type::kInput;
  item->hwnd = window;
  auto notice = std::make_shared<Notice>();
  item->apply = [window, act = std::move(act), notice] {
    // Looked up by handle when the item runs, not when it is made. A dialog that closed while the
    // item was queued gives a refusal instead of a stale pointer.
    Window* d = FindLocked(window);
    const std::string why = CheckDialogUsableLocked(d);
    return why.empty() ? act(*d, notice.get()) : why;
  };
  item->notify = [notice] {
    // Still null after a refusal, or after an action that has nothing to report, such as moving
    // the focus with Tab.
    if (!notice->dialog) return;
    if (notice->msg == WM_CLOSE) {
      Dispatch(notice->dialog, WM_CLOSE, 0, 0);
    } else {
      Dispatch(notice->dialog, WM_COMMAND, MAKEWPARAM(notice->id, notice->code),
               reinterpret_cast<LPARAM>(notice->control));
    }
  };
  return item;
}

std::string Which(const Window& c) {
  return "control " + std::to_string(c.id);
}

Window* ControlLocked(const Window& d, int id) {
  for (HWND h : d.controls) {
    Window* c = FindLocked(h);
    if (c && c->id == id) return c;
  }
  return nullptr;
}

// A press of a usable button: an auto check box changes state first; the button takes the focus.
std::string PressLocked(Window& d, Window& c, Notice* notice) {
  switch (c.control) {
    case ControlType::kStatic: return Which(c) + " is a static control";
    case ControlType::kGroupBox: return Which(c) + " is a group box";
    case ControlType::kComboBox: return Which(c) + " is a combo box: select an item";
    case ControlType::kCheckBox: {
      const DWORD type = c.style & BS_TYPEMASK;
      // The auto styles change here, before the dialog hears of the click, so its handler reads
      // the new state. A check box without an auto style keeps its state until the dialog sets it.
      if (type == BS_AUTOCHECKBOX) c.check = c.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
      // Steps through unchecked, checked and indeterminate: 0, 1, 2 and back to 0.
      if (type == BS_AUTO3STATE) c.check = (c.check + 1) % 3;
      break;
    }
    case ControlType::kPushButton: break;
  }
  d.focus = c.handle;
  *notice = {d.handle, WM_COMMAND, c.id, BN_CLICKED, c.handle};
  S().changed.notify_all();
  return "";
}

// Moves a combo box's selection; only a change is notified.
std::string SelectLocked(Window& d, Window& c, int index, Notice* notice) {
  if (c.control != ControlType::kComboBox) return Which(c) + " is not a combo box";
  if (index < 0 || index >= static_cast<int>(c.items.size()))
    return Which(c) + " has no item " + std::to_string(index);
  d.focus = c.handle;
  // Compared before the assignment below overwrites the old selection. Choosing the item that is
  // already selected still moves the focus, but sends nothing.
  if (c.selection != index) *notice = {d.handle, WM_COMMAND, c.id, CBN_SELCHANGE, c.handle};
  c.selection = index;
  S().changed.notify_all();
  return "";
}

// Sets `out` whenever the control exists, even if it is refused, so callers must go by the
// returned reason and not by the pointer.
std::string UsableControlLocked(Window& d, int id, Window** out) {
  Window* c = ControlLocked(d, id);
  if (!c) return "the dialog has no control " + std::to_string(id);
  *out = c;
  return CheckUsableLocked(d, *c);
}

// Moves the focus among the tab stops a user could reach, in template order and wrapping at both
// ends. With no such control the focus stays where it is.
void MoveFocusLocked(Window& d, bool backwards) {
  std::vector<HWND> stops;
  for (HWND h : d.controls) {
    const Window* c = FindLocked(h);
    if (c && (c->style & WS_TABSTOP) && CheckUsableLocked(d, *c).empty()) stops.push_back(h);
  }
  if (stops.empty()) return;
  const auto at = std::find(stops.begin(), stops.end(), d.focus);
  // Used when the current focus is not among the stops: Tab then starts at the first and Shift+Tab
  // at the last.
  size_t i = backwards ? stops.size() - 1 : 0;
  if (at != stops.end()) {
    const size_t cur = static_cast<size_t>(at - stops.begin());
    // Adding the size before subtracting keeps the unsigned value from wrapping. With 3 stops,
    // going back from 0 gives (0 + 3 - 1) % 3 = 2.
    i = backwards ? (cur + stops.size() - 1) % stops.size() : (cur + 1) % stops.size();
  }
  d.focus = stops[i];
  S().changed.notify_all();
}

// Enter: the focused push button, else the default push button, else IDOK.
std::string EnterLocked(Window& d, Notice* notice) {
  Window* focus = FindLocked(d.focus);
  if (focus && focus->control == ControlType::kPushButton && CheckUsableLocked(d, *focus).empty()) {
    *notice = {d.handle, WM_COMMAND, focus->id, BN_CLICKED, focus->handle};
    return "";
  }
  // The high word holds DC_HASDEFID and has to be removed before the id is used.
  const int id = LOWORD(DefaultIdLocked(d));
  const Window* c = ControlLocked(d, id);
  // A default button that is disabled blocks Enter. One that doesn't exist does not: the command
  // is then sent with a null control.
  if (c && (c->style & WS_DISABLED)) return "the default button is disabled";
  *notice = {d.handle, WM_COMMAND, id, BN_CLICKED, c ? c->handle : nullptr};
  return "";
}

// Sends IDCANCEL even when the dialog has no Cancel control, but is refused if there is one and it
// is disabled.
std::string EscapeLocked(Window& d, Notice* notice) {
  const Window* c = ControlLocked(d, IDCANCEL);
  if (c && (c->style & WS_DISABLED)) return "the Cancel button is disabled";
  *notice = {d.handle, WM_COMMAND, IDCANCEL, BN_CLICKED, c ? c->handle : nullptr};
  return "";
}

std::string KeyLocked(Window& d, UINT key, bool shift, Notice* notice) {
  Window* focus = FindLocked(d.focus);
  switch (key) {
    case VK_RETURN: return EnterLocked(d, notice);
    case VK_ESCAPE: return EscapeLocked(d, notice);
    case VK_TAB: MoveFocusLocked(d, shift); return "";
    case VK_SPACE:
      if (!focus || (focus->control != ControlType::kPushButton && focus->control != ControlType::kCheckBox))
        return "no button has the focus";
      return PressLocked(d, *focus, notice);
    case VK_UP:
    case VK_DOWN: {
      if (!focus || focus->control != ControlType::kComboBox) return "no combo box has the focus";
      const int last = static_cast<int>(focus->items.size()) - 1;
      // Moves by one and stops at the ends: with 5 items and 4 selected, Down gives 5, clamped to
      // 4, and SelectLocked then sends nothing. Without a selection either key picks item 0.
      int index = focus->selection + (key == VK_DOWN ? 1 : -1);
      if (focus->selection == CB_ERR) index = 0;
      index = std::clamp(index, 0, last);
      return last < 0 ? "" : SelectLocked(d, *focus, index, notice);
    }
    default: return "the dialog manager does not handle key " + std::to_string(key);
  }
}

}  // namespace

bool HasCloseBoxLocked(const Window& w) {
  // WS_CAPTION consists of two bits, so the whole mask is compared. A window with just a border
  // has one of them and would pass a plain nonzero test.
  return (w.style & WS_CAPTION) == WS_CAPTION && (w.style & WS_SYSMENU);
}

// Keeps the id and not the control, which is looked up and checked when the item runs.
std::shared_ptr<Item> ClickInput(HWND dialog, int id) {
  return Input(dialog, [id](Window& d, Notice* notice) {
    Window* c = nullptr;
    std::string why = UsableControlLocked(d, id, &c);
    return why.empty() ? PressLocked(d, *c, notice) : why;
  });
}

std::shared_ptr<Item> SelectInput(HWND dialog, int id, int index) {
  return Input(dialog, [id, index](Window& d, Notice* notice) {
    Window* c = nullptr;
    std::string why = UsableControlLocked(d, id, &c);
    return why.empty() ? SelectLocked(d, *c, index, notice) : why;
  });
}

std::shared_ptr<Item> KeyInput(HWND window, UINT key, bool shift) {
  return Input(window, [key, shift](Window& d, Notice* notice) { return KeyLocked(d, key, shift, notice); });
}

// The Notice gets just the window and WM_CLOSE, because `notify` ignores the id, code and control
// for that message.
std::shared_ptr<Item> CloseBoxInput(HWND window) {
  return Input(window, [](Window& d, Notice* notice) -> std::string {
    if (!HasCloseBoxLocked(d)) return "the window has no close box";
    *notice = {d.handle, WM_CLOSE};
    return "";
  });
}

// The OK button in the caption is not a control, so the command carries IDOK with a null handle,
// and no OK control in the dialog is looked at.
std::shared_ptr<Item> CaptionOkInput(HWND window) {
  return Input(window, [](Window& d, Notice* notice) -> std::string {
    if (!(d.ex_style & WS_EX_CAPTIONOKBTN)) return "the window has no OK button in its caption";
    *notice = {d.handle, WM_COMMAND, IDOK, BN_CLICKED, nullptr};
    return "";
  });
}

}  // namespace ui
