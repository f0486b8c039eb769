// Windows, their threads and queues, SendMessageW, window lookup and the foreground window.
#include <algorithm>

#include "ui/ui.h"

namespace ui {
namespace {

// Me() copies this into the thread's record when it creates one; setting it later does not change
// an existing record.
thread_local DWORD t_process = 0;
thread_local DWORD t_sender = 0;  // the thread whose sent message is being handled, 0 for none

// Ends the thread's record with the thread: what is queued for it will never be taken.
struct ThreadSlot {
  std::shared_ptr<Thread> thread;
  // Runs as the thread exits. A sender blocked in SendMessageW on one of these Items is woken with
  // done set and the default result of 0, where it would otherwise wait for ever.
  ~ThreadSlot() {
    if (!thread) return;
    System& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    thread->gone = true;
    for (auto& item : thread->queue) {
      item->done = true;
      item->checked = true;
      if (item->refusal.empty()) item->refusal = "the window's thread has ended";
      if (item->sender) item->sender->cv.notify_all();
    }
    thread->queue.clear();
    auto it = s.threads.find(thread->id);
    // Erases the entry only if it is still this record, since Me() overwrites whatever is stored
    // under the same id.
    if (it != s.threads.end() && it->second == thread) s.threads.erase(it);
    s.changed.notify_all();
  }
};
thread_local ThreadSlot t_slot;

// Clears the recorded calls and ended processes but keeps windows and threads. The foreground
// handle is dropped only if its window no longer exists.
void ResetWindowSystem() {
  System& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.foreground_calls.clear();
  s.notification_calls.clear();
  s.ended_processes.clear();
  if (s.foreground && !FindLocked(s.foreground)) s.foreground = nullptr;
}

// The comma expression registers the hook during static initialisation; the constant exists to
// give that call a place to run.
[[maybe_unused]] const bool kResetHookRegistered = (plat::AddResetHook(17, &ResetWindowSystem), true);

// Completes an Item with S().mu held. The sender sleeps on its own condition variable, others on
// `changed`, so both are notified.
void FinishLocked(Item& item, LRESULT result) {
  item.done = true;
  item.result = result;
  if (item.sender) item.sender->cv.notify_all();
  S().changed.notify_all();
}

}  // namespace

System& S() {
  static System* s = new System;  // never destroyed: detached threads may still use it at exit
  return *s;
}

// The slot belongs to the calling thread and is read without the lock. The first call on a thread
// takes S().mu, which is not recursive, so call this before locking.
std::shared_ptr<Thread> Me() {
  if (t_slot.thread) return t_slot.thread;
  auto t = std::make_shared<Thread>();
  t->id = GetCurrentThreadId();
  t->process = t_process;
  {
    System& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.threads[t->id] = t;
  }
  t_slot.thread = t;
  return t;
}

DWORD CurrentProcess() {
  return t_process;
}

void SetCurrentProcess(DWORD process) {
  t_process = process;
}

DWORD CurrentSender() {
  return t_sender ? t_sender : GetCurrentThreadId();
}

// The pointer belongs to the window map and may dangle once the lock is released; look the handle
// up again after relocking.
Window* FindLocked(HWND h) {
  if (!h) return nullptr;
  auto it = S().windows.find(reinterpret_cast<std::uintptr_t>(h));
  return it == S().windows.end() ? nullptr : it->second.get();
}

Window* FindTopLevelLocked(HWND h) {
  Window* w = FindLocked(h);
  if (w && w->kind == Kind::kControl) w = FindLocked(w->parent);
  return w;
}

// The first handle is 0x00C00008, the next 0x00C00010, and so on.
HWND NewHandleLocked() {
  System& s = S();
  const std::uintptr_t v = s.next_handle;
  s.next_handle += 8;
  return reinterpret_cast<HWND>(v);
}

void AddWindowLocked(std::shared_ptr<Window> w) {
  System& s = S();
  w->order = ++s.next_order;
  // std::move is only a cast here, so the handle is still readable for the key; the pointer
  // changes hands in the assignment itself.
  s.windows[reinterpret_cast<std::uintptr_t>(w->handle)] = std::move(w);
  s.changed.notify_all();
}

// Works from the inside out: the controls, then the foreground, then the queued Items, and the map
// entry last. An unknown handle is ignored, so destroying twice does no harm.
void DestroyLocked(HWND h) {
  System& s = S();
  Window* w = FindLocked(h);
  if (!w) return;
  const std::vector<HWND> controls = w->controls;
  for (HWND c : controls) DestroyLocked(c);
  // Must come before the erase, because the owner that takes over the foreground is looked up
  // through this window.
  DeactivateLocked(h);
  auto thread = s.threads.find(w->thread);
  if (thread != s.threads.end()) {
    auto& q = thread->second->queue;
    for (auto it = q.begin(); it != q.end();) {
      if ((*it)->hwnd != h) {
        ++it;
        continue;
      }
      (*it)->checked = true;
      if ((*it)->refusal.empty()) (*it)->refusal = "the window is gone";
      // A thread blocked in SendMessageW on this Item gets 0 as its answer. Finishing comes before
      // the erase, which invalidates the iterator.
      FinishLocked(**it, 0);
      it = q.erase(it);
    }
  }
  s.windows.erase(reinterpret_cast<std::uintptr_t>(h));
  s.changed.notify_all();
}

// The caller has already taken the Item off its queue. The lock is released around program code,
// so windows and queues may have changed by the time this returns; pointers and iterators from
// before the call must not be reused.
void ProcessLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Item>& item) {
  item->taken = true;
  if (item->type == Item::Type::kSent) {
    // Sent messages can nest when a handler sends one of its own and answers another while
    // waiting, so the previous sender is saved and put back.
    const DWORD outer = t_sender;
    t_sender = item->sender ? item->sender->id : 0;
    lock.unlock();
    const LRESULT r = Dispatch(item->hwnd, item->msg, item->wparam, item->lparam);
    lock.lock();
    t_sender = outer;
    FinishLocked(*item, r);
    return;
  }
  // An Item without `apply` counts as accepted.
  item->refusal = item->apply ? item->apply() : std::string();
  item->checked = true;
  // Announces the answer before `notify` runs, so a waiter can learn that input was accepted even
  // while the program is still handling it.
  S().changed.notify_all();
  if (item->refusal.empty() && item->notify) {
    lock.unlock();
    item->notify();
    lock.lock();
  }
  FinishLocked(*item, 0);
}

