// What the user does in the main dialog once it is filled: choosing a port or an interface,
// "Apply All Ports", and saving a port's interface to the running driver and the registry.
#include "lyncfg.h"
#include "resource.h"

namespace {

constexpr size_t PortChars = sizeof Utility.CurrentPort / sizeof(WCHAR);

LRESULT InterfaceMessage(HWND hDlg, UINT Message, WPARAM wParam, LPARAM lParam) {
  return SendDlgItemMessageW(hDlg, IDC_INTERFACE, Message, wParam, lParam);
}

void SelectInterfacePosition(HWND hDlg, int Position) {
  InterfaceMessage(hDlg, CB_SETCURSEL, static_cast<WPARAM>(Position), 0);
}

void ShowMessage(LPCWSTR Text, LPCWSTR Caption) {
  MessageBoxW(Utility.MainDialog, Text, Caption, MB_OK);
}

// A model's refusal of the value, as the apply-to-all path words it; NULL when the model takes it.
LPCWSTR ApplyAllRefusal(DWORD Model, DWORD Value) {
  if (Model == lynex::kLynex720 && Value != lynex::kInterfaceRs232)
    return TEXT("%s Lynex 720 supports RS-232 only.\r\n");
  if (Model == lynex::kLynex740 && Value == lynex::kInterfaceRs232)
    return TEXT("%s RS-232 not supported by Lynex 740.\r\n");
  return nullptr;
}

// The records of the Ports list, in list order.
int ListedCount() {
  int Count = 0;
  while (Count < Utility.FoundCount && Count < kMaxPorts && Utility.ListedPorts[Count].Name[0]) ++Count;
  return Count;
}

// The check pass of "Apply All Ports": every listed port can be opened.
BOOL AllPortsAvailable(HWND hDlg) {
  for (int Port = 0; Port < ListedCount(); ++Port) {
    HANDLE Handle = OpenPort(Utility.ListedPorts[Port].Name);
    if (Handle == INVALID_HANDLE_VALUE) {
      SelectInterfacePosition(hDlg, InterfacePosition(Utility.SavedInterface, Utility.CurrentModel));
      Utility.CurrentInterface = Utility.SavedInterface;
      ShowMessage(TEXT("Fail,some port is not available"), TEXT("Warning"));
      return FALSE;
    }
    CloseHandle(Handle);
  }
  return TRUE;
}

// The apply pass: every listed port its model takes the value for; TRUE when one was saved.
BOOL ApplyToAllPorts(HWND hDlg) {
  BOOL Saved = FALSE;
  for (int Port = 0; Port < ListedCount(); ++Port) {
    PortRecord& Record = Utility.ListedPorts[Port];
    StringCchCopyW(Utility.CurrentPort, PortChars, Record.Name);
    if (LPCWSTR Refusal = ApplyAllRefusal(Record.Model, Utility.CurrentInterface)) {
      WCHAR Text[kMessageChars];
      StringCchPrintfW(Text, kMessageChars, Refusal, Utility.CurrentPort);
      ShowMessage(Text, TEXT("Warning"));
      continue;
    }
    Record.Interface = Utility.CurrentInterface;
    if (SavePort(hDlg)) Saved = TRUE;
  }
  return Saved;
}

// The display pass: the shown port's list position after an apply to all.
void ShowSavedPort(HWND hDlg, LPCWSTR Shown) {
  for (int Port = 0; Port < ListedCount(); ++Port) {
    const PortRecord& Record = Utility.ListedPorts[Port];
    if (wcscmp(Record.Name, Shown) != 0) continue;
    if (Record.Model == lynex::kLynex720) {
      SelectInterfacePosition(hDlg, 0);
      Utility.CurrentInterface = lynex::kInterfaceRs232;
    } else if (Record.Model == lynex::kLynex740) {
      SelectInterfacePosition(hDlg, InterfacePosition(Record.Interface, Record.Model));
      Utility.CurrentInterface = Record.Interface;
    }
  }
}

// After a refused save: the stored value (0 when there is none) becomes the current one. The
// list shows values 1 to 3 one place up for a Lynex 740, whose list lacks RS-232.
void RestoreStoredInterface(HWND hDlg, HKEY Key, DWORD Model) {
  DWORD Value = 0;
  if (ReadDword(Key, lynex::kValueInterface, &Value))
    SelectInterfacePosition(
        hDlg, Model == lynex::kLynex740 ? static_cast<int>(Value) - 1 : static_cast<int>(Value));
  Utility.CurrentInterface = Value;
  Utility.SavedInterface = Value;
}

// Writes the interface to the port's configuration keys; FALSE when one does not open.
BOOL WriteConfigKeys() {
  HKEY Config = CreatePortKey(lynex::kConfigKeyFormat, Utility.CurrentPort);
  if (!Config) return FALSE;
  WriteDword(Config, lynex::kValueInterface, Utility.CurrentInterface);
  RegCloseKey(Config);
  HKEY Second = CreatePortKey(lynex::kSecondConfigKeyFormat, Utility.CurrentPort);
  if (!Second) return FALSE;
  WriteDword(Second, lynex::kValueUsbDevice, lynex::kUsbDeviceFamily);
  RegCloseKey(Second);
  return TRUE;
}

}  // namespace

