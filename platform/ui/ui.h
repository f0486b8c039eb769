// What the parts of the window system share: windows, the threads that own them with their
// queues, parsed dialog templates, and the loops that deliver messages and user input.
//
// Threading. A window's procedure (dialog procedure, control, host window) runs only on the
// window's thread, and always with no lock of the window system held, so program code may call
// any function of the platform from it. Another thread reaches a window through an Item queued
// on the window's thread: a sent message (SendMessageW), or user input from the automation
// interface. A thread takes Items while it waits in a modal loop (all Items) or in a
// SendMessageW of its own (sent messages only).
//
// Lock order: System::mu is the only lock of the window system. No other lock of the platform
// is taken while it is held, except the kernel's thread id (lock-free); it is never held while
// program code, the registry or the module loader runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/ui.h"
#include "internal/plat.h"
#include "platform.h"

namespace ui {

enum class Kind { kDialog, kMessageBox, kControl, kHost };
enum class ControlType { kStatic, kPushButton, kCheckBox, kGroupBox, kComboBox };

inline constexpr std::u16string_view kDialogClass = u"Dialog";
// A drop-down combo box takes this much of its height when closed (dialog units); the rest of
// the template's height is its list.
inline constexpr short kComboFieldUnits = 12;

// The predefined control classes and the atoms a binary template names them by.
struct ClassAtom {
  WORD atom;
  std::u16string_view name;  // canonical; templates may write it in any case
};
inline constexpr ClassAtom kClassAtoms[] = {
    {0x0080, u"Button"},  {0x0081, u"Edit"},      {0x0082, u"Static"},
    {0x0083, u"ListBox"}, {0x0084, u"ScrollBar"}, {0x0085, u"ComboBox"},
};

struct ControlTemplate {
  DWORD style = 0;
  DWORD ex_style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  int id = 0;
  std::u16string class_name;  // canonical: "Button", "Static", "ComboBox", or as written
  std::u16string text;
};

struct DialogTemplate {
  DWORD style = 0;
  DWORD ex_style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  std::u16string caption;
  WORD point_size = 8;  // without DS_SETFONT: the system font
  std::u16string face = u"System";
  std::vector<ControlTemplate> controls;
};

// Copies what windows, controls, their templates and their descriptions for the automation
// interface share: the styles, the position and the size.
template <class From, class To>
void CopyLayout(const From& from, To* to) {
  to->style = from.style;
  to->ex_style = from.ex_style;
  to->x = from.x;
  to->y = from.y;
  to->cx = from.cx;
  to->cy = from.cy;
}

// Reads a binary template of at most `limit` bytes without ever faulting on it; false with
// the last error to report (ERROR_INVALID_PARAMETER, ERROR_CANNOT_FIND_WND_CLASS).
bool ParseTemplate(const void* data, size_t limit, DialogTemplate* out, DWORD* error);
// The control class a template names, canonical; false for a class the system has no
// implementation of.
bool ControlTypeOf(const ControlTemplate& c, ControlType* type);

struct Window {
  HWND handle = nullptr;
  Kind kind = Kind::kDialog;
  ControlType control = ControlType::kStatic;
  DWORD thread = 0;
  DWORD process = 0;
  HWND parent = nullptr;  // controls: their dialog
  HWND owner = nullptr;   // top-level windows: the owner, or NULL
  std::u16string class_name;
  std::u16string text;
  DWORD style = 0;  // WS_VISIBLE and WS_DISABLED follow the window's state
  DWORD ex_style = 0;
  int id = 0;
  short x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  ULONGLONG order = 0;                 // creation order
  // Top-level windows:
  WORD point_size = 8;
  std::u16string face = u"System";
  std::vector<HWND> controls;
  HWND focus = nullptr;
  DLGPROC proc = nullptr;
  bool ended = false;
  int result = 0;
  // Combo boxes:
  std::vector<std::u16string> items;
  int selection = CB_ERR;
  // Check boxes:
  int check = BST_UNCHECKED;
  // Message boxes:
  std::u16string message;
  UINT box_type = 0;
  std::vector<int> buttons;
  // Host windows: what receives their messages.
  std::function<LRESULT(UINT, WPARAM, LPARAM)> host_proc;
};

struct Thread;

// A message sent from another thread, or user input, waiting for the window's thread.
struct Item {
  enum class Type { kSent, kInput };
  Type type = Type::kSent;
  HWND hwnd = nullptr;
  // kSent
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::shared_ptr<Thread> sender;
  // kInput: `apply` runs with System::mu held and returns "" to accept (it may change the
  // window's state), else why it refuses; `notify` then runs without the lock.
  std::function<std::string()> apply;
  std::function<void()> notify;
  // Guarded by System::mu:
  bool taken = false;
  bool checked = false;  // kInput: apply has run
  std::string refusal;   // kInput: apply's answer
  bool done = false;
  LRESULT result = 0;
};

struct Thread {
  DWORD id = 0;
  DWORD process = 0;
  // Guarded by System::mu:
  std::deque<std::shared_ptr<Item>> queue;
  std::condition_variable cv;  // an Item arrived, an Item it sent is done, or a dialog ended
  int loops = 0;               // modal loops running
  bool waiting = false;        // in its innermost modal loop with nothing queued
  bool gone = false;
};

struct ForegroundRecord {
  HWND requested = nullptr;
  HWND result = nullptr;
};

struct System {
  std::mutex mu;                    // guards everything of the window system; see above
  std::condition_variable changed;  // any change the automation interface may wait for
  std::map<std::uintptr_t, std::shared_ptr<Window>> windows;
  std::map<DWORD, std::shared_ptr<Thread>> threads;
  // Window handles step by 8 from a value of their own: never reused, bit 0 always clear (so
  // that SetForegroundWindow can read it as a flag).
  std::uintptr_t next_handle = 0x00C00008;
  ULONGLONG next_order = 0;
  HWND foreground = nullptr;
  std::vector<ForegroundRecord> foreground_calls;
  std::vector<std::u16string> notification_calls;
  std::map<DWORD, long> windows_created;  // by process
  std::vector<DWORD> ended_processes;
};
System& S();

// The calling thread's record (made on first use) and its program (0 for none).
std::shared_ptr<Thread> Me();
DWORD CurrentProcess();
void SetCurrentProcess(DWORD process);
// The thread that sent the message the calling thread is handling (itself for its own).
DWORD CurrentSender();

// Caller holds S().mu.
Window* FindLocked(HWND h);
Window* FindTopLevelLocked(HWND h);
HWND NewHandleLocked();
void AddWindowLocked(std::shared_ptr<Window> w);
// Removes the window (and its controls) and ends every Item queued for them.
void DestroyLocked(HWND h);
// Runs an Item on the calling thread (its window's); returns with the lock held again.
void ProcessLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Item>& item);
// The foreground window after `h` was shown, or is about to go.
void ActivateLocked(HWND h);
void DeactivateLocked(HWND h);