void ActivateLocked(HWND h) {
  S().foreground = h;
  S().changed.notify_all();
}

// Hands the foreground to the owner if that still exists, otherwise to no window. Nothing happens
// when another window is in front.
void DeactivateLocked(HWND h) {
  System& s = S();
  if (s.foreground != h) return;
  Window* w = FindLocked(h);
  s.foreground = w && FindLocked(w->owner) ? w->owner : nullptr;
  s.changed.notify_all();
}

// Copies what the call needs under the lock and then lets go, because the handlers take the same
// lock. The copied host_proc stays callable even if the window is destroyed meanwhile.
LRESULT Dispatch(HWND h, UINT msg, WPARAM wparam, LPARAM lparam) {
  Kind kind;
  DLGPROC proc = nullptr;
  std::function<LRESULT(UINT, WPARAM, LPARAM)> host_proc;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    Window* w = FindLocked(h);
    if (!w) return 0;
    kind = w->kind;
    proc = w->proc;
    if (kind == Kind::kHost) host_proc = w->host_proc;
  }
  switch (kind) {
    case Kind::kDialog:
    case Kind::kMessageBox: return DialogDispatch(h, proc, msg, wparam, lparam);
    case Kind::kControl: return ControlMessage(h, msg, wparam, lparam);
    case Kind::kHost: {
      // Every message is recorded; the text messages act on the window's text besides.
      const LRESULT r = host_proc ? host_proc(msg, wparam, lparam) : 0;
      LRESULT text = 0;
      return TextMessage(h, msg, wparam, lparam, &text) ? text : r;
    }
  }
  return 0;
}

// The return value says whether the message was a text message, not whether it succeeded; that is
// in *result. For other messages *result is left alone.
bool TextMessage(HWND h, UINT msg, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (msg != WM_SETTEXT && msg != WM_GETTEXT && msg != WM_GETTEXTLENGTH) return false;
  if (msg == WM_SETTEXT) {
    std::u16string text;
    // A null pointer sets an empty text. The caller's string is read before the lock is taken.
    if (lparam && !ReadCallerString(reinterpret_cast<LPCWSTR>(lparam), 0xFFFF, &text)) {
      *result = FALSE;
      return true;
    }
    std::lock_guard<std::mutex> lock(S().mu);
    Window* w = FindLocked(h);
    if (w) {
      w->text = std::move(text);
      S().changed.notify_all();
    }
    *result = w ? TRUE : FALSE;
    return true;
  }
  std::u16string text;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    Window* w = FindLocked(h);
    if (!w) {
      *result = 0;
      return true;
    }
    text = w->text;
  }
  if (msg == WM_GETTEXTLENGTH) {
    *result = static_cast<LRESULT>(text.size());
    return true;
  }
  auto* out = reinterpret_cast<LPWSTR>(lparam);
  const size_t room = static_cast<size_t>(wparam);
  if (!out || room == 0 || IsBadWritePtr(out, room * sizeof(WCHAR))) {
    *result = 0;
    return true;
  }
  // The buffer size includes the terminator: "Hello" with room for 4 stores "Hel" and a zero and
  // reports 3.
  const size_t n = std::min(text.size(), room - 1);
  std::copy_n(text.begin(), n, out);
  out[n] = 0;
  *result = static_cast<LRESULT>(n);
  return true;
}

