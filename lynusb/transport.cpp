// The transport functions the serial driver calls for each port (except the comm-event ones,
// events.cpp), and LynUsb_Vender, its door to the device commands.
//
// Callers: the serial driver's stream entry points (application threads) and its receive and
// transmit workers, between UsbComAttach and the return of UsbComDetach. The wait functions,
// WriteUsb and LynUsb_Vender may block; they are counted (EnterCall) so that a release in
// progress wakes them and waits for them before it frees the record.
#include "lynex.h"
#include "lynusb.h"

namespace {

constexpr DWORD kMaxWrite = lynex::wire::kBulkTransferMax;
constexpr DWORD kWriteTimeoutShortMs = 10000;  // a request that fits in one transfer
constexpr DWORD kWriteTimeoutLongMs = 5000;    // the first piece of a longer request

// Takes the port's CloseEvent out of the record and signals it. A removal waiting for this
// close has taken over the handle and closes it itself; this must be the last touch of the
// record, since that removal may free it as soon as the event is set.
void DropCloseEvent(UsbFps* Device, UsbFpsPort& Port) {
  EnterCriticalSection(&Device->DeviceLock);
  HANDLE closeEvent = Port.CloseEvent;
  BOOL taken = Port.CloseEventTaken;
  Port.CloseEvent = nullptr;
  Port.CloseEventTaken = FALSE;
  LeaveCriticalSection(&Device->DeviceLock);
  if (!closeEvent) return;
  EventModify(closeEvent, EVENT_SET);
  if (!taken) CloseHandle(closeEvent);
}

}  // namespace

void StoreInterfaceMode(UsbFps* Device, UsbFpsPort& Port, LPCWSTR KeyPath) {
  DWORD value = 0;
  KeyValue values[] = {{lynex::kValueInterface, REG_DWORD, sizeof(value), &value}, {nullptr, 0, 0, nullptr}};
  if (!SetKeyValues(KeyPath, values, FALSE, FALSE)) {
    NKDbgPrintfW(TEXT("Get KeyValues failed!\n"));
    value = 0;
  }
  BYTE mode = lynex::InterfaceModeFor(Device->ProductId, value);
  EnterCriticalSection(&Device->DeviceLock);
  Port.Interface = mode;
  LeaveCriticalSection(&Device->DeviceLock);
}

LYN_EXPORT void ComOpen(UsbFps* Device, BYTE Port, LPCWSTR KeyPath) {
  UsbFpsPort& port = Device->Ports[Port];
  EnterCriticalSection(&Device->DeviceLock);
  AtomicWrite(&port.Opened, TRUE);
  LeaveCriticalSection(&Device->DeviceLock);
  RingReset(&port);  // what arrived while the port was closed is discarded
  AtomicWrite(&port.EventFlags, 0);
  AtomicWrite(&port.HoldFlags, 0);
  AtomicWrite(&port.ErrorFlags, 0);
  AtomicWrite(&port.ModemStatus, 0);
  AtomicWrite(&port.EventPending, 0);
  EnterCriticalSection(&Device->DeviceLock);
  AtomicWrite(&port.WaitMask, 0);
  port.EventChar = 0;
  LeaveCriticalSection(&Device->DeviceLock);
  ResumeReception(port);                   // a reader still paused from an earlier opening
  EventModify(port.RoomEvent, EVENT_SET);  // the ring was emptied above

  // An opening without a close in between keeps the CloseEvent it finds: a removal may be
  // waiting on it, and only a close may end that wait.
  EnterCriticalSection(&Device->DeviceLock);
  BOOL haveCloseEvent = port.CloseEvent != nullptr;
  LeaveCriticalSection(&Device->DeviceLock);
  if (!haveCloseEvent) {
    HANDLE closeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EnterCriticalSection(&Device->DeviceLock);
    port.CloseEvent = closeEvent;
    LeaveCriticalSection(&Device->DeviceLock);
  }

  StoreInterfaceMode(Device, port, KeyPath);
}

LYN_EXPORT void ComClose(UsbFps* Device, BYTE Port) {
  UsbFpsPort& port = Device->Ports[Port];
  // Under the lock, so that a comm-event wait either sees the port closed or has already reset
  // the event that this close sets.
  EnterCriticalSection(&Device->DeviceLock);
  AtomicWrite(&port.Opened, FALSE);
  EventModify(port.CommEvent, EVENT_SET);
  LeaveCriticalSection(&Device->DeviceLock);
  EventModify(port.DataEvent, EVENT_SET);
  EventModify(port.ResumeEvent, EVENT_SET);
  EventModify(port.RoomEvent, EVENT_SET);
  DropCloseEvent(Device, port);
}

