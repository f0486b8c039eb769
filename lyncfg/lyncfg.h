// lyncfg, the configuration utility: the process-wide state its handlers share, and its
// functions. The program exports WinMain and its resource script.
#pragma once

#include "lynex.h"
#include "platform.h"

#define LYNCFG_EXPORT extern "C" __attribute__((visibility("default")))

// Sent to the main dialog to bring it to the front (lParam: a notification number).
#define WM_RELAY_NOTIFICATION (WM_USER + 100)

constexpr int kMaxPorts = 128;
constexpr int kComNumbers = 256;
constexpr int kPortNameChars = 64;
constexpr int kActiveKeys = 255;           // Drivers\Active\01 ... \255 hold the ports
constexpr int kCollectedActiveKeys = 999;  // CollectComNumbers looks further
constexpr int kStringChars = 40;           // strings loaded from the string table
constexpr int kMessageChars = 160;         // message box texts
constexpr int kTokenChars = 259;           // the command line's first word

struct PortRecord {
  WCHAR Name[kPortNameChars];  // "COM12:"
  DWORD Interface;             // interface value from the port's active key
  DWORD Model;                 // USB product ID from the port's active key
};

struct UtilityState {
  HINSTANCE Instance = nullptr;
  HWND MainDialog = nullptr;  // set once the dialog's initialisation has returned
  HANDLE RelayEvent = nullptr;
  // Ends the relay thread's wait: the named event is every utility's, so setting it could wake
  // another utility's relay thread instead of this one's.
  HANDLE RelayStop = nullptr;
  BOOL RelayRunning = TRUE;
  BOOL Clean = TRUE;  // FALSE while the selection holds a change that has not been saved
  BOOL ApplyAll = FALSE;
  WCHAR CurrentPort[128] = {};
  DWORD CurrentInterface = 0;
  DWORD SavedInterface = 0;
  DWORD CurrentModel = 0;  // 0: no adapter
  int FoundCount = 0;
  PortRecord FoundPorts[kMaxPorts] = {};   // in the order found
  PortRecord ListedPorts[kMaxPorts] = {};  // in the order of the Ports list
  DWORD UsedComNumbers[kComNumbers] = {};
  WCHAR WarningText[120] = {};
};

// The dialog's thread and the relay thread share it; only the dialog's thread writes it.
extern UtilityState Utility;

// ---- program entry and main dialog (entry.cpp, dialog.cpp) ----------------------------------
LYNCFG_EXPORT int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
LYNCFG_EXPORT const RESOURCE_SCRIPT ResourceScript;
DWORD RelayThread(LPVOID Parameter);
BOOL CALLBACK MainDialogProc(HWND hDlg, UINT Message, WPARAM wParam, LPARAM lParam);
BOOL CALLBACK WarningDialogProc(HWND hDlg, UINT Message, WPARAM wParam, LPARAM lParam);
// Shows the warning dialog, owned by hDlg, with string `StringId` formatted with CurrentPort.
void ShowWarningDialog(HWND hDlg, UINT StringId);
void RestrictInterfaceList(HWND hDlg);
// "Save configuration settings?" with these buttons (MB_OK or MB_OKCANCEL); the answer.
int AskToSave(UINT Buttons);
void ResetInterfaceList(HWND hDlg);

// The command handlers: the dialog, the message's wParam and lParam, the notification code.
using CommandHandler = void (*)(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code);
void OnExit(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code);

// ---- discovery (discovery.cpp) -----------------------------------------------------------
void InitMainDialog(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code);
void SetModelLabel(HWND hDlg, DWORD Model);
void NameUnnamedDevices();
void AssignActiveName(LPCWSTR Name);
void CollectComNumbers();
BOOL IsComNumberUsed(DWORD Number);
DWORD FirstFreeComNumber();

// ---- selection and saving (saving.cpp) -----------------------------------------------------
void OnApplyAllChecked(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code);
void OnInterfaceChanged(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code);
void OnPortChanged(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code);
void SaveSettings(HWND hDlg, WPARAM wParam, LPARAM lParam, WORD Code);
// 1 when a port's active key was found and written, 0 otherwise.
int SavePort(HWND hDlg);

// ---- rules and names (rules.cpp) -----------------------------------------------------------
// The Interface list's texts, by interface value.
extern const WCHAR* const InterfaceTexts[4];
// TRUE when the command line starts with the notification token (its first word, cut at
// kTokenChars, in any case); *Rest then points at the character that ended the word.
BOOL IsNotificationToken(LPCWSTR CommandLine, LPCWSTR* Rest);
// The interface value of a list text: only the exact texts of values 1 to 3 give those values.
DWORD InterfaceFromText(LPCWSTR Text);
// The Interface list position of a value once the list has been restricted for the model.
int InterfacePosition(DWORD Value, DWORD Model);
// The group box's label of the port shown: the model's name and the port ("Lynex 760 --COM1:").
void ModelLabel(DWORD Model, LPCWSTR Port, WCHAR* Label, size_t Capacity);
// "Drivers\Active\0%d" below 10, "Drivers\Active\%d" from 10; FALSE when it does not fit.
BOOL ActiveKeyPath(int Number, WCHAR* Path, size_t Capacity);
// The port's device path "$device/COM3" for "COM3:"; FALSE when it does not fit.
BOOL PortDevicePath(LPCWSTR Port, WCHAR* Path, size_t Capacity);
// The device path "$device/COM0" of a device the device manager names "COM0"; FALSE when it
// does not fit.
BOOL DeviceNamePath(LPCWSTR DeviceName, WCHAR* Path, size_t Capacity);
// The number of a port name "COM12:" (12); FALSE for a name of another form.
BOOL ComNumberOfName(LPCWSTR Name, DWORD* Number);

// ---- registry access (registry.cpp) --------------------------------------------------------
enum NameResult { NameMissing, NameRead, NameUnusable };
// Opens Drivers\Active\NN with full access; NULL when it does not open.
HKEY OpenActiveKey(int Number);
// TRUE when the active key's "Key" names the serial driver's device key exactly.
BOOL IsLynexPort(HKEY Key);
// "Name" into Name: NameMissing when there is none, NameUnusable when it is not a string or
// does not fit.
NameResult ReadPortName(HKEY Key, WCHAR (&Name)[kPortNameChars]);
BOOL ReadDword(HKEY Key, LPCWSTR Value, DWORD* Data);
BOOL WriteDword(HKEY Key, LPCWSTR Value, DWORD Data);
BOOL WriteString(HKEY Key, LPCWSTR Value, LPCWSTR Data);
// Creates the key formatted from Format and the port name, then opens it with full access;
// NULL when the path does not fit or the key does not open.
HKEY CreatePortKey(LPCWSTR Format, LPCWSTR Port);
// The active key (of any driver) whose "Name" is Port, from number *Next on; NULL after the
// last. *Next is left at the number after the key returned.
HKEY NextActiveKeyNamed(LPCWSTR Port, int* Next);
// Opens the device behind the port's active key for reading and writing, without sharing: by
// the key's "FullName" (the device manager's own name of it), or by the port's name when the
// key has none. INVALID_HANDLE_VALUE on failure.
HANDLE OpenPortOfKey(HKEY Key, LPCWSTR Port);
