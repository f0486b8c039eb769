// Module entry, client registration, attach and removal of adapters.
//
// The bus driver calls USBInstallDriver, USBDeviceAttach and DeviceNotify on its own threads;
// it delivers the removal of a device only after its USBDeviceAttach has returned.
#include "lynex.h"
#include "lynusb.h"

namespace {

constexpr DWORD kSettleMs = 1000;       // after identification, before the serial driver or request 12
constexpr DWORD kAfterCloseMs = 100;    // per port, before the record is released
constexpr DWORD kDriverNameChars = 32;  // "Dll" of the client key: 31 characters and the terminator
constexpr int kWorkerPriority = THREAD_PRIORITY_NORMAL;

void CloseIfSet(HANDLE& Handle) {
  if (Handle) CloseHandle(Handle);
  Handle = nullptr;
}

// Sets up port record i as the serial driver expects to find it; FALSE (and nothing left
// behind) when one of its events cannot be created.
BOOL InitPort(UsbFps* Device, DWORD Index) {
  UsbFpsPort& port = Device->Ports[Index];
  port.DataEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  port.CommEvent = port.DataEvent ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  port.ResumeEvent = port.CommEvent ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
  port.RoomEvent = port.ResumeEvent ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
  if (!port.RoomEvent) {
    CloseIfSet(port.DataEvent);
    CloseIfSet(port.CommEvent);
    CloseIfSet(port.ResumeEvent);
    return FALSE;
  }
  InitializeCriticalSection(&port.RxLock);
  InitializeCriticalSection(&port.TxLock);
  Device->PortsReady = static_cast<WORD>(Index + 1);
  return TRUE;
}

// Loads the serial driver named in the client key and binds each port to it.
void BindSerialDriver(UsbFps* Device) {
  WCHAR name[kDriverNameChars] = {};
  KeyValue values[] = {{lynex::kValueDll, REG_SZ, sizeof(name), name}, {nullptr, 0, 0, nullptr}};
  if (!SetKeyValues(lynex::kDeviceKey, values, FALSE, FALSE)) {
    NKDbgPrintfW(TEXT("SetKeyValues failed!\n"));
    name[0] = 0;
  }
  name[kDriverNameChars - 1] = 0;  // a stored name without its terminator stays inside the buffer
  NKDbgPrintfW(TEXT("Driver name:%s ...%s\n"), name, name);

  Device->ComDriver = LoadLibraryW(name);
  if (!Device->ComDriver) NKDbgPrintfW(TEXT("pUsbFps->ComDriver NULL\n"));
  FARPROC attach = Device->ComDriver ? GetProcAddress(Device->ComDriver, TEXT("UsbComAttach")) : nullptr;
  if (!attach) {
    NKDbgPrintfW(TEXT("GetProcAddress failed!\n"));
    return;
  }
  FARPROC detach = GetProcAddress(Device->ComDriver, TEXT("UsbComDetach"));
  if (!detach) {
    NKDbgPrintfW(TEXT("GetProcAddress ComDetach failed!\n"));
    return;
  }
  LPUSB_COM_ATTACH comAttach = reinterpret_cast<LPUSB_COM_ATTACH>(reinterpret_cast<void (*)()>(attach));
  Device->ComDetach = reinterpret_cast<LPUSB_COM_DETACH>(reinterpret_cast<void (*)()>(detach));

  for (DWORD i = 0; i < Device->PortCount; ++i) {
    Device->ComContext[i] = 0;
    if (!InitPort(Device, i)) break;
    StoreInterfaceMode(Device, Device->Ports[i], lynex::kDeviceKey);
    Device->ComContext[i] = comAttach(Device, i, Device->ProductId);
    if (!Device->ComContext[i]) break;
  }
}

HANDLE StartWorker(UsbFps* Device, LPTHREAD_START_ROUTINE Routine) {
  HANDLE thread = CreateThread(nullptr, 0, Routine, Device, 0, nullptr);
  if (thread) SetThreadPriority(thread, kWorkerPriority);
  return thread;
}

// Waits until the port is closed, if it is open. The waiter takes over the CloseEvent handle,
// so that ComClose cannot close it under the wait. The port may have been opened again by the
// time the wait ends: then it waits for that close too.
void WaitForClose(UsbFps* Device, UsbFpsPort& Port) {
  for (;;) {
    EnterCriticalSection(&Device->DeviceLock);
    HANDLE closeEvent = Port.CloseEvent;
    if (closeEvent) Port.CloseEventTaken = TRUE;
    LeaveCriticalSection(&Device->DeviceLock);
    if (!closeEvent) return;
    WaitForSingleObject(closeEvent, INFINITE);
    CloseHandle(closeEvent);
    NKDbgPrintfW(TEXT("...CloseEvent signalled\n"));
  }
}

// Stops the adapter's record and releases it: the removal sequence, also used to undo an
// attach that failed after it had started things.
void StopAndRelease(UsbFps* Device) {
  EnterCriticalSection(&Device->DeviceLock);
  BYTE state = AtomicReadByte(&Device->State);
  if (state & kStateRunning) AtomicWriteByte(&Device->State, (state & ~kStateRunning) | kStateRemoved);
  LeaveCriticalSection(&Device->DeviceLock);

  if (Device->ComDetach) {
    for (DWORD i = 0; i < Device->PortCount; ++i) {
      if (!Device->ComContext[i] || !Device->ComDetach(Device->ComContext[i])) {
        NKDbgPrintfW(TEXT("Deteched Error %d \n"), Device->PortCount);
      }
      Device->ComContext[i] = 0;
    }
  }
  if (Device->ComDriver) {
    FreeLibrary(Device->ComDriver);
    Device->ComDriver = nullptr;
    Device->ComDetach = nullptr;
  }
  // A port the serial driver still holds open keeps the record until it is closed.
  for (DWORD i = 0; i < Device->PortCount; ++i) {
    if (i < Device->PortsReady) WaitForClose(Device, Device->Ports[i]);
    Sleep(kAfterCloseMs);
  }
  FreeUsbFps(Device);
}

// Opens the first bulk IN, interrupt IN and bulk OUT endpoints of the interface. A pipe that
// does not open ends the walk and leaves the rest unopened; FALSE only when the bulk OUT's
// completion event cannot be made.
BOOL OpenPipes(UsbFps* Device, LPCUSB_INTERFACE Itf) {
  LPCUSB_FUNCS funcs = Device->UsbFuncs;
  NKDbgPrintfW(TEXT("Endpointnum:%d\n"), Itf->Descriptor.bNumEndpoints);
  for (DWORD e = 0; Itf->lpEndpoints && e < Itf->Descriptor.bNumEndpoints; ++e) {
    const USB_ENDPOINT_DESCRIPTOR& ep = Itf->lpEndpoints[e].Descriptor;
    BYTE type = ep.bmAttributes & USB_ENDPOINT_TYPE_MASK;
    if (ep.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
      if (!Device->BulkInPipe && type == USB_ENDPOINT_TYPE_BULK) {
        Device->BulkInPipe = funcs->lpOpenPipe(Device->UsbDevice, &ep);
        NKDbgPrintfW(TEXT("BULK IN Piple \n"));
        if (!Device->BulkInPipe) break;
      } else if (!Device->IntrInPipe && type == USB_ENDPOINT_TYPE_INTERRUPT) {
        NKDbgPrintfW(TEXT("INTR Piple \n"));
        Device->IntrInPipe = funcs->lpOpenPipe(Device->UsbDevice, &ep);
        if (!Device->IntrInPipe) break;
      }
    } else if (!Device->BulkOutPipe && type == USB_ENDPOINT_TYPE_BULK) {
      Device->BulkOutPipe = funcs->lpOpenPipe(Device->UsbDevice, &ep);
      if (!Device->BulkOutPipe) {
        NKDbgPrintfW(TEXT("OpenPipe error:%d\n"), GetLastError());
        break;
      }
      Device->BulkOutEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!Device->BulkOutEvent) {
        NKDbgPrintfW(TEXT("CreateEvent error:%d\n"), GetLastError());
        return FALSE;
      }
    }
  }
  return TRUE;
}

