// Host-side controls of the window system, for tests and tools: programs run as processes of
// the simulated device, the automation interface through which a test or a person uses their
// dialogs and message boxes, pictures of what they show, and host windows that record the
// messages they receive.
//
// Every wait is bounded in platform milliseconds and returns false (or a null window) when the
// bound passes. An action is carried out by the window's own thread, as a user's input would
// be, and returns once that thread has handled it and waits for the user again (in the same
// dialog, or in a dialog or message box the action opened), or has left its last modal loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace host::ui {

// ---- programs ----------------------------------------------------------------------------
// Runs the program module `file` (a file name is looked up in the module directory) as a new
// process: a private copy of the module is loaded, so that each process has its own globals,
// and its WinMain runs with `command_line` on a thread of the platform's (not one of
// CreateThread's, so the live counters count only the threads the program creates). The
// process ends when WinMain returns; the copy is unmapped at the next host::Reset() once the
// process has ended (a thread the program started may outlive WinMain for a moment). Returns
// the process id, 0 on failure (*error says why). With `suspended`, WinMain waits for
// ResumeProgram, so that a test can arrange what the program's first steps will meet.
DWORD StartProgram(std::u16string_view file, std::u16string_view command_line, std::string* error = nullptr,
                   bool suspended = false);
bool ResumeProgram(DWORD process);
// Waits until the process has ended; its WinMain result in *exit_code.
bool WaitProgramExit(DWORD process, DWORD timeout_ms, int* exit_code = nullptr);
bool ProgramRunning(DWORD process);
// Windows (dialogs, message boxes, controls) the process's threads have created so far.
long WindowsCreatedBy(DWORD process);
// The instance handle WinMain received and the path GetModuleFileNameW reports for it.
HINSTANCE ProgramInstance(DWORD process);
std::u16string ProgramPath(DWORD process);

// ---- what the window system shows ----------------------------------------------------------
enum class WindowKind { kDialog, kMessageBox, kHost };

struct ControlInfo {
  HWND hwnd = nullptr;
  int id = 0;
  std::u16string class_name;  // "BUTTON", "STATIC", "COMBOBOX"
  DWORD style = 0;
  DWORD ex_style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;  // dialog units, in the client area
  std::u16string text;
  bool visible = false;    // WS_VISIBLE
  bool enabled = false;    // not WS_DISABLED
  bool reachable = false;  // visible, enabled and at least partly inside the client area
  bool focused = false;
  std::vector<std::u16string> items;  // combo box
  int selection = -1;                 // combo box: CB_ERR when none
  int check = 0;                      // check box: BST_UNCHECKED, BST_CHECKED ...
};

struct WindowInfo {
  HWND hwnd = nullptr;
  WindowKind kind = WindowKind::kDialog;
  std::u16string class_name;
  std::u16string title;
  DWORD style = 0;
  DWORD ex_style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  WORD point_size = 0;                 // the template font
  std::u16string face_name;
  HWND owner = nullptr;
  DWORD thread = 0;
  DWORD process = 0;  // 0 for windows of threads that are no program's
  bool visible = false;
  bool enabled = false;
  bool waiting = false;  // its thread waits for the user in a modal loop
  bool close_box = false;
  bool caption_ok = false;
  std::vector<ControlInfo> controls;
  // Message boxes: the text, the MB_ type, and the buttons' ids in order.
  std::u16string message;
  UINT box_type = 0;
  std::vector<int> buttons;

  const ControlInfo* Control(int id) const;
};

// Top-level windows, the most recently created first.
std::vector<WindowInfo> TopLevelWindows();
bool GetWindowInfo(HWND hwnd, WindowInfo* out);

