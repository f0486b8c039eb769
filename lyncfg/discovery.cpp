// Adapter discovery: the ports of the serial driver found in the device manager's active keys,
// names for ports without one, the ports' configuration keys, and the Ports list in ascending
// port-number order.
#include "lyncfg.h"
#include "resource.h"

namespace {

// Fills the dialog from the registry, passing results between steps through Utility and the Ports
// list itself. InitMainDialog names devices that lack a name, collects the COM numbers in use and
// scans the active keys into the list; DetailPass reads the names back from the list to fill
// FoundPorts. SortPass then rebuilds the list and ListedPorts, relying on the configuration keys
// that DetailPass created. The order matters, since later steps read what earlier ones left in the
// registry, in Utility or in the list.
constexpr DWORD FirstAssignedComNumber = 11;
// Bounds both the search for a free number and the numbers SortPass tries.
constexpr DWORD LastComNumber = 255;
constexpr DWORD FirstWaitMs = 1000;
constexpr DWORD SecondWaitMs = 2000;
// The device-namespace prefix "$device\" of a device name, and the short name after it.
constexpr size_t DeviceNamePrefixChars = 8;
constexpr size_t ShortNameChars = 5;
const WCHAR PortZero[] = TEXT("COM0:");
const WCHAR PortTen[] = TEXT("COM10:");
const WCHAR ShortPortTen[] = TEXT("COM10");
const WCHAR* const SortFormats[] = {TEXT("COM%d:"), TEXT("LYN%d:")};

LRESULT PortsMessage(HWND hDlg, UINT Message, WPARAM wParam, LPARAM lParam) {
  return SendDlgItemMessageW(hDlg, IDC_PORTS, Message, wParam, lParam);
}

// Step 6: the serial driver's active keys, with names given where they lack one.
void ScanActiveKeys(HWND hDlg) {
  // 0 means no number chosen yet. Cleared slots of UsedComNumbers hold 0, so while one is left
  // IsComNumberUsed(0) is TRUE and the first nameless port takes its number from
  // FirstFreeComNumber.
  DWORD Candidate = 0;
  // The FoundCount test keeps later indexing of FoundPorts within kMaxPorts.
  for (int Number = 1; Number <= kActiveKeys && Utility.FoundCount < kMaxPorts; ++Number) {
    HKEY Key = OpenActiveKey(Number);
    if (!Key) continue;
    WCHAR Name[kPortNameChars];
    const NameResult Named = IsLynexPort(Key) ? ReadPortName(Key, Name) : NameUnusable;
    if (Named == NameRead) {
      // The new name goes to both the key and the local copy, because DetailPass later looks the
      // key up by the name put in the list.
      if (wcscmp(Name, PortZero) == 0) {
        WriteString(Key, lynex::kValueName, PortTen);
        StringCchCopyW(Name, kPortNameChars, PortTen);
        Candidate = FirstAssignedComNumber;
      }
      PortsMessage(hDlg, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Name));
      ++Utility.FoundCount;
      RegCloseKey(Key);
    } else if (Named == NameMissing) {
      if (IsComNumberUsed(Candidate)) Candidate = FirstFreeComNumber();
      StringCchPrintfW(Name, kPortNameChars, TEXT("COM%d:"), Candidate);
      WriteDword(Key, lynex::kValueComNum, Candidate);
      WriteString(Key, lynex::kValueName, Name);
      PortsMessage(hDlg, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Name));
      ++Utility.FoundCount;
      ++Candidate;
      RegCloseKey(Key);
      // Makes the number just written count as used. With 11 and 13 taken, the first nameless port
      // gets 12 and Candidate becomes 13; that is used, so a new search runs, which would return
      // 12 again from the old table but now returns 14.
      CollectComNumbers();
    } else {
      RegCloseKey(Key);
    }
  }
}