// Finds the product in the model table; FALSE for one that is not there.
BOOL Identify(UsbFps* Device, WORD ProductId) {
  const lynex::Model* model = lynex::FindModel(ProductId);
  if (!model) {
    NKDbgPrintfW(TEXT("Unkown Device \n"));
    Device->PortCount = 0;
    return FALSE;
  }
  NKDbgPrintfW(TEXT("%s"), model->DebugText);
  Device->PortCount = 1;
  Device->ProductId = ProductId;
  return TRUE;
}

}  // namespace

LYN_EXPORT BOOL DllMain(HMODULE Module, DWORD Reason, LPVOID Reserved) {
  if (Reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(Module);
  return TRUE;
}

LYN_EXPORT BOOL USBInstallDriver(LPCWSTR szDriverLibFile) {
  DWORD first = szDriverLibFile ? szDriverLibFile[0] : 0;
  NKDbgPrintfW(TEXT("=>USBInstallDriver:%x\n"), first);
  if (!RegisterClientDriverID(lynex::kClientDriverId)) {
    NKDbgPrintfW(TEXT("RegisterClientDriverID Fail\n"));
    return FALSE;
  }
  KeyValue values[] = {
      {lynex::kValueDll, REG_SZ, 0, const_cast<WCHAR*>(szDriverLibFile)},
      {lynex::kValuePrefix, REG_SZ, 0, const_cast<WCHAR*>(lynex::kPortPrefix)},
      {nullptr, 0, 0, nullptr},
  };
  SetKeyValues(lynex::kLoadClientsKey, values, TRUE, TRUE);  // the registration below does not depend on it
  if (!RegisterClientSettings(szDriverLibFile, lynex::kClientDriverId, nullptr, &lynex::kDriverSettings)) {
    NKDbgPrintfW(TEXT("<=USBInstallDriver:%x fail\n"), first);
    return FALSE;
  }
  NKDbgPrintfW(TEXT("<=USBInstallDriver:%x ok\n"), first);
  return TRUE;
}

LYN_EXPORT BOOL USBUnInstallDriver() {
  BOOL settings = UnRegisterClientSettings(lynex::kClientDriverId, nullptr, &lynex::kDriverSettings);
  BOOL id = UnRegisterClientDriverID(lynex::kClientDriverId);
  return settings & id;
}

LYN_EXPORT BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                                LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl,
                                LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused) {
  NKDbgPrintfW(TEXT("=>USBDeviceAttach:%d\n"), *fAcceptControl);
  *fAcceptControl = FALSE;
  BOOL interfaceReady = FALSE;

  UsbFps* device = static_cast<UsbFps*>(LocalAlloc(LPTR, sizeof(UsbFps)));
  if (!device) {
    NKDbgPrintfW(TEXT("LocalAlloc error:%d\n"), GetLastError());
  } else {
    device->Signature = kUsbFpsSignature;
    InitializeCriticalSection(&device->DeviceLock);
    InitializeCriticalSection(&device->WriteLock);
    InitializeCriticalSection(&device->VendorLock);
    device->UsbDevice = hDevice;
    device->UsbFuncs = lpUsbFuncs;
    AtomicWriteByte(&device->State, kStateRunning);

    device->ControlEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (device->ControlEvent) device->CallsDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (device->CallsDoneEvent) device->ReleasingEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!device->ReleasingEvent) {
      NKDbgPrintfW(TEXT("CreateEvent error:%d\n"), GetLastError());
    } else if (!SetUsbInterface(device)) {
      NKDbgPrintfW(TEXT("SetUsbInterface failed!\n"));
    } else {
      interfaceReady = TRUE;
      BindSerialDriver(device);
    }
  }

  // Registered after the ports are bound and before the threads exist.
  BOOL result = lpUsbFuncs->lpRegisterNotificationRoutine(hDevice, DeviceNotify, device);
  BOOL registered = result;
  if (!result) NKDbgPrintfW(TEXT("RegisterNotificationRoutine error:%d\n"), GetLastError());

  if (interfaceReady) {
    device->ReaderThread = StartWorker(device, ReaderThreadProc);
    device->StatusThread = StartWorker(device, StatusThreadProc);
    if (!device->ReaderThread || !device->StatusThread) result = FALSE;
  }

  if (!result) {
    // Not accepted: nothing of this attach may outlive it, and no notification may reach the
    // record once it is gone.
    if (registered) lpUsbFuncs->lpUnRegisterNotificationRoutine(hDevice, DeviceNotify, device);
    if (device) StopAndRelease(device);
  } else {
    *fAcceptControl = TRUE;
  }
  NKDbgPrintfW(TEXT("<=USBDeviceAttach:%d\n"), *fAcceptControl);
  return result;
}

