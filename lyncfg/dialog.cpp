// The main dialog's procedure with its message and command tables, the exit action, the
// Interface list, and the warning dialog.
#include "lyncfg.h"
#include "resource.h"

namespace {

// ---- messages ------------------------------------------------------------------------------
BOOL OnInitDialog(HWND hDlg, WPARAM wParam, LPARAM lParam);
BOOL OnCommand(HWND hDlg, WPARAM wParam, LPARAM lParam);
BOOL OnRelayNotification(HWND hDlg, WPARAM wParam, LPARAM lParam);

struct MessageEntry {
  UINT Message;
  BOOL (*Handler)(HWND hDlg, WPARAM wParam, LPARAM lParam);
};

const MessageEntry MainMessages[] = {
    {WM_INITDIALOG, OnInitDialog},
    {WM_COMMAND, OnCommand},
    {WM_RELAY_NOTIFICATION, OnRelayNotification},
};

// What a control's BN_CLICKED does: a button runs its handler; the check box runs it only when
// checked; the lists ignore it. CBN_SELCHANGE (1) runs the handler of every entry.
enum ClickRule { ClickRuns, ClickWhenChecked, ClickIgnored };

struct CommandEntry {
  int Id;
  CommandHandler Handler;
  ClickRule Click;
};

const CommandEntry MainCommands[] = {
    {IDOK, OnExit, ClickRuns},                             // Enter
    {IDCANCEL, OnExit, ClickRuns},                         // the caption's close box, Esc
    {IDC_EXIT, OnExit, ClickRuns},                         // "Exit"
    {IDC_SAVE, SaveSettings, ClickRuns},                   // "Save"
    {IDC_APPLY_ALL, OnApplyAllChecked, ClickWhenChecked},  // "Apply All Ports"
    {IDC_PORTS, OnPortChanged, ClickIgnored},              // the Ports list
    {IDC_INTERFACE, OnInterfaceChanged, ClickIgnored},     // the Interface list
};

BOOL OnInitDialog(HWND hDlg, WPARAM wParam, LPARAM lParam) {
  InitMainDialog(hDlg, wParam, lParam, 0);
  Utility.MainDialog = hDlg;
  return FALSE;
}

// TRUE when a command of the table was handled.
BOOL OnCommand(HWND hDlg, WPARAM wParam, LPARAM lParam) {
  const int Id = LOWORD(wParam);
  const WORD Code = HIWORD(wParam);
  for (const CommandEntry& Entry : MainCommands) {
    if (Entry.Id != Id) continue;
    if (Code == BN_CLICKED && Entry.Click == ClickRuns) {
      Entry.Handler(hDlg, wParam, lParam, Code);
    } else if (Code == BN_CLICKED && Entry.Click == ClickWhenChecked) {
      if (SendDlgItemMessageW(hDlg, Id, BM_GETCHECK, 0, 0) != BST_CHECKED) {
        // Unchecking only forgets the choice; a change stays unsaved.
        Utility.ApplyAll = FALSE;
        return TRUE;
      }
      Entry.Handler(hDlg, wParam, lParam, Code);
      return FALSE;
    } else if (Code == CBN_SELCHANGE) {
      Entry.Handler(hDlg, wParam, lParam, Code);
    }
    return TRUE;
  }
  return FALSE;
}

BOOL OnRelayNotification(HWND hDlg, WPARAM wParam, LPARAM lParam) {
  // The lowest bit asks for the dialog's active pop-up to come to the front with it.
  SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<DWORD_PTR>(hDlg) | 0x01));
  return FALSE;
}

// ---- the Interface list --------------------------------------------------------------------
// Deletes, up to four times, the item that starts with Text.
void RemoveInterfaceText(HWND hDlg, LPCWSTR Text) {
  for (int Attempt = 0; Attempt < 4; ++Attempt) {
    const LRESULT Index =
        SendDlgItemMessageW(hDlg, IDC_INTERFACE, CB_FINDSTRING, 0, reinterpret_cast<LPARAM>(Text));
    if (Index != CB_ERR)
      SendDlgItemMessageW(hDlg, IDC_INTERFACE, CB_DELETESTRING, static_cast<WPARAM>(Index), 0);
  }
}

}  // namespace

BOOL CALLBACK MainDialogProc(HWND hDlg, UINT Message, WPARAM wParam, LPARAM lParam) {
  for (const MessageEntry& Entry : MainMessages)
    if (Entry.Message == Message) return Entry.Handler(hDlg, wParam, lParam);
  return FALSE;
}

void ResetInterfaceList(HWND hDlg) {
  for (LPCWSTR Text : InterfaceTexts) RemoveInterfaceText(hDlg, Text);
  for (LPCWSTR Text : InterfaceTexts)
    SendDlgItemMessageW(hDlg, IDC_INTERFACE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Text));
}

void RestrictInterfaceList(HWND hDlg) {
  if (Utility.CurrentModel == lynex::kLynex720) {
    for (DWORD Value = lynex::kInterfaceRs485TwoWire; Value <= lynex::kInterfaceRs485FourWire; ++Value)
      RemoveInterfaceText(hDlg, InterfaceTexts[Value]);
  } else if (Utility.CurrentModel == lynex::kLynex740) {
    RemoveInterfaceText(hDlg, InterfaceTexts[lynex::kInterfaceRs232]);
  }
}

int AskToSave(UINT Buttons) {
  WCHAR Format[kStringChars];
  WCHAR Text[kMessageChars];
  LoadStringW(Utility.Instance, IDS_SAVE_QUESTION, Format, kStringChars);
  // The text has no placeholder: the port's name changes nothing.
  StringCchPrintfW(Text, kMessageChars, Format, Utility.CurrentPort);
  return MessageBoxW(Utility.MainDialog, Text, TEXT("Warning"), Buttons | MB_ICONEXCLAMATION);
}

void OnExit(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code) {
  if (!Utility.Clean && AskToSave(MB_OK) == IDOK) SaveSettings(hDlg, wParam, lParam, Code);
  EndDialog(hDlg, 0);
}

BOOL CALLBACK WarningDialogProc(HWND hDlg, UINT Message, WPARAM wParam, LPARAM lParam) {
  if (Message == WM_INITDIALOG) {
    SetWindowTextW(GetDlgItem(hDlg, IDC_WARNING_TEXT), Utility.WarningText);
    return TRUE;
  }
  if (Message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(hDlg, 1);
    return TRUE;
  }
  return FALSE;
}

void ShowWarningDialog(HWND hDlg, UINT StringId) {
  WCHAR Format[kStringChars];
  LoadStringW(Utility.Instance, StringId, Format, kStringChars);
  StringCchPrintfW(Utility.WarningText, sizeof Utility.WarningText / sizeof(WCHAR), Format,
                   Utility.CurrentPort);
  HRSRC Found = FindResourceW(Utility.Instance, MAKEINTRESOURCE(IDD_WARNING), RT_DIALOG);
  HGLOBAL Loaded = LoadResource(Utility.Instance, Found);
  DialogBoxIndirectParamW(Utility.Instance, static_cast<LPCDLGTEMPLATE>(LockResource(Loaded)), hDlg,
                          WarningDialogProc, 0);
}