// Delivers a message to a window of the calling thread, as SendMessageW does.
LRESULT Dispatch(HWND h, UINT msg, WPARAM wparam, LPARAM lparam);
// DM_GETDEFID's answer: the default push button's id, else IDOK.
LRESULT DefaultIdLocked(const Window& d);
LRESULT DialogDispatch(HWND h, DLGPROC proc, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT ControlMessage(HWND h, UINT msg, WPARAM wparam, LPARAM lparam);
// WM_SETTEXT, WM_GETTEXT and WM_GETTEXTLENGTH on the window's own text.
bool TextMessage(HWND h, UINT msg, WPARAM wparam, LPARAM lparam, LRESULT* result);

// The modal loop: takes the calling thread's Items until finished() (called with S().mu held)
// holds. EndDialog and every Item wake it.
void RunLoop(const std::function<bool()>& finished);
// Creates the dialog and its controls (not yet shown), owned by the calling thread.
HWND CreateDialogWindow(const DialogTemplate& t, Kind kind, HWND owner, DLGPROC proc);
// WM_INITDIALOG, then (unless it ended) shows the dialog and runs its modal loop; destroys it
// and returns its result.
int RunDialog(HWND dlg, LPARAM init_param);

// The top-level window that owns what a caller passed as owner: NULL for none; false (last
// error ERROR_INVALID_WINDOW_HANDLE) for a handle that is no window.
bool OwnerOf(HWND given, HWND* owner);

// Reachability of a control for the user; "" when it can be used, else why not.
std::string CheckUsableLocked(const Window& dialog, const Window& control);
std::string CheckDialogUsableLocked(const Window* dialog);
bool InsideClientLocked(const Window& dialog, const Window& control);

// User input, carried out on the window's thread (see host/ui.h).
std::shared_ptr<Item> ClickInput(HWND dialog, int id);
std::shared_ptr<Item> SelectInput(HWND dialog, int id, int index);
std::shared_ptr<Item> KeyInput(HWND window, UINT key, bool shift);
std::shared_ptr<Item> CloseBoxInput(HWND window);
std::shared_ptr<Item> CaptionOkInput(HWND window);
bool HasCloseBoxLocked(const Window& w);

// A caller's zero-terminated string, read without faulting; false for an unreadable one or one
// longer than max_chars.
bool ReadCallerString(LPCWSTR s, size_t max_chars, std::u16string* out);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// Bytes readable from p onwards when p lies inside a resource the system built, else 0.
size_t ResourceBytesFrom(const void* p);
// The resource script of a program instance (programs.cpp); NULL when h is none.
const RESOURCE_SCRIPT* ProgramScript(HINSTANCE h);
HINSTANCE CurrentProgramInstance();
void DropResourceSection(HMODULE h);

}  // namespace ui