// Step 7: each found port's model and interface, and its two configuration keys.
void DetailPass(HWND hDlg) {
  // A value that cannot be read keeps the one read for the port before.
  DWORD Interface = 0;
  DWORD Model = 0;
  for (int Port = 0; Port < Utility.FoundCount; ++Port) {
    PortRecord& Record = Utility.FoundPorts[Port];
    PortsMessage(hDlg, CB_GETLBTEXT, static_cast<WPARAM>(Port),
                 reinterpret_cast<LPARAM>(Utility.CurrentPort));
    StringCchCopyW(Record.Name, kPortNameChars, Utility.CurrentPort);
    int Next = 1;
    // Normally ends after the first key of this name. When a configuration key cannot be created,
    // the loop moves on to the next active key with the same name, and Next keeps the place.
    while (HKEY Key = NextActiveKeyNamed(Utility.CurrentPort, &Next)) {
      if (ReadDword(Key, lynex::kValueInterface, &Interface))
        SendDlgItemMessageW(hDlg, IDC_INTERFACE, CB_SETCURSEL, Interface, 0);
      Utility.CurrentInterface = Interface;
      Record.Interface = Interface;
      if (ReadDword(Key, lynex::kValueUsbPid, &Model)) SetModelLabel(hDlg, Model);
      Record.Model = Model;
      RegCloseKey(Key);

      HKEY Config = CreatePortKey(lynex::kConfigKeyFormat, Utility.CurrentPort);
      if (!Config) continue;
      WriteDword(Config, lynex::kValueInterface, Interface);
      WriteDword(Config, lynex::kValueUsbDevice, lynex::kUsbDeviceFamily);
      WriteDword(Config, lynex::kValueAvailable, 0);
      RegCloseKey(Config);

      HKEY Second = CreatePortKey(lynex::kSecondConfigKeyFormat, Utility.CurrentPort);
      if (!Second) continue;
      WriteDword(Second, lynex::kValueUsbDevice, lynex::kUsbDeviceFamily);
      RegCloseKey(Second);
      break;
    }
  }
}

// Step 9: the found ports in ascending port number, COM before LYN, as their configuration
// keys exist.
void SortPass(HWND hDlg) {
  int Listed = 0;
  for (int Number = 0; Number <= static_cast<int>(LastComNumber); ++Number) {
    for (LPCWSTR Format : SortFormats) {
      WCHAR Name[kPortNameChars];
      WCHAR Path[MAX_PATH];
      StringCchPrintfW(Name, kPortNameChars, Format, Number);
      if (FAILED(StringCchPrintfW(Path, MAX_PATH, lynex::kConfigKeyFormat, Name))) continue;
      HKEY Key = nullptr;
      // The open is just a test that the key exists; nothing is read from it.
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path, 0, KEY_ALL_ACCESS, &Key) != ERROR_SUCCESS) continue;
      // Stops at the first record whose path matches, so two records with one name give a single
      // entry. Found ports LYN2:, COM3: and COM2: are listed as COM2:, LYN2:, COM3:.
      for (int Port = 0; Port < Utility.FoundCount && Listed < kMaxPorts; ++Port) {
        WCHAR RecordPath[MAX_PATH];
        if (FAILED(StringCchPrintfW(RecordPath, MAX_PATH, lynex::kConfigKeyFormat,
                                    Utility.FoundPorts[Port].Name)) ||
            wcscmp(RecordPath, Path) != 0)
          continue;
        PortsMessage(hDlg, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utility.FoundPorts[Port].Name));
        Utility.ListedPorts[Listed++] = Utility.FoundPorts[Port];
        break;
      }
      RegCloseKey(Key);
    }
  }
}

// Step 10: the first listed port is the one shown.
void ShowFirstPort(HWND hDlg) {
  // With no port listed this record is still zeroed: the name is empty and the model 0, which
  // InitMainDialog then reports as no device.
  PortRecord& First = Utility.ListedPorts[0];
  // Must come before SetModelLabel, which formats the label with CurrentPort.
  StringCchCopyW(Utility.CurrentPort, sizeof Utility.CurrentPort / sizeof(WCHAR), First.Name);
  SetModelLabel(hDlg, First.Model);
  PortsMessage(hDlg, CB_SETCURSEL, 0, 0);
  const DWORD Value = First.Model == lynex::kLynex720 ? lynex::kInterfaceRs232 : First.Interface;
  SendDlgItemMessageW(hDlg, IDC_INTERFACE, CB_SETCURSEL, Value, 0);
  Utility.CurrentInterface = Value;
  // Equal to CurrentInterface, so the port starts with no unsaved difference.
  Utility.SavedInterface = Value;
  // The list holds at most the names it was given, which fit the record.
  PortsMessage(hDlg, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(First.Name));
}

}  // namespace

