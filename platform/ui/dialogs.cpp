// Modal dialogs: creation from a template, WM_INITDIALOG, the modal loop, EndDialog and the
// dialog manager's default handling.
#include <algorithm>

#include "ui/ui.h"

namespace ui {
namespace {

// A template whose size nobody knows (not one of our resources) is read at most this far.
constexpr size_t kUnknownTemplateLimit = 64 * 1024;

// Picks the control offered for the focus in WM_INITDIALOG: the first in template order that is a
// tab stop, visible and enabled, or null if there is none.
HWND FirstTabStopLocked(const Window& d) {
  for (HWND h : d.controls) {
    const Window* c = FindLocked(h);
    if (c && (c->style & WS_TABSTOP) && (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED)) return h;
  }
  return nullptr;
}

LRESULT DefDialogProc(HWND h, UINT msg, WPARAM wparam, LPARAM lparam) {
  LRESULT r = 0;
  if (TextMessage(h, msg, wparam, lparam, &r)) return r;
  // Closing is turned into a press of Cancel, sent even if there is no such control, in which case
  // the control handle is null. Nothing is closed here: the dialog stays until its procedure calls
  // EndDialog.
  if (msg == WM_CLOSE) {
    HWND cancel = nullptr;
    {
      std::lock_guard<std::mutex> lock(S().mu);
      const Window* d = FindLocked(h);
      for (HWND c : d ? d->controls : std::vector<HWND>()) {
        const Window* w = FindLocked(c);
        if (w && w->id == IDCANCEL) cancel = c;
      }
    }
    // Sent after the lock's block has ended, because the handler may call EndDialog, which takes
    // the same mutex.
    Dispatch(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
    return 0;
  }
  if (msg == DM_GETDEFID) {
    std::lock_guard<std::mutex> lock(S().mu);
    const Window* d = FindLocked(h);
    return d ? DefaultIdLocked(*d) : 0;
  }
  return 0;
}

}  // namespace

void RunLoop(const std::function<bool()>& finished) {
  std::shared_ptr<Thread> me = Me();
  System& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  // Act reads this count: at 0 the thread has left all its loops, so nothing more is waited for.
  ++me->loops;
  while (!finished()) {
    if (me->queue.empty()) {
      // Set before the notification, so that those waiting for an idle thread see it. The mutex is
      // held from the queue check until the wait releases it, so an item can't slip in unnoticed.
      // Any wake-up, even a spurious one, goes back to test `finished` and the queue.
      me->waiting = true;
      s.changed.notify_all();
      me->cv.wait(lock);
      me->waiting = false;
      continue;
    }
    std::shared_ptr<Item> item = me->queue.front();
    // Taken off before processing, because a nested loop started by this item would otherwise find
    // it again.
    me->queue.pop_front();
    ProcessLocked(lock, item);
  }
  --me->loops;
  s.changed.notify_all();
}

// No owner at all is valid and gives true with a null `owner`. False means a handle was given but
// no window was found for it.
bool OwnerOf(HWND given, HWND* owner) {
  *owner = nullptr;
  if (!given) return true;
  std::lock_guard<std::mutex> lock(S().mu);
  const Window* w = FindTopLevelLocked(given);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  *owner = w->handle;
  return true;
}

// Returns the id in the low word and DC_HASDEFID in the high word, the form DM_GETDEFID answers
// with. Without a default push button the id is IDOK, whether or not such a control exists.
LRESULT DefaultIdLocked(const Window& d) {
  for (HWND h : d.controls) {
    const Window* c = FindLocked(h);
    if (c && c->control == ControlType::kPushButton && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
      return MAKELONG(c->id, DC_HASDEFID);
  }
  return MAKELONG(IDOK, DC_HASDEFID);
}

// Registers the dialog and its controls under a single lock, so other threads never see a
// half-built dialog. It belongs to the calling thread, which is therefore the one that has to run
// its loop.
HWND CreateDialogWindow(const DialogTemplate& t, Kind kind, HWND owner, DLGPROC proc) {
  std::shared_ptr<Thread> me = Me();
  System& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto d = std::make_shared<Window>();
  d->handle = NewHandleLocked();
  d->kind = kind;
  d->thread = me->id;
  d->process = me->process;
  d->owner = owner;
  d->class_name = kDialogClass;
  d->text = t.caption;
  ::ui::CopyLayout(t, d.get());
  d->style &= ~WS_VISIBLE;  // shown once WM_INITDIALOG has been handled
  d->point_size = t.point_size;
  d->face = t.face;
  d->proc = proc;
  for (const ControlTemplate& ct : t.controls) {
    auto c = std::make_shared<Window>();
    c->handle = NewHandleLocked();
    c->kind = Kind::kControl;
    ControlTypeOf(ct, &c->control);
    c->thread = me->id;
    c->process = me->process;
    c->parent = d->handle;
    c->class_name = ct.class_name;
    c->text = ct.text;
    c->id = ct.id;
    CopyLayout(ct, c.get());
    d->controls.push_back(c->handle);
    AddWindowLocked(std::move(c));
  }
  // Controls count as windows too: a dialog with 3 controls adds 4.
  s.windows_created[me->process] += static_cast<long>(1 + t.controls.size());
  // Read now, because `d` is empty after the move.
  const HWND h = d->handle;
  AddWindowLocked(std::move(d));
  return h;
}

// Runs a dialog from CreateDialogWindow to its end, destroys it and returns the result given to
// EndDialog.
int RunDialog(HWND dlg, LPARAM init_param) {
  HWND first = nullptr;
  HWND owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    const Window* d = FindLocked(dlg);
    first = FirstTabStopLocked(*d);
    owner = d->owner;
  }
  // Remembered so that an owner which was already disabled is not enabled by this dialog's end.
  const bool owner_was_enabled = owner && IsWindowEnabled(owner);
  if (owner_was_enabled) EnableWindow(owner, FALSE);

  // Sent while the dialog is hidden and without the lock, since the handler will fill controls and
  // may even end the dialog.
  const LRESULT focus = Dispatch(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), init_param);
  bool show = false;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    Window* d = FindLocked(dlg);
    // A nonzero answer accepts the proposed control. Zero leaves the focus as the handler set it.
    if (d && focus && first) d->focus = first;
    // If the handler already called EndDialog, the dialog is never shown and no loop runs, but its
    // result is still returned below.
    if (d && !d->ended) {
      d->style |= WS_VISIBLE;
      ActivateLocked(dlg);
      show = true;
    }
  }
  if (show) {
    RunLoop([dlg] {
      const Window* d = FindLocked(dlg);
      return !d || d->ended;
    });
  }