// Copies one character at a time, so memory beyond the terminator is not touched. The loop runs to
// max_chars inclusive to leave room for the terminator after a string of full length. On failure
// *out may hold the part read so far.
bool ReadCallerString(LPCWSTR s, size_t max_chars, std::u16string* out) {
  if (!s) return false;
  out->clear();
  for (size_t i = 0; i <= max_chars; ++i) {
    WCHAR c = 0;
    if (!CeSafeCopyMemory(&c, s + i, sizeof c)) return false;
    if (c == 0) return true;
    out->push_back(c);
  }
  return false;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (towlower(a[i]) != towlower(b[i])) return false;
  return true;
}

}  // namespace ui

using ui::S;

// A message to a window of the same thread is a direct call; one to another thread is queued
// there, and this call blocks until it is done. An unknown window or an ended thread gives 0.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<ui::Thread> me = ui::Me();
  ui::System& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  ui::Window* w = ui::FindLocked(hWnd);
  if (!w) return 0;
  if (w->thread == me->id) {
    // Dispatch takes the lock itself, so it must be free. Clearing t_sender makes CurrentSender
    // name this thread during the call, even inside a message from another one.
    lock.unlock();
    const DWORD outer = ui::t_sender;
    ui::t_sender = 0;
    const LRESULT r = ui::Dispatch(hWnd, Msg, wParam, lParam);
    ui::t_sender = outer;
    return r;
  }
  auto target = s.threads.find(w->thread);
  if (target == s.threads.end() || target->second->gone) return 0;
  auto item = std::make_shared<ui::Item>();
  item->type = ui::Item::Type::kSent;
  item->hwnd = hWnd;
  item->msg = Msg;
  item->wparam = wParam;
  item->lparam = lParam;
  item->sender = me;
  // Sender and queue share the Item, so it outlives its removal from the queue and the result can
  // still be read below.
  target->second->queue.push_back(item);
  target->second->cv.notify_all();
  s.changed.notify_all();
  // While it waits, the sender answers what other threads send to its own windows, so that two
  // threads that send to each other do not wait for ever.
  while (!item->done) {
    // User input is passed over and stays queued; it is left for a modal loop.
    auto sent = std::find_if(me->queue.begin(), me->queue.end(), [](const std::shared_ptr<ui::Item>& i) {
      return i->type == ui::Item::Type::kSent;
    });
    if (sent == me->queue.end()) {
      // Both a new Item and the completion of this one signal the same variable, and the loop
      // tests both again after each wake-up.
      me->cv.wait(lock);
      continue;
    }
    // Keeps the Item alive across the erase. The next round searches from the start, since
    // ProcessLocked lets other threads change the queue.
    std::shared_ptr<ui::Item> next = *sent;
    me->queue.erase(sent);
    ui::ProcessLocked(lock, next);
  }
  return item->result;
}

// Returns the first control with the id, in the dialog's order, so duplicates further on are not
// reached. The last error separates a bad dialog handle from a missing id.
HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* d = ui::FindLocked(hDlg);
  if (!d) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  for (HWND c : d->controls) {
    ui::Window* w = ui::FindLocked(c);
    if (w && w->id == nIDDlgItem) return c;
  }
  SetLastError(ERROR_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* w = ui::FindLocked(hWnd);
  return w && w->kind == ui::Kind::kControl ? w->id : 0;
}

LRESULT SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  // Checked beforehand because a 0 from SendMessageW does not say why. If the window goes between
  // the two calls, the result is FALSE without a last error from here.
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item ? SetWindowTextW(item, lpString) : FALSE;
}

// Reads the stored text directly and sends no message, so it does not wait for the window's
// thread. Longer text is cut to nMaxCount - 1 characters plus the terminator.
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  std::u16string text;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    ui::Window* w = ui::FindLocked(hWnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    text = w->text;
  }
  if (!lpString || nMaxCount <= 0 || IsBadWritePtr(lpString, static_cast<size_t>(nMaxCount) * sizeof(WCHAR)))
    return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(nMaxCount) - 1);
  std::copy_n(text.begin(), n, lpString);
  lpString[n] = 0;
  return static_cast<int>(n);
}