BOOL SetUsbInterface(UsbFps* Device) {
  if (!Device || Device->Signature != kUsbFpsSignature) return FALSE;
  LPCUSB_DEVICE info = Device->UsbFuncs->lpGetDeviceInfo(Device->UsbDevice);
  if (!info) {
    NKDbgPrintfW(TEXT("No Device Information available!\n"));
    return FALSE;
  }
  if (!Device->UsbFuncs->lpFindInterface(info, 0, 0)) return FALSE;
  LPCUSB_INTERFACE itf = info->lpActiveConfig ? info->lpActiveConfig->lpInterfaces : nullptr;
  if (!itf) {
    NKDbgPrintfW(TEXT("Invalid parameter lpUsbInterface\n"));
    return FALSE;
  }
  if (!OpenPipes(Device, itf)) return FALSE;
  if (!Identify(Device, info->Descriptor.idProduct)) return FALSE;
  BOOL bootMode =
      info->lpConfigs && info->lpConfigs[0].Descriptor.bConfigurationValue == lynex::wire::kBootConfigValue;
  if (bootMode) DownloadFirmware(Device, FirmwareImage(Device->ProductId), lynex::wire::kFirmwareImageSize);
  Sleep(kSettleMs);
  if (bootMode) {
    // The adapter starts the firmware, leaves the bus and arrives again in operating mode.
    SendVendorRequest(Device, lynex::wire::kCmdStartFirmware, 0, 0, 0, nullptr);
    return FALSE;
  }
  return TRUE;
}