  // The owner is enabled again before the dialog goes, so that it is the window that becomes
  // active.
  if (owner_was_enabled) EnableWindow(owner, TRUE);
  std::lock_guard<std::mutex> lock(S().mu);
  const Window* d = FindLocked(dlg);
  const int result = d ? d->result : 0;
  DestroyLocked(dlg);
  return result;
}

LRESULT DialogDispatch(HWND h, DLGPROC proc, UINT msg, WPARAM wparam, LPARAM lparam) {
  const BOOL handled = proc ? proc(h, msg, wparam, lparam) : FALSE;
  // The answer to WM_INITDIALOG goes back unchanged even when it is FALSE, because RunDialog reads
  // it to decide about the focus. For other messages FALSE means not handled, and the default
  // handling takes over.
  if (handled || msg == WM_INITDIALOG) return handled;
  return DefDialogProc(h, msg, wparam, lparam);
}

}  // namespace ui

int DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATE lpTemplate, HWND hWndParent,
                            DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  HWND owner = nullptr;
  // A bad owner gives 0, while a template that can't be found or parsed gives -1.
  if (!ui::OwnerOf(hWndParent, &owner)) return 0;
  size_t limit = ui::ResourceBytesFrom(lpTemplate);
  if (limit == 0) limit = ui::kUnknownTemplateLimit;
  ui::DialogTemplate t;
  DWORD error = 0;
  if (!ui::ParseTemplate(lpTemplate, limit, &t, &error)) {
    SetLastError(error);
    return -1;
  }
  const HWND dlg = ui::CreateDialogWindow(t, ui::Kind::kDialog, owner, lpDialogFunc);
  return ui::RunDialog(dlg, dwInitParam);
}

int DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                    LPARAM dwInitParam) {
  HRSRC found = FindResourceW(hInstance, lpTemplateName, RT_DIALOG);
  HGLOBAL data = found ? LoadResource(hInstance, found) : nullptr;
  if (!data) return -1;
  return DialogBoxIndirectParamW(hInstance, static_cast<LPCDLGTEMPLATE>(LockResource(data)), hWndParent,
                                 lpDialogFunc, dwInitParam);
}

// Only marks the dialog as ended. RunDialog destroys it once the loop has seen the mark, so the
// handle still works for the rest of the handler. A second call before then replaces the result.
BOOL EndDialog(HWND hDlg, int nResult) {
  ui::System& s = ui::S();
  std::lock_guard<std::mutex> lock(s.mu);
  ui::Window* w = ui::FindLocked(hDlg);
  if (!w || (w->kind != ui::Kind::kDialog && w->kind != ui::Kind::kMessageBox)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  w->ended = true;
  w->result = nResult;
  auto t = s.threads.find(w->thread);
  // Wakes the dialog's thread in case the call came from another one; otherwise its loop would
  // sleep on without testing `ended`.
  if (t != s.threads.end()) t->second->cv.notify_all();
  s.changed.notify_all();
  return TRUE;
}
