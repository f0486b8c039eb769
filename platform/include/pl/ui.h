// The window system: resources (dialog templates, string tables, icons), modal dialogs and
// their controls, messages, message boxes, window lookup and the foreground window.
//
// Windows belong to the thread that created them; their procedures run on that thread only.
// SendMessageW to a window of another thread waits until that thread has handled the message,
// which it does whenever it waits in a modal loop (a dialog box or a message box) or is itself
// waiting in a SendMessageW. A window that is gone, or a NULL window, takes no message: the
// call has no effect and returns 0.
#pragma once

#include "pl/resource.h"
#include "pl/types.h"

extern "C" {

struct HWND__;
using HWND = HWND__*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

// A dialog procedure returns TRUE when it handled the message; FALSE leaves the message to the
// dialog manager's default handling.
using DLGPROC = BOOL(CALLBACK*)(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

#define MAKELONG(a, b) \
  static_cast<LONG>(static_cast<DWORD>(LOWORD(a)) | (static_cast<DWORD>(LOWORD(b)) << 16))
#define MAKEWPARAM(l, h) static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(l, h)))
#define MAKELPARAM(l, h) static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(l, h)))

#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

// ---- messages --------------------------------------------------------------------------
#define WM_NULL 0x0000u
#define WM_DESTROY 0x0002u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_CLOSE 0x0010u
#define WM_KEYDOWN 0x0100u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_USER 0x0400u

// Keys the dialog manager handles.
#define VK_TAB 0x09u
#define VK_RETURN 0x0Du
#define VK_ESCAPE 0x1Bu
#define VK_SPACE 0x20u
#define VK_UP 0x26u
#define VK_DOWN 0x28u

// ---- window styles ---------------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u

#define WS_EX_DLGMODALFRAME 0x00000001u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_WINDOWEDGE 0x00000100u
#define WS_EX_CLIENTEDGE 0x00000200u
#define WS_EX_NODRAG 0x40000000u
// An OK button in the caption bar; pressing it sends WM_COMMAND with IDOK.
#define WS_EX_CAPTIONOKBTN 0x80000000u

#define DS_ABSALIGN 0x0001u
#define DS_SYSMODAL 0x0002u
#define DS_SETFONT 0x0040u
#define DS_MODALFRAME 0x0080u
#define DS_SETFOREGROUND 0x0200u
#define DS_CONTROL 0x0400u
#define DS_CENTER 0x0800u

#define BS_PUSHBUTTON 0x0000u
#define BS_DEFPUSHBUTTON 0x0001u
#define BS_CHECKBOX 0x0002u
#define BS_AUTOCHECKBOX 0x0003u
#define BS_RADIOBUTTON 0x0004u
#define BS_3STATE 0x0005u
#define BS_AUTO3STATE 0x0006u
#define BS_GROUPBOX 0x0007u
#define BS_AUTORADIOBUTTON 0x0009u
#define BS_TYPEMASK 0x000Fu
#define BS_LEFTTEXT 0x0020u

#define SS_LEFT 0x0000u
#define SS_CENTER 0x0001u
#define SS_RIGHT 0x0002u
#define SS_ICON 0x0003u
#define SS_TYPEMASK 0x001Fu
#define SS_NOPREFIX 0x0080u

#define CBS_SIMPLE 0x0001u
#define CBS_DROPDOWN 0x0002u
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_AUTOHSCROLL 0x0040u
#define CBS_SORT 0x0100u
#define CBS_HASSTRINGS 0x0200u

// ---- buttons ---------------------------------------------------------------------------
#define BN_CLICKED 0
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_CLICK 0x00F5u
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002

// ---- combo boxes -----------------------------------------------------------------------
#define CBN_SELCHANGE 1
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_FINDSTRING 0x014Cu
#define CB_SETCURSEL 0x014Eu
#define CB_FINDSTRINGEXACT 0x0158u
#define CB_OKAY 0
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)

// ---- dialogs ---------------------------------------------------------------------------
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

#define DM_GETDEFID (WM_USER + 0)
#define DC_HASDEFID 0x534B

// The binary dialog template, as resources carry it: a DLGTEMPLATE, then (each an array of
// WORDs) the menu (0x0000), the window class (0x0000: the dialog class) and the caption (a
// zero-terminated string), then with DS_SETFONT the point size (a WORD) and the face name (a
// string). Each control follows at the next DWORD boundary: a DLGITEMTEMPLATE, its class
// (0xFFFF and an atom: 0x0080 button, 0x0081 edit, 0x0082 static, 0x0083 list box, 0x0084
// scroll bar, 0x0085 combo box; or a string), its text (0xFFFF and an ordinal, or a string)
// and a WORD that counts the creation data bytes after it. Positions and sizes are in dialog
// units: a quarter of the template font's average character width across, an eighth of its
// height down; a dialog's size is the size of its client area.
#pragma pack(push, 2)
struct DLGTEMPLATE {
  DWORD style;
  DWORD dwExtendedStyle;
  WORD cdit;
  short x;
  short y;
  short cx;
  short cy;
};
struct DLGITEMTEMPLATE {
  DWORD style;
  DWORD dwExtendedStyle;
  short x;
  short y;
  short cx;
  short cy;
  WORD id;
};
#pragma pack(pop)
static_assert(sizeof(DLGTEMPLATE) == 18 && sizeof(DLGITEMTEMPLATE) == 18, "the binary template's records");
using LPDLGTEMPLATE = DLGTEMPLATE*;
using LPCDLGTEMPLATE = const DLGTEMPLATE*;
using LPCDLGTEMPLATEW = const DLGTEMPLATE*;

// Shows a modal dialog built from the template and returns when a call of EndDialog has ended
// it, with EndDialog's result. The owner (a window, or NULL) is disabled while the dialog is
// open. The dialog procedure receives WM_INITDIALOG with lParam = dwInitParam before the dialog
// is shown (and returns TRUE to give the focus to the control in wParam); a dialog ended during
// WM_INITDIALOG is never shown. The dialog is shown whether or not its template has WS_VISIBLE.
// Fails at once and returns -1 for a template it cannot read (last error ERROR_INVALID_PARAMETER)
// or with a control class it does not know (ERROR_CANNOT_FIND_WND_CLASS); 0 for an owner that is
// not a window (ERROR_INVALID_WINDOW_HANDLE).
int DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATE lpTemplate, HWND hWndParent,
                            DLGPROC lpDialogFunc, LPARAM dwInitParam);