// Waits until a visible dialog (not a message box) with this title (exact, any case) exists and
// its thread waits for the user; the newest such dialog.
HWND WaitForDialog(std::u16string_view title, DWORD timeout_ms);
// The same for a message box; an empty caption matches any.
HWND WaitForMessageBox(std::u16string_view caption, DWORD timeout_ms);
// Waits until pred holds for a visible top-level window whose thread waits for the user. pred
// runs with the window system locked: it must not call the window system.
HWND WaitForWindow(const std::function<bool(const WindowInfo&)>& pred, DWORD timeout_ms);
// Waits until a shown and enabled window of the process (the one its user deals with now: the
// newest) waits for the user; NULL once the process has ended, or at the bound.
HWND WaitForProcessWindow(DWORD process, DWORD timeout_ms);
// Waits until the window is gone.
bool WaitWindowGone(HWND hwnd, DWORD timeout_ms);
// Waits until the window's thread waits for the user.
bool WaitWaiting(HWND hwnd, DWORD timeout_ms);
// Waits until at least `count` messages or inputs wait in the queue of the window's thread, not
// yet taken: lets a test line a sender up behind a busy thread.
bool WaitQueued(HWND hwnd, size_t count, DWORD timeout_ms);

// ---- actions -------------------------------------------------------------------------------
// Each returns false, with the reason in *error, when the action cannot be done as a user could
// not do it: the window is gone or disabled (a modal window it owns is open), the control is
// hidden, disabled or outside the client area, the item does not exist, or the window's thread
// did not take the input within the bound.
struct Options {
  DWORD timeout_ms = 10000;
};
bool Click(HWND dialog, int control_id, std::string* error = nullptr, Options options = {});
// Clicks the check box unless it already is in that state.
bool SetCheck(HWND dialog, int control_id, bool checked, std::string* error = nullptr, Options options = {});
// Picks an item of a combo box, by index or by its exact text.
bool SelectItem(HWND dialog, int control_id, int index, std::string* error = nullptr, Options options = {});
bool SelectText(HWND dialog, int control_id, std::u16string_view text, std::string* error = nullptr,
                Options options = {});
// A key pressed in the window: VK_RETURN, VK_ESCAPE, VK_TAB (with shift: backwards), VK_SPACE,
// VK_UP, VK_DOWN.
bool PressKey(HWND window, UINT key, bool shift = false, std::string* error = nullptr, Options options = {});
// The caption's close box (dialogs with WS_SYSMENU; message boxes that Esc can answer).
bool CloseBox(HWND window, std::string* error = nullptr, Options options = {});
// The caption's OK button (WS_EX_CAPTIONOKBTN).
bool CaptionOk(HWND window, std::string* error = nullptr, Options options = {});
// Presses a message box's button by its id (IDOK, IDCANCEL ...).
bool Answer(HWND box, int button_id, std::string* error = nullptr, Options options = {});

// Reads a binary dialog template as the dialog manager reads it: the dialog's style, position,
// size, caption and font, and each control's id, class, style, text, position and size (the
// other fields stay empty). False for a template the dialog manager would refuse.
bool ReadDialogTemplate(const void* data, size_t size, WindowInfo* out);

// ---- pictures ------------------------------------------------------------------------------
// An SVG picture of a dialog or message box as it is now, laid out from its template's dialog
// units with the dialog base units of its font: caption, frame, and every visible control with
// its current text, selection and check mark, clipped to the client area. "" for no window.
std::string DrawSvg(HWND hwnd);
// The dialog base units (pixels across per 4 units, down per 8 units) of a template font.
struct BaseUnits {
  int x = 0;
  int y = 0;
};
BaseUnits DialogBaseUnits(std::u16string_view face_name, WORD point_size);

// ---- records -------------------------------------------------------------------------------
struct ForegroundCall {
  HWND requested = nullptr;  // as passed, the low bit included
  HWND result = nullptr;     // the window made foreground (NULL: the call failed)
};
std::vector<ForegroundCall> ForegroundCalls();
bool WaitForegroundCalls(size_t count, DWORD timeout_ms);
// Module paths given to CeHandleAppNotifications, in order.
std::vector<std::u16string> AppNotificationCalls();

// ---- host windows --------------------------------------------------------------------------
struct Message {
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  DWORD sender_thread = 0;
};

// A top-level window of a host thread (as another program's window would be), found by
// FindWindowW under its title. It records every message sent to it and answers `result`.
class HostWindow {
 public:
  explicit HostWindow(std::u16string_view title, std::u16string_view class_name = u"HostWindow",
                      LRESULT result = 0);
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND hwnd() const;
  std::vector<Message> Messages() const;
  // Waits until `count` messages `msg` have been received.
  bool WaitMessages(UINT msg, size_t count, DWORD timeout_ms) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace host::ui
