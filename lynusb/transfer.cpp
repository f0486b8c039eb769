// Synchronous USB transfers. They keep no state and know nothing of the adapter or its record.
#include "lynusb.h"

namespace {

constexpr DWORD kStatusUnknown = USB_CANCELED_ERROR;  // GetTransferStatus itself failed

// FALSE when the bus could not say; the status is then kStatusUnknown.
BOOL FetchStatus(LPCUSB_FUNCS Funcs, USB_TRANSFER Transfer, LPDWORD Transferred, LPDWORD UsbStatus) {
  if (Funcs->lpGetTransferStatus(Transfer, Transferred, UsbStatus)) return TRUE;
  *UsbStatus = kStatusUnknown;
  return FALSE;
}

// Steps shared by both routines once the transfer has been issued: wait, fetch, close.
DWORD FinishTransfer(LPCUSB_FUNCS Funcs, USB_TRANSFER Transfer, LPTRANSFER_NOTIFY_ROUTINE Notify,
                     HANDLE NotifyEvent, DWORD Timeout, LPDWORD Transferred, LPDWORD UsbStatus) {
  DWORD result = 0;
  if (Notify && NotifyEvent) {
    DWORD wait = WaitForSingleObject(NotifyEvent, Timeout);
    if (wait == WAIT_OBJECT_0) {
      FetchStatus(Funcs, Transfer, Transferred, UsbStatus);
    } else if (wait == WAIT_TIMEOUT) {
      // Stop the transfer before counting it: bytes the device took between the count and the
      // close would go out uncounted, and be sent again.
      Funcs->lpAbortTransfer(Transfer, 0);
      // The cancellation is ours; what got through before it still counts.
      if (FetchStatus(Funcs, Transfer, Transferred, UsbStatus) && *UsbStatus == USB_CANCELED_ERROR) {
        *UsbStatus = USB_NO_ERROR;
      }
      result = ERROR_TIMEOUT;
    } else {
      result = ERROR_GEN_FAILURE;
    }
  } else {
    // Without a completion routine the issue call has already waited for the end.
    FetchStatus(Funcs, Transfer, Transferred, UsbStatus);
  }
  Funcs->lpCloseTransfer(Transfer);
  return result;
}

DWORD Conclude(DWORD Result, const DWORD* UsbStatus) {
  if (UsbStatus && *UsbStatus != USB_NO_ERROR && Result == 0) Result = ERROR_GEN_FAILURE;
  if (Result != 0) SetLastError(Result);
  return Result;
}

void PrepareWait(LPTRANSFER_NOTIFY_ROUTINE Notify, HANDLE NotifyEvent, DWORD Timeout) {
  if (Notify && NotifyEvent && Timeout != 0) EventModify(NotifyEvent, EVENT_RESET);
}

}  // namespace

DWORD SyncBulkTransfer(LPCUSB_FUNCS Funcs, USB_PIPE Pipe, LPTRANSFER_NOTIFY_ROUTINE Notify,
                       HANDLE NotifyEvent, DWORD Flags, LPVOID Buffer, DWORD PhysAddr, DWORD Length,
                       LPDWORD Transferred, DWORD Timeout, LPDWORD UsbStatus) {
  if (!Funcs || !Pipe || !Transferred || !UsbStatus) return Conclude(ERROR_INVALID_PARAMETER, nullptr);
  *Transferred = 0;
  *UsbStatus = USB_NO_ERROR;
  PrepareWait(Notify, NotifyEvent, Timeout);
  USB_TRANSFER transfer =
      Funcs->lpIssueBulkTransfer(Pipe, Notify, NotifyEvent, Flags, Length, Buffer, PhysAddr);
  if (!transfer) {
    // A refusal is never a success, whatever the bus left as the last error.
    DWORD error = GetLastError();
    return Conclude(error ? error : ERROR_GEN_FAILURE, UsbStatus);
  }
  DWORD result = FinishTransfer(Funcs, transfer, Notify, NotifyEvent, Timeout, Transferred, UsbStatus);
  return Conclude(result, UsbStatus);
}

DWORD SyncVendorTransfer(LPCUSB_FUNCS Funcs, USB_HANDLE Device, LPTRANSFER_NOTIFY_ROUTINE Notify,
                         HANDLE NotifyEvent, DWORD Flags, LPCUSB_DEVICE_REQUEST Setup, LPVOID Buffer,
                         DWORD PhysAddr, LPDWORD Transferred, DWORD Timeout, LPDWORD UsbStatus) {
  if (!Funcs || !Device || !Setup || !Transferred || !UsbStatus) {
    return Conclude(ERROR_INVALID_PARAMETER, nullptr);
  }
  *Transferred = 0;
  *UsbStatus = USB_NO_ERROR;
  PrepareWait(Notify, NotifyEvent, Timeout);
  USB_TRANSFER transfer =
      Funcs->lpIssueVendorTransfer(Device, Notify, NotifyEvent, Flags, Setup, Buffer, PhysAddr);
  if (!transfer) return Conclude(ERROR_GEN_FAILURE, UsbStatus);
  DWORD result = FinishTransfer(Funcs, transfer, Notify, NotifyEvent, Timeout, Transferred, UsbStatus);
  return Conclude(result, UsbStatus);
}

// Runs in the bus driver's completion context: set the waiter's event and nothing else.
DWORD TransferNotify(LPVOID NotifyEvent) {
  if (!NotifyEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  if (!EventModify(static_cast<HANDLE>(NotifyEvent), EVENT_SET)) return GetLastError();
  return 0;
}

void ClearStall(LPCUSB_FUNCS Funcs, USB_PIPE Pipe, DWORD UsbStatus) {
  if (UsbStatus == USB_STALL_ERROR && Pipe) Funcs->lpResetPipe(Pipe);
}