LYN_EXPORT DWORD ReadUsb(UsbFps* Device, BYTE* Buffer, DWORD Length, BYTE Port) {
  if (!Buffer || Length == 0) {
    NKDbgPrintfW(TEXT("Read len=%d Port %x \n"), Length, Port);
    return 0;
  }
  UsbFpsPort& port = Device->Ports[Port];
  DWORD copied = RingTake(&port, Buffer, Length);
  // The serial driver's pump looks again while data may remain.
  if (copied) {
    EventModify(port.DataEvent, EVENT_SET);
    EventModify(port.RoomEvent, EVENT_SET);
  }
  return copied;
}

LYN_EXPORT DWORD WriteUsb(UsbFps* Device, const BYTE* Buffer, DWORD Length, BYTE Port) {
  if (!Buffer || Length == 0) return 0;
  UsbFpsPort& port = Device->Ports[Port];
  if (!AtomicRead(&port.Opened)) return 0;
  if (!EnterCall(Device)) return 0;

  EnterCriticalSection(&Device->WriteLock);
  EnterCriticalSection(&port.TxLock);
  DWORD n = Length < kMaxWrite ? Length : kMaxWrite;
  BYTE staged[kMaxWrite];
  DWORD sent = 0;
  // The buffer may be an application's, mapped by the serial driver: copy it without faulting.
  if (CeSafeCopyMemory(staged, Buffer, n)) {
    DWORD timeout = Length <= kMaxWrite ? kWriteTimeoutShortMs : kWriteTimeoutLongMs;
    DWORD status = USB_NO_ERROR;
    DWORD result =
        SyncBulkTransfer(Device->UsbFuncs, Device->BulkOutPipe, TransferNotify, Device->BulkOutEvent,
                         USB_OUT_TRANSFER, staged, 0, n, &sent, timeout, &status);
    if (sent > n) sent = n;
    // A time-out still counts what got through before the transfer was closed.
    if ((result == 0 || result == ERROR_TIMEOUT) && status == USB_NO_ERROR) {
      DWORD mask = AtomicRead(&port.WaitMask);
      if (mask & EV_TXEMPTY) RaiseCommEvent(port, EV_TXEMPTY, mask);
    } else {
      if (Length <= kMaxWrite) {
        NKDbgPrintfW(TEXT("Bulk Error 1 len:%d\n"), sent);
      } else {
        NKDbgPrintfW(TEXT("Bulk Error 2 len:%d\n"), sent);
      }
      sent = 0;
      // This write has failed; the next one must not find the endpoint still halted.
      ClearStall(Device->UsbFuncs, Device->BulkOutPipe, status);
    }
  }
  LeaveCriticalSection(&port.TxLock);
  LeaveCriticalSection(&Device->WriteLock);
  LeaveCall(Device);
  return sent;
}

LYN_EXPORT DWORD WaitDataEvent(UsbFps* Device, BYTE Port, DWORD Timeout) {
  if (EnterCall(Device)) {
    HANDLE events[] = {Device->Ports[Port].DataEvent, Device->ReleasingEvent};
    WaitForMultipleObjects(2, events, FALSE, Timeout);
    LeaveCall(Device);
  }
  return WAIT_DATA_RX_WORK;
}

LYN_EXPORT DWORD USBPortSatus(UsbFps* Device, BYTE Selector, BYTE Port) {
  UsbFpsPort& port = Device->Ports[Port];
  switch (Selector) {
    case PORT_STATUS_HOLD: return AtomicExchange(&port.HoldFlags, 0);
    case PORT_STATUS_ERRORS: return AtomicExchange(&port.ErrorFlags, 0);
    case PORT_STATUS_RXCOUNT: return RingFill(&port);
    case PORT_STATUS_MODEM: return AtomicRead(&port.ModemStatus) & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
    default: return 0;
  }
}

LYN_EXPORT BYTE SetDBC(UsbFps* Device, const DCB* Dcb, BYTE Port) {
  UsbFpsPort& port = Device->Ports[Port];
  EnterCriticalSection(&Device->DeviceLock);
  if (Dcb) port.Dcb = *Dcb;
  BYTE mode = port.Interface;
  LeaveCriticalSection(&Device->DeviceLock);
  return mode;
}

LYN_EXPORT BOOL LynUsb_Vender(UsbFps* Device, BYTE Request, BYTE Value, BYTE Index, BYTE Length, PVOID Data) {
  if (!Device || Device->Signature != kUsbFpsSignature) return FALSE;
  if (!EnterCall(Device)) return FALSE;
  BOOL ok = SendVendorRequest(Device, Request, Value, Index, Length, Data);
  LeaveCall(Device);
  return ok;
}
