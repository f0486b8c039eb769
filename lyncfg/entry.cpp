// The program entry: the notification token, the relay of the event "Bob" to the dialog, and
// the main dialog's run.
#include "lyncfg.h"
#include "resource.h"

namespace {

const WCHAR RelayEventName[] = TEXT("Bob");
// The title of the window that handles a notification when one exists.
const WCHAR NotificationWindowTitle[] = TEXT("L7x0");
const WCHAR MainDialogName[] = TEXT("L7x0");
constexpr DWORD RelayStopWaitMs = 1000;

// Hands the notification to a window that already handles them; FALSE when there is none.
BOOL RelayNotification(LPCWSTR Rest) {
  WCHAR ModulePath[MAX_PATH];
  GetModuleFileNameW(nullptr, ModulePath, MAX_PATH);
  CeHandleAppNotifications(ModulePath);
  const LONG Number = _wtol(Rest);
  HWND Handler = FindWindowW(nullptr, NotificationWindowTitle);
  if (!Handler) return FALSE;
  SendMessageW(Handler, WM_RELAY_NOTIFICATION, 0, static_cast<LPARAM>(Number));
  return TRUE;
}

void ShowMainDialog(LPWSTR CommandLine) {
  HRSRC Found = FindResourceW(Utility.Instance, MainDialogName, RT_DIALOG);
  HGLOBAL Loaded = LoadResource(Utility.Instance, Found);
  DialogBoxIndirectParamW(Utility.Instance, static_cast<LPCDLGTEMPLATE>(LockResource(Loaded)), nullptr,
                          MainDialogProc, reinterpret_cast<LPARAM>(CommandLine));
}

// The dialog's thread clears the flag while the relay thread may be reading it.
BOOL RelayRunning() {
  return InterlockedCompareExchange(&Utility.RelayRunning, TRUE, TRUE);
}

void CloseRelayEvents() {
  if (Utility.RelayEvent) CloseHandle(Utility.RelayEvent);
  if (Utility.RelayStop) CloseHandle(Utility.RelayStop);
}

}  // namespace

DWORD RelayThread(LPVOID Parameter) {
  const HANDLE Events[2] = {Utility.RelayEvent, Utility.RelayStop};
  const DWORD Count = Utility.RelayStop ? 2 : 1;
  while (RelayRunning()) {
    const DWORD Result = WaitForMultipleObjects(Count, Events, FALSE, INFINITE);
    if (!RelayRunning() || Result != WAIT_OBJECT_0) break;
    SendMessageW(Utility.MainDialog, WM_RELAY_NOTIFICATION, 0, reinterpret_cast<LPARAM>(Utility.RelayEvent));
  }
  return 0;
}

int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd) {
  Utility.Instance = hInstance;
  LPCWSTR Rest = nullptr;
  if (lpCmdLine && lpCmdLine[0] && IsNotificationToken(lpCmdLine, &Rest) && RelayNotification(Rest)) return 0;

  Utility.RelayEvent = CreateEventW(nullptr, FALSE, FALSE, RelayEventName);
  Utility.RelayStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE Relay = CreateThread(nullptr, 0, RelayThread, nullptr, 0, nullptr);
  if (!Relay) {
    // The process's end would close the events on the device; this platform's processes leave
    // their handles open, so the program closes them itself.
    CloseRelayEvents();
    return -1;
  }

  ShowMainDialog(lpCmdLine);

  InterlockedExchange(&Utility.RelayRunning, FALSE);
  EventModify(Utility.RelayStop ? Utility.RelayStop : Utility.RelayEvent, EVENT_SET);
  WaitForSingleObject(Relay, RelayStopWaitMs);
  CloseHandle(Relay);
  CloseRelayEvents();
  return 0;
}