// FindResourceW(RT_DIALOG), LoadResource and DialogBoxIndirectParamW in one; -1 when the
// template is not found.
int DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                    LPARAM dwInitParam);
// Ends the modal dialog once the message in hand has been handled; FALSE for a window that is
// not a dialog box.
BOOL EndDialog(HWND hDlg, int nResult);

// The dialog manager's default handling, applied when the dialog procedure returns FALSE:
//  - WM_CLOSE (the caption's close box) sends WM_COMMAND with IDCANCEL;
//  - WM_SETTEXT, WM_GETTEXT and WM_GETTEXTLENGTH act on the caption;
//  - DM_GETDEFID answers MAKELONG(id, DC_HASDEFID) for the default push button, else IDOK.
// Keys in a dialog: Enter presses the push button that has the focus, or else the default
// push button (BS_DEFPUSHBUTTON), or else sends IDOK; Esc sends IDCANCEL; Tab moves the focus to
// the next WS_TABSTOP control; Space presses the focused button; Up and Down move the focused
// combo box's selection. The caption's OK button of a WS_EX_CAPTIONOKBTN dialog sends IDOK.
// User actions on controls send the dialog WM_COMMAND with MAKEWPARAM(id, code) and the
// control's window: BN_CLICKED for a click on a button (an auto check box toggles first),
// CBN_SELCHANGE when the user changes a combo box's selection. Only a control that is visible,
// enabled and at least partly inside the dialog's client area can be used.

// ---- windows and messages --------------------------------------------------------------
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
int GetDlgCtrlID(HWND hWnd);
LRESULT SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
// Sends WM_SETTEXT.
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
// Copies at most nMaxCount - 1 characters and a terminator; returns the characters copied.
// Reads the window's text directly, also for a window of another thread.
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int GetWindowTextLengthW(HWND hWnd);
BOOL IsWindow(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
BOOL IsWindowEnabled(HWND hWnd);
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
// A control's dialog; a top-level window's owner.
HWND GetParent(HWND hWnd);
HWND SetFocus(HWND hWnd);
HWND GetFocus();
// Finds a top-level window (dialog, message box) by class (NULL: any; dialogs and message boxes
// are of the class "Dialog") and title, both compared without regard to case; the most recently
// created match, NULL when none.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
// Makes the window the foreground window. With the lowest bit of the handle set, the window's
// last active pop-up (an open dialog or message box it owns, and so on) is brought to the front
// instead, and the window with it. FALSE for a handle that is no window.
BOOL SetForegroundWindow(HWND hWnd);
HWND GetForegroundWindow();

// ---- message boxes ---------------------------------------------------------------------
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONMASK 0x000000F0u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFMASK 0x00000F00u
#define MB_APPLMODAL 0x00000000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

// Shows a modal message box (the owner, when given, is disabled while it is open) and returns
// the id of the button pressed: IDOK, IDCANCEL, IDYES ... Esc answers IDCANCEL when the box has
// a Cancel button, IDOK when OK is its only button, and does nothing otherwise; Enter presses
// the default button. A NULL caption reads "Error". 0 for an owner that is not a window
// (ERROR_INVALID_WINDOW_HANDLE) or an unknown button set (ERROR_INVALID_PARAMETER).
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// ---- programs and notifications ----------------------------------------------------------
// The command-line token with which the platform starts a program to handle one of its user
// notifications.
#define APP_RUN_TO_HANDLE_NOTIFICATION TEXT("AppRunToHandleNotification")
// Marks the user notifications of the program with this module path as handled.
BOOL CeHandleAppNotifications(LPCWSTR pwszAppName);

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
// A program module exports its entry point as
//   extern "C" int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
// The platform runs it as a process with the command line that follows the program's name,
// hPrevInstance NULL, and ends the process with its result.

}  // extern "C"