int GetWindowTextLengthW(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* w = ui::FindLocked(hWnd);
  return w ? static_cast<int>(w->text.size()) : 0;
}

BOOL IsWindow(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  return ui::FindLocked(hWnd) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* w = ui::FindLocked(hWnd);
  if (!w || !(w->style & WS_VISIBLE)) return FALSE;
  // A control is visible only when its dialog is too; its own style bit may be set while the
  // dialog is hidden.
  ui::Window* parent = w->kind == ui::Kind::kControl ? ui::FindLocked(w->parent) : nullptr;
  return !parent || (parent->style & WS_VISIBLE) ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* w = ui::FindLocked(hWnd);
  return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

// Returns whether the window was disabled before, not whether the call worked; an unknown handle
// gives FALSE as well.
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* w = ui::FindLocked(hWnd);
  if (!w) return FALSE;
  const BOOL was_disabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
  if (bEnable) {
    w->style &= ~WS_DISABLED;
  } else {
    w->style |= WS_DISABLED;
  }
  S().changed.notify_all();
  return was_disabled;
}

HWND GetParent(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* w = ui::FindLocked(hWnd);
  if (!w) return nullptr;
  // For a top-level window this is the owner, which may be NULL.
  return w->kind == ui::Kind::kControl ? w->parent : w->owner;
}

// Each dialog remembers its own focus, so the previous handle comes from the same dialog. Only
// controls are accepted, and the foreground window does not change.
HWND SetFocus(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* w = ui::FindLocked(hWnd);
  if (!w || w->kind != ui::Kind::kControl) return nullptr;
  ui::Window* d = ui::FindLocked(w->parent);
  if (!d) return nullptr;
  HWND previous = d->focus;
  d->focus = hWnd;
  S().changed.notify_all();
  return previous;
}

HWND GetFocus() {
  std::lock_guard<std::mutex> lock(S().mu);
  ui::Window* fg = ui::FindLocked(S().foreground);
  return fg ? fg->focus : nullptr;
}

// A null class or title matches everything, while one that cannot be read or is too long finds
// nothing. Among several matches the most recently created window wins, whatever the map's order.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  std::u16string cls, title;
  const bool any_class = !lpClassName;
  const bool any_title = !lpWindowName;
  if (!any_class && !ui::ReadCallerString(lpClassName, 256, &cls)) return nullptr;
  if (!any_title && !ui::ReadCallerString(lpWindowName, 0xFFFF, &title)) return nullptr;
  std::lock_guard<std::mutex> lock(S().mu);
  const ui::Window* best = nullptr;
  for (const auto& [value, w] : S().windows) {
    if (w->kind == ui::Kind::kControl) continue;
    if (!any_class && !ui::EqualNoCase(w->class_name, cls)) continue;
    if (!any_title && !ui::EqualNoCase(w->text, title)) continue;
    if (!best || w->order > best->order) best = w.get();
  }
  return best ? best->handle : nullptr;
}

BOOL SetForegroundWindow(HWND hWnd) {
  const auto raw = reinterpret_cast<std::uintptr_t>(hWnd);
  // Handles have bit 0 clear, so it can carry a request: 0x00C00011 means window 0x00C00010
  // together with its pop-ups.
  const bool with_popup = (raw & 1) != 0;
  HWND h = reinterpret_cast<HWND>(raw & ~std::uintptr_t{1});
  ui::System& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  ui::Window* w = ui::FindTopLevelLocked(h);
  if (!w) {
    // Failed calls are recorded too, with the handle exactly as passed, flag bit included.
    s.foreground_calls.push_back({hWnd, nullptr});
    s.changed.notify_all();
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  HWND target = w->handle;
  // The last active pop-up: the newest shown window the target owns, and so on down.
  while (with_popup) {
    // Each round goes one owner level down: if A owns B and B owns C, all shown, the target moves
    // from A to B to C and stops when C has no shown pop-up. Without the flag the loop does not
    // run.
    const ui::Window* popup = nullptr;
    for (const auto& [value, other] : s.windows) {
      if (other->kind == ui::Kind::kControl || other->owner != target || !(other->style & WS_VISIBLE))
        continue;
      if (!popup || other->order > popup->order) popup = other.get();
    }
    if (!popup) break;
    target = popup->handle;
  }
  s.foreground = target;
  s.foreground_calls.push_back({hWnd, target});
  s.changed.notify_all();
  return TRUE;
}

HWND GetForegroundWindow() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().foreground;
}
