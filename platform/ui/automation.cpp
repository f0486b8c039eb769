// The automation interface: what the window system shows, bounded waits on it, and user
// actions carried out by the windows' own threads.
#include <algorithm>

#include "host/host.h"
#include "ui/ui.h"

namespace host::ui {
namespace {

using ::ui::FindLocked;
using ::ui::Kind;
using ::ui::S;
using ::ui::Window;

// Builds a snapshot that stays valid after the mutex is given up. The caller holds S().mu, and `c`
// is one of `d`'s controls.
ControlInfo ControlInfoLocked(const Window& d, const Window& c) {
  ControlInfo i;
  i.hwnd = c.handle;
  i.id = c.id;
  i.class_name = c.class_name;
  ::ui::CopyLayout(c, &i);
  i.text = c.text;
  i.visible = (c.style & WS_VISIBLE) != 0;
  i.enabled = !(c.style & WS_DISABLED);
  // An empty reason means usable: shown, enabled and at least partly inside the client area. The
  // dialog's own state is not part of this test, so a control can be reachable while its dialog is
  // disabled.
  i.reachable = ::ui::CheckUsableLocked(d, c).empty();
  i.focused = d.focus == c.handle;
  i.items = c.items;
  i.selection = c.selection;
  i.check = c.check;
  return i;
}

// True once the window's thread is idle in its modal loop. The queue has to be empty as well,
// because a thread that was just handed an item keeps `waiting` set until it wakes up and takes
// the mutex again.
bool WaitingLocked(const Window& w) {
  auto t = S().threads.find(w.thread);
  return t != S().threads.end() && t->second->waiting && t->second->queue.empty();
}

// Copies the window and its controls, in their stored order, for use without the lock. The waits
// below build one of these for each candidate window they pass to a predicate.
WindowInfo InfoLocked(const Window& w) {
  WindowInfo i;
  i.hwnd = w.handle;
  i.kind = w.kind == Kind::kMessageBox ? WindowKind::kMessageBox
           : w.kind == Kind::kHost     ? WindowKind::kHost
                                       : WindowKind::kDialog;
  i.class_name = w.class_name;
  i.title = w.text;
  ::ui::CopyLayout(w, &i);
  i.point_size = w.point_size;
  i.face_name = w.face;
  i.owner = w.owner;
  i.thread = w.thread;
  i.process = w.process;
  i.visible = (w.style & WS_VISIBLE) != 0;
  i.enabled = !(w.style & WS_DISABLED);
  i.waiting = WaitingLocked(w);
  i.close_box = w.kind != Kind::kHost && ::ui::HasCloseBoxLocked(w);
  i.caption_ok = (w.ex_style & WS_EX_CAPTIONOKBTN) != 0;
  for (HWND h : w.controls) {
    const Window* c = FindLocked(h);
    // A handle that no longer resolves is left out, so `controls` can be shorter than the window's
    // own list.
    if (c) i.controls.push_back(ControlInfoLocked(w, *c));
  }
  i.message = w.message;
  i.box_type = w.box_type;
  i.buttons = w.buttons;
  return i;
}

// Returns the windows that are not controls, highest `order` first. The pointers belong to the
// window table, so they may be used only while the caller still holds the mutex.
std::vector<const Window*> TopLevelLocked() {
  std::vector<const Window*> out;
  for (const auto& [value, w] : S().windows)
    if (w->kind != Kind::kControl) out.push_back(w.get());
  std::sort(out.begin(), out.end(), [](const Window* a, const Window* b) { return a->order > b->order; });
  return out;
}

// Hands the input to the window's thread and waits until that thread has checked it and is
// done with it (waits for the user again, or has left its modal loops).
bool Act(const std::shared_ptr<::ui::Item>& item, Options options, std::string* error) {
  // Lets the rest write to `why` even when the caller passed no error string. On success the
  // string ends up empty, which also clears an older message.
  std::string ignored;
  std::string& why = error ? *error : ignored;
  ::ui::System& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  const Window* w = ::ui::FindTopLevelLocked(item->hwnd);
  // Checked here for a quick refusal, and again by the item when the thread takes it, since the
  // dialog may have changed in between.
  why = ::ui::CheckDialogUsableLocked(w);
  if (!why.empty()) return false;
  auto t = s.threads.find(w->thread);
  if (t == s.threads.end() || t->second->gone) {
    why = "the window's thread has ended";
    return false;
  }
  // Keeps the Thread object alive through the waits, which give up the mutex and so let the thread
  // map change.
  std::shared_ptr<::ui::Thread> thread = t->second;
  thread->queue.push_back(item);
  thread->cv.notify_all();
  // One deadline covers both waits. With a timeout of 5000 ms, a thread that takes 3000 ms to
  // accept the input has 2000 ms left to finish it.
  const ULONGLONG deadline = host::Now() + options.timeout_ms;
  // The comparison comes first because the times are unsigned: subtracting past the deadline would
  // wrap round to a huge wait.
  auto left = [&] { return static_cast<DWORD>(deadline > host::Now() ? deadline - host::Now() : 0); };
  if (!plat::WaitFor(s.changed, lock, left(), [&] { return item->checked; })) {
    auto& q = thread->queue;
    // Input that is still queued is withdrawn, so that it can't take effect after the caller has
    // been told it failed.
    q.erase(std::remove(q.begin(), q.end(), item), q.end());
    why = "the window's thread did not take the input within " + std::to_string(options.timeout_ms) + " ms";
    return false;
  }
  if (!item->refusal.empty()) {
    why = item->refusal;
    return false;
  }
  // From here on the input has been accepted. A false result now means slow handling, not that
  // nothing happened, so repeating the call could carry out the action twice.
  const bool settled = plat::WaitFor(s.changed, lock, left(), [&] {
    // The handler returning is not enough: the thread may still be closing a dialog the input
    // ended (enabling its owner again) before it waits for the user.
    return thread->gone || thread->loops == 0 || (thread->waiting && thread->queue.empty());
  });
  if (!settled)
    why = "the window's thread was still handling the input after " + std::to_string(options.timeout_ms) +
          " ms";
  return settled;
}

}  // namespace

// Returns the first control with this id, or null. The pointer goes into `controls` and lasts no
// longer than this WindowInfo.
const ControlInfo* WindowInfo::Control(int id) const {
  for (const ControlInfo& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}

std::vector<WindowInfo> TopLevelWindows() {
  std::lock_guard<std::mutex> lock(S().mu);
  std::vector<WindowInfo> out;
  for (const Window* w : TopLevelLocked()) out.push_back(InfoLocked(*w));
  return out;
}

// Leaves `out` untouched when the handle isn't found.
bool GetWindowInfo(HWND hwnd, WindowInfo* out) {
  std::lock_guard<std::mutex> lock(S().mu);
  const Window* w = FindLocked(hwnd);
  if (!w) return false;
  *out = InfoLocked(*w);
  return true;
}

// Returns the first window in TopLevelLocked order that is visible, idle and accepted by `pred`,
// or null on timeout. `pred` runs with S().mu held, so it must not call the functions here that
// lock that mutex themselves.
HWND WaitForWindow(const std::function<bool(const WindowInfo&)>& pred, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(S().mu);
  HWND found = nullptr;
  plat::WaitFor(S().changed, lock, timeout_ms, [&] {
    for (const Window* w : TopLevelLocked()) {
      if (!(w->style & WS_VISIBLE) || !WaitingLocked(*w)) continue;
      if (pred(InfoLocked(*w))) {
        found = w->handle;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Waits for the window a user of this process would face. A disabled window is passed over, as an
// owner is while its modal dialog is open. The result is null on timeout, and also when the
// process has ended without such a window.
HWND WaitForProcessWindow(DWORD process, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(S().mu);
  HWND found = nullptr;
  plat::WaitFor(S().changed, lock, timeout_ms, [&] {
    for (const Window* w : TopLevelLocked()) {
      if (w->process != process || !(w->style & WS_VISIBLE) || (w->style & WS_DISABLED)) continue;
      // The newest such window, once its thread waits for the user.
      if (!WaitingLocked(*w)) return false;
      found = w->handle;
      return true;
    }
    // Ends the wait early with `found` still null, since a process that has ended will not open a
    // window.
    const auto& ended = S().ended_processes;
    return std::find(ended.begin(), ended.end(), process) != ended.end();
  });
  return found;
}

HWND WaitForDialog(std::u16string_view title, DWORD timeout_ms) {
  return WaitForWindow(
      [&](const WindowInfo& w) { return w.kind == WindowKind::kDialog && ::ui::EqualNoCase(w.title, title); },
      timeout_ms);
}

HWND WaitForMessageBox(std::u16string_view caption, DWORD timeout_ms) {
  return WaitForWindow(
      [&](const WindowInfo& w) {
        // An empty caption accepts a message box with any title.
        return w.kind == WindowKind::kMessageBox && (caption.empty() || ::ui::EqualNoCase(w.title, caption));
      },
      timeout_ms);
}

// Also succeeds for a window that was already gone before the call.
bool WaitWindowGone(HWND hwnd, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(S().mu);
  return plat::WaitFor(S().changed, lock, timeout_ms, [&] { return !FindLocked(hwnd); });
}

bool WaitWaiting(HWND hwnd, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(S().mu);
  return plat::WaitFor(S().changed, lock, timeout_ms, [&] {
    const Window* w = FindLocked(hwnd);
    return w && WaitingLocked(*w);
  });
}

// Counts everything queued for the window's thread, including input meant for other windows of
// that thread. Even a count of 0 needs the window and its thread to exist.
bool WaitQueued(HWND hwnd, size_t count, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(S().mu);
  return plat::WaitFor(S().changed, lock, timeout_ms, [&] {
    const Window* w = FindLocked(hwnd);
    auto t = w ? S().threads.find(w->thread) : S().threads.end();
    return t != S().threads.end() && t->second->queue.size() >= count;
  });
}

bool Click(HWND dialog, int control_id, std::string* error, Options options) {
  return Act(::ui::ClickInput(dialog, control_id), options, error);
}

// Reaches the wanted state with a user's click, so the dialog gets its WM_COMMAND, which a direct
// BM_SETCHECK would not send.
bool SetCheck(HWND dialog, int control_id, bool checked, std::string* error, Options options) {
  WindowInfo info;
  const ControlInfo* c = GetWindowInfo(dialog, &info) ? info.Control(control_id) : nullptr;
  // The indeterminate state counts as not checked: asking for false on such a box returns here
  // without a click. This path also leaves `error` as it was. A missing window or control falls
  // through to Click, which reports the reason.
  if (c && (c->check == BST_CHECKED) == checked) return true;
  return Click(dialog, control_id, error, options);
}

bool SelectItem(HWND dialog, int control_id, int index, std::string* error, Options options) {
  return Act(::ui::SelectInput(dialog, control_id, index), options, error);
}

// Turns the text into an index from a snapshot, then selects by index. The comparison is exact,
// including case, and the first of several equal items wins.
bool SelectText(HWND dialog, int control_id, std::u16string_view text, std::string* error, Options options) {
  WindowInfo info;
  const ControlInfo* c = GetWindowInfo(dialog, &info) ? info.Control(control_id) : nullptr;
  int index = -1;
  if (c) {
    for (size_t i = 0; i < c->items.size() && index < 0; ++i)
      if (c->items[i] == text) index = static_cast<int>(i);
  }
  // Reached for an unknown text, but also when the window or the control doesn't exist.
  if (index < 0) {
    if (error) *error = "control " + std::to_string(control_id) + " has no item \"" + Narrow(text) + "\"";
    return false;
  }
  return SelectItem(dialog, control_id, index, error, options);
}

bool PressKey(HWND window, UINT key, bool shift, std::string* error, Options options) {
  return Act(::ui::KeyInput(window, key, shift), options, error);
}

// The item sends WM_CLOSE. If the dialog procedure doesn't handle it, DefDialogProc turns it into
// a WM_COMMAND with IDCANCEL.
bool CloseBox(HWND window, std::string* error, Options options) {
  return Act(::ui::CloseBoxInput(window), options, error);
}

bool CaptionOk(HWND window, std::string* error, Options options) {
  return Act(::ui::CaptionOkInput(window), options, error);
}

// The kind is checked first, so that a button id can't press a control of an ordinary dialog by
// mistake. Whether the button exists and is usable is left to the click.
bool Answer(HWND box, int button_id, std::string* error, Options options) {
  WindowInfo info;
  if (!GetWindowInfo(box, &info) || info.kind != WindowKind::kMessageBox) {
    if (error) *error = "not a message box";
    return false;
  }
  return Click(box, button_id, error, options);
}

// Describes a template without creating a window. Fields that belong to a live window, such as
// handles, owner and thread, keep their defaults. `out` is written only after the whole template
// has been parsed.
bool ReadDialogTemplate(const void* data, size_t size, WindowInfo* out) {
  ::ui::DialogTemplate t;
  DWORD error = 0;
  if (!::ui::ParseTemplate(data, size, &t, &error)) return false;
  WindowInfo i;
  i.class_name = ::ui::kDialogClass;
  i.title = t.caption;
  ::ui::CopyLayout(t, &i);
  i.point_size = t.point_size;
  i.face_name = t.face;
  for (const ::ui::ControlTemplate& c : t.controls) {
    ControlInfo ci;
    ci.id = c.id;
    ci.class_name = c.class_name;
    ci.text = c.text;
    ::ui::CopyLayout(c, &ci);
    i.controls.push_back(std::move(ci));
  }
  *out = std::move(i);
  return true;
}

std::vector<ForegroundCall> ForegroundCalls() {
  std::lock_guard<std::mutex> lock(S().mu);
  std::vector<ForegroundCall> out;
  for (const auto& r : S().foreground_calls) out.push_back({r.requested, r.result});
  return out;
}

// Compares with the length of the whole list, not with calls made since the wait began. With 2
// calls recorded, waiting for one more means passing 3.
bool WaitForegroundCalls(size_t count, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(S().mu);
  return plat::WaitFor(S().changed, lock, timeout_ms, [&] { return S().foreground_calls.size() >= count; });
}

std::vector<std::u16string> AppNotificationCalls() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().notification_calls;
}

}  // namespace host::ui
