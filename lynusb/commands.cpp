// The device commands: one routine builds and sends every setup packet the driver issues.
#include "lynusb.h"

namespace wire = lynex::wire;

namespace {

constexpr DWORD kVendorTimeoutMs = 4000;

// Values are bytes on the wire but the adapter expects them widened as signed chars.
WORD SignExtend(BYTE b) {
  return static_cast<WORD>(static_cast<SHORT>(static_cast<signed char>(b)));
}

}  // namespace

BOOL SendVendorRequest(UsbFps* Device, BYTE Request, BYTE Value, BYTE Index, BYTE Length, PVOID Data) {
  if (Request == wire::kCmdHold && (Value == wire::kHoldPause || Value == wire::kHoldResume)) {
    // Not for the adapter: the reader stops or goes on taking data from it.
    if (Index >= Device->PortsReady) return FALSE;
    if (Value == wire::kHoldPause) {
      PauseReception(Device->Ports[Index]);
    } else {
      ResumeReception(Device->Ports[Index]);
    }
    return TRUE;
  }

  // The length goes out sign-extended like the other bytes, so with its top bit set the data
  // stage would run tens of kilobytes past the caller's buffer: such a request is not sent.
  if (static_cast<signed char>(Length) < 0 || (Length != 0 && !Data)) return FALSE;

  EnterCriticalSection(&Device->VendorLock);
  USB_DEVICE_REQUEST setup{};
  setup.bmRequestType = wire::kVendorRequestOut;
  setup.bRequest = Request == wire::kRequestRenamed ? wire::kRequestOnWire : Request;
  setup.wValue = SignExtend(Value);
  setup.wIndex = SignExtend(Index);
  setup.wLength = SignExtend(Length);
  DWORD transferred = 0;
  DWORD status = USB_NO_ERROR;
  DWORD result =
      SyncVendorTransfer(Device->UsbFuncs, Device->UsbDevice, TransferNotify, Device->ControlEvent,
                         USB_OUT_TRANSFER, &setup, Data, 0, &transferred, kVendorTimeoutMs, &status);
  LeaveCriticalSection(&Device->VendorLock);
  return result == 0 && status == USB_NO_ERROR;
}