BOOL DeviceNotify(LPVOID NotifyParameter, DWORD Code, LPDWORD* Info1, LPDWORD* Info2, LPDWORD* Info3,
                  LPDWORD* Info4) {
  NKDbgPrintfW(TEXT(">DeviceNotify\n"));
  UsbFps* device = static_cast<UsbFps*>(NotifyParameter);
  if (!device || device->Signature != kUsbFpsSignature) return FALSE;
  if (Code != USB_CLOSE_DEVICE) {
    NKDbgPrintfW(TEXT("<=DeviceNotify\n"));
    return FALSE;
  }
  StopAndRelease(device);
  NKDbgPrintfW(TEXT("<=DeviceNotify\n"));
  return TRUE;
}

void FreeUsbFps(UsbFps* Device) {
  if (!Device || Device->Signature != kUsbFpsSignature || IsRunning(Device)) return;
  LPCUSB_FUNCS funcs = Device->UsbFuncs;
  // A reader paused by the hold request must wake and see that it is to end.
  for (DWORD i = 0; i < Device->PortsReady; ++i) {
    EventModify(Device->Ports[i].ResumeEvent, EVENT_SET);
    EventModify(Device->Ports[i].RoomEvent, EVENT_SET);
  }
  // Closing the pipes ends a transfer still pending in a worker.
  if (Device->BulkInPipe) funcs->lpClosePipe(Device->BulkInPipe);
  if (Device->IntrInPipe) funcs->lpClosePipe(Device->IntrInPipe);
  if (Device->BulkOutPipe) funcs->lpClosePipe(Device->BulkOutPipe);
  if (Device->ReaderThread) WaitForSingleObject(Device->ReaderThread, INFINITE);
  CloseIfSet(Device->ReaderThread);
  if (Device->StatusThread) WaitForSingleObject(Device->StatusThread, INFINITE);
  CloseIfSet(Device->StatusThread);
  WaitForCallers(Device);

  for (DWORD i = 0; i < Device->PortsReady; ++i) {
    UsbFpsPort& port = Device->Ports[i];
    CloseIfSet(port.CloseEvent);
    CloseIfSet(port.DataEvent);
    CloseIfSet(port.ResumeEvent);
    CloseIfSet(port.RoomEvent);
    EventModify(port.CommEvent, EVENT_SET);
    CloseIfSet(port.CommEvent);
    DeleteCriticalSection(&port.RxLock);
    DeleteCriticalSection(&port.TxLock);
  }
  CloseIfSet(Device->BulkOutEvent);
  CloseIfSet(Device->ControlEvent);
  CloseIfSet(Device->CallsDoneEvent);
  CloseIfSet(Device->ReleasingEvent);
  DeleteCriticalSection(&Device->DeviceLock);
  DeleteCriticalSection(&Device->WriteLock);
  DeleteCriticalSection(&Device->VendorLock);
  Device->Signature = 0;
  LocalFree(Device);
}