void OnApplyAllChecked(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code) {
  Utility.ApplyAll = TRUE;
  Utility.Clean = FALSE;
}

void OnInterfaceChanged(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code) {
  WCHAR Text[128] = {};
  const LRESULT Selected = InterfaceMessage(hDlg, CB_GETCURSEL, 0, 0);
  if (Selected != CB_ERR && InterfaceMessage(hDlg, CB_GETLBTEXTLEN, static_cast<WPARAM>(Selected), 0) < 128)
    InterfaceMessage(hDlg, CB_GETLBTEXT, static_cast<WPARAM>(Selected), reinterpret_cast<LPARAM>(Text));
  Utility.CurrentInterface = InterfaceFromText(Text);
  Utility.Clean = FALSE;
}

void OnPortChanged(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code) {
  if (!Utility.Clean) {
    if (AskToSave(MB_OKCANCEL) == IDOK) {
      SaveSettings(hDlg, wParam, lParam, Code);  // the port shown until now
    } else {
      Utility.Clean = TRUE;
    }
  }
  ResetInterfaceList(hDlg);
  const LRESULT Selected = SendDlgItemMessageW(hDlg, IDC_PORTS, CB_GETCURSEL, 0, 0);
  if (Selected != CB_ERR &&
      SendDlgItemMessageW(hDlg, IDC_PORTS, CB_GETLBTEXTLEN, static_cast<WPARAM>(Selected), 0) <
          static_cast<LRESULT>(PortChars))
    SendDlgItemMessageW(hDlg, IDC_PORTS, CB_GETLBTEXT, static_cast<WPARAM>(Selected),
                        reinterpret_cast<LPARAM>(Utility.CurrentPort));
  SetWindowTextW(GetDlgItem(hDlg, IDC_PORT_GROUP), Utility.CurrentPort);
  int Next = 1;
  while (HKEY Key = NextActiveKeyNamed(Utility.CurrentPort, &Next)) {
    DWORD Value = 0;
    if (ReadDword(Key, lynex::kValueUsbPid, &Value)) SetModelLabel(hDlg, Value);
    if (ReadDword(Key, lynex::kValueInterface, &Value)) {
      SelectInterfacePosition(hDlg, static_cast<int>(Value));
      Utility.CurrentInterface = Value;
      Utility.SavedInterface = Value;
    }
    RegCloseKey(Key);
  }
  RestrictInterfaceList(hDlg);
}

void SaveSettings(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code) {
  WCHAR Shown[PortChars];
  StringCchCopyW(Shown, PortChars, Utility.CurrentPort);
  if (!Utility.ApplyAll) {
    if (SavePort(hDlg) == 1) ShowMessage(TEXT("Saved Ok!!"), TEXT("Message"));
  } else {
    if (!AllPortsAvailable(hDlg)) {
      Utility.Clean = TRUE;
      return;
    }
    const BOOL Saved = ApplyToAllPorts(hDlg);
    ShowSavedPort(hDlg, Shown);
    StringCchCopyW(Utility.CurrentPort, PortChars, Shown);
    if (Saved) ShowMessage(TEXT("Saved Ok!!"), TEXT("Message"));
  }
  Utility.SavedInterface = Utility.CurrentInterface;
  Utility.Clean = TRUE;
}

int SavePort(HWND hDlg) {
  BOOL Written = FALSE;
  int Next = 1;
  while (HKEY Key = NextActiveKeyNamed(Utility.CurrentPort, &Next)) {
    DWORD Model = 0;
    if (!ReadDword(Key, lynex::kValueUsbPid, &Model)) {
      RegCloseKey(Key);
      continue;
    }
    if (Model == lynex::kLynex720 && Utility.CurrentInterface != lynex::kInterfaceRs232) {
      ShowWarningDialog(hDlg, IDS_ONLY_RS232_ON_720);
      SelectInterfacePosition(hDlg, 0);
      Utility.CurrentInterface = lynex::kInterfaceRs232;
      Utility.SavedInterface = lynex::kInterfaceRs232;
      RegCloseKey(Key);
      return 0;
    }
    if (Model == lynex::kLynex740 && Utility.CurrentInterface == lynex::kInterfaceRs232) {
      ShowWarningDialog(hDlg, IDS_NO_RS232_ON_740);
      RestoreStoredInterface(hDlg, Key, Model);
      RegCloseKey(Key);
      return 0;
    }
    HANDLE Port = OpenPort(Utility.CurrentPort);
    if (Port == INVALID_HANDLE_VALUE) {
      ShowMessage(TEXT("Fail,the port is not available"), TEXT("Warning"));
      RestoreStoredInterface(hDlg, Key, Model);
      RegCloseKey(Key);
      return 0;
    }
    DWORD Value = Utility.CurrentInterface;
    DWORD Returned = 0;
    // The driver's answer is not examined: the registry is written all the same.
    DeviceIoControl(Port, lynex::IOCTL_LYN_SET_INTERFACE, &Value, sizeof Value, nullptr, 0, &Returned,
                    nullptr);
    CloseHandle(Port);
    if (WriteDword(Key, lynex::kValueInterface, Utility.CurrentInterface)) Written = TRUE;
    WriteConfigKeys();
    RegCloseKey(Key);
  }
  // Success only for a save that wrote a port's active key: a port no key names saved nothing.
  return Written ? 1 : 0;
}