void InitMainDialog(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code) {
  Sleep(FirstWaitMs);
  // The list must be filled before DetailPass and ShowFirstPort select entries in it by interface
  // value.
  for (LPCWSTR Text : InterfaceTexts)
    SendDlgItemMessageW(hDlg, IDC_INTERFACE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Text));
  NameUnnamedDevices();
  Sleep(SecondWaitMs);
  CollectComNumbers();
  ScanActiveKeys(hDlg);
  DetailPass(hDlg);
  // Deleting index 0 moves the rest up, so FoundCount deletions remove the entries the scan added.
  for (int Port = 0; Port < Utility.FoundCount; ++Port) PortsMessage(hDlg, CB_DELETESTRING, 0, 0);
  SortPass(hDlg);
  ShowFirstPort(hDlg);
  // Comes after ShowFirstPort, which sets the CurrentModel used here and selects by value while
  // the list is still whole.
  RestrictInterfaceList(hDlg);
  if (Utility.CurrentModel == 0) {
    MessageBoxW(Utility.MainDialog, TEXT("Cannot find any Lynex device."), TEXT("Warning"), MB_OK);
    EndDialog(hDlg, 0);
  }
}

// Also makes Model the current model, so the last call decides what RestrictInterfaceList and the
// no-device test see.
void SetModelLabel(HWND hDlg, DWORD Model) {
  WCHAR Label[kMessageChars];
  StringCchPrintfW(Label, kMessageChars, ModelLabelFormat(Model), Utility.CurrentPort);
  SetWindowTextW(GetDlgItem(hDlg, IDC_PORT_GROUP), Label);
  Utility.CurrentModel = Model;
}

void NameUnnamedDevices() {
  DEVMGR_DEVICE_INFORMATION Info = {};
  Info.dwSize = sizeof Info;
  HANDLE Search = FindFirstDevice(DeviceSearchByDeviceName, TEXT("*"), &Info);
  if (Search == INVALID_HANDLE_VALUE || !Search) return;
  do {
    // In a do-while loop, continue still evaluates the condition, so the search advances.
    if (wcscmp(Info.szDeviceKey, lynex::kDeviceKey) != 0) continue;
    // Zero-filled with one spare character, so wcsncpy leaves it terminated even when it copies
    // all five: "$device\COM10" gives "COM10".
    WCHAR ShortName[ShortNameChars + 1] = {};
    if (wcslen(Info.szDeviceName) > DeviceNamePrefixChars)
      wcsncpy(ShortName, Info.szDeviceName + DeviceNamePrefixChars, ShortNameChars);
    if (Info.szLegacyName[0] == 0 || wcscmp(ShortName, ShortPortTen) == 0) {
      WCHAR Name[ShortNameChars + 2];
      StringCchPrintfW(Name, ShortNameChars + 2, TEXT("%s:"), ShortName);
      AssignActiveName(Name);
    }
  } while (FindNextDevice(Search, &Info));
  FindClose(Search);
}

// Walks the active keys and stops at the first of the driver's that has no name, which gets Name,
// that is called COM0:, which becomes COM10: instead, or that already bears Name. With key 1 named
// COM3: and key 2 nameless, COM4: goes to key 2.
void AssignActiveName(LPCWSTR Name) {
  for (int Number = 1; Number <= kActiveKeys; ++Number) {
    HKEY Key = OpenActiveKey(Number);
    if (!Key) continue;
    WCHAR Current[kPortNameChars];
    const NameResult Named = IsLynexPort(Key) ? ReadPortName(Key, Current) : NameUnusable;
    BOOL Done = TRUE;
    if (Named == NameMissing) {
      WriteString(Key, lynex::kValueName, Name);
    } else if (Named == NameRead && wcscmp(Current, PortZero) == 0) {
      WriteString(Key, lynex::kValueName, PortTen);
    } else {
      Done = Named == NameRead && wcscmp(Current, Name) == 0;
    }
    RegCloseKey(Key);
    if (Done) return;
  }
}

// Rebuilds the table from scratch. It does not check whose key it reads, so numbers held by other
// drivers' ports are avoided too; numbers beyond kComNumbers entries are dropped.
void CollectComNumbers() {
  int Count = 0;
  for (DWORD& Number : Utility.UsedComNumbers) Number = 0;
  for (int Number = 1; Number <= kCollectedActiveKeys; ++Number) {
    HKEY Key = OpenActiveKey(Number);
    if (!Key) continue;
    DWORD Value = 0;
    if (ReadDword(Key, lynex::kValueComNum, &Value) && Count < kComNumbers)
      Utility.UsedComNumbers[Count++] = Value;
    RegCloseKey(Key);
  }
}

BOOL IsComNumberUsed(DWORD Number) {
  for (DWORD Used : Utility.UsedComNumbers)
    if (Used == Number) return TRUE;
  return FALSE;
}

// Returns 0 when 11 to 255 are all taken.
DWORD FirstFreeComNumber() {
  for (DWORD Number = FirstAssignedComNumber; Number <= LastComNumber; ++Number)
    if (!IsComNumberUsed(Number)) return Number;
  return 0;
}
