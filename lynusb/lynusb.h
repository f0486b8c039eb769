// The transport driver's private records and internal routines, grouped by the threads that
// call them.
//
// Lock order (outermost first). The serial driver may hold its own csTx or csRx while it calls
// in; every lock below is taken after those.
//   WriteLock (device) -> TxLock (port)     bulk-out writes
//   VendorLock (device)                     leaf: one vendor request and its wait; nothing else inside
//   RxLock (port)                           leaf: never nested with DeviceLock
//   DeviceLock (device)                     leaf: never held while waiting
#pragma once

#include "atomics.h"
#include "lynex_wire.h"
#include "platform.h"
#include "setkeyvalues.h"
#include "transport.h"

constexpr DWORD kUsbFpsSignature = 0x46505323;  // "#SPF" in memory order
constexpr DWORD kMaxPorts = 16;

constexpr DWORD kRxBufferSize = 32768;
constexpr DWORD kRxRingSize = 0x4000;  // the ring uses the first 16384 bytes of RxBuffer

// State bits of UsbFps.
constexpr BYTE kStateRunning = 0x01;
constexpr BYTE kStateRemoved = 0x02;

// HoldFlags bits.
constexpr DWORD kHoldCtsOff = 0x01;
constexpr DWORD kHoldDsrOff = 0x02;
constexpr DWORD kHoldRlsdOff = 0x04;
constexpr DWORD kHoldBreak = 0x20;

// Transfer flags of the IN pipes: a read may complete short.
constexpr DWORD kInTransferFlags = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;

struct UsbFpsPort {
  BYTE RxBuffer[kRxBufferSize];
  DWORD RxHead;  // guarded by RxLock; advanced only by the reader thread
  DWORD RxTail;  // guarded by RxLock; advanced only by ReadUsb
  HANDLE DataEvent;
  HANDLE CommEvent;
  HANDLE ResumeEvent;
  volatile DWORD EventFlags;    // atomic bit operations
  volatile DWORD ModemStatus;   // written by the status thread (and ComOpen), read atomically
  volatile DWORD ErrorFlags;    // atomic bit operations
  volatile DWORD HoldFlags;     // atomic bit operations
  volatile DWORD WaitMask;      // written under DeviceLock; the threads read it atomically
  volatile DWORD Opened;        // changed under DeviceLock, where the comm-event wait looks; read atomically
  DWORD MaskChanged;            // guarded by DeviceLock
  volatile DWORD EventPending;  // atomic
  BYTE EventChar;               // guarded by DeviceLock
  HANDLE CloseEvent;            // guarded by DeviceLock (the handle value; waits happen outside)
  CRITICAL_SECTION RxLock;      // guards RxHead, RxTail and the ring; leaf, never with DeviceLock
  CRITICAL_SECTION TxLock;      // held for each WriteUsb of this port; after WriteLock
  volatile DWORD RxHold;        // atomic
  DCB Dcb;                      // guarded by DeviceLock
  BYTE Interface;               // guarded by DeviceLock; written only by StoreInterfaceMode
  // A removal waiting for this port's close takes over the CloseEvent handle: ComClose then
  // signals it and leaves closing it to the removal. Guarded by DeviceLock.
  BOOL CloseEventTaken;
  // Auto-reset. The reader takes from the adapter only what the ring can hold, and waits on it
  // while the ring lacks room for a whole read; set when ReadUsb took bytes, by ComOpen and
  // ComClose, and at the release.
  HANDLE RoomEvent;
};

struct UsbFps {
  DWORD Signature;
  volatile BYTE State;          // Running / Removed: changed under DeviceLock, read atomically
  CRITICAL_SECTION DeviceLock;  // guards State changes, wait masks, event chars, DCB copies, calls; leaf
  CRITICAL_SECTION WriteLock;   // serialises the bulk-out writes of all ports; before TxLock
  USB_HANDLE UsbDevice;
  LPCUSB_FUNCS UsbFuncs;
  USB_PIPE BulkOutPipe;
  HANDLE BulkOutEvent;
  USB_PIPE BulkInPipe;
  USB_PIPE IntrInPipe;
  HANDLE ControlEvent;
  LPUSB_COM_DETACH ComDetach;
  HMODULE ComDriver;
  DWORD_PTR ComContext[kMaxPorts];
  HANDLE ReaderThread;
  HANDLE StatusThread;
  WORD PortCount;
  WORD ProductId;
  UsbFpsPort Ports[kMaxPorts];

  // Vendor requests of one device share ControlEvent, so only one may be in flight.
  CRITICAL_SECTION VendorLock;  // held over one request and its wait for completion; leaf
  WORD PortsReady;              // port records initialised at attach (their events and locks exist)
  // Callers that may block inside the driver (comm-event and data waits, writes, vendor
  // requests) are counted so that the release never frees the record under one of them.
  DWORD ActiveCalls;      // guarded by DeviceLock
  BOOL Releasing;         // guarded by DeviceLock
  HANDLE CallsDoneEvent;  // manual-reset; set when ActiveCalls drops to 0 during the release
  // Manual-reset; set with Releasing, under DeviceLock. Every wait inside a counted call
  // watches it too, so one signal ends all of them, however many wait on an auto-reset event.
  HANDLE ReleasingEvent;
};

// ---- the bus driver's threads ----------------------------------------------------------------
// USBInstallDriver, USBDeviceAttach and DeviceNotify run on the bus driver's threads; a device's
// removal is delivered only after its USBDeviceAttach has returned. A removal
// may begin while the serial driver still holds a port open: the release then waits for that
// port's ComClose, which can arrive after the removal began (attach.cpp).
BOOL SetUsbInterface(UsbFps* Device);
void FreeUsbFps(UsbFps* Device);
BOOL DeviceNotify(LPVOID NotifyParameter, DWORD Code, LPDWORD* Info1, LPDWORD* Info2, LPDWORD* Info3,
                  LPDWORD* Info4);
// Boot mode only, from SetUsbInterface (firmware.cpp). NULL for a product without an image.
const BYTE* FirmwareImage(WORD ProductId);
DWORD DownloadFirmware(UsbFps* Device, const BYTE* Image, DWORD ImageLength);
// Reads "Interface" below KeyPath and stores the port's mode, under DeviceLock; prints
// "Get KeyValues failed!\n" and takes 0 when it cannot. At attach and in ComOpen (transport.cpp).
void StoreInterfaceMode(UsbFps* Device, UsbFpsPort& Port, LPCWSTR KeyPath);

// ---- the serial driver's threads, between UsbComAttach and the return of UsbComDetach ----------
// The transport functions of transport.h: application threads (open, close, control requests)
// and the serial driver's receive and transmit workers, for a port index below PortsReady. Never
// after UsbComDetach has returned, except ComClose of a port still open, which the release waits
// for. Calls that may block are counted (calls.cpp), so that the release wakes them and waits
// for them before it frees the record: it never frees the record under a caller.
//
// Brackets a call that may block inside the driver; FALSE when the record is being released.
BOOL EnterCall(UsbFps* Device);
void LeaveCall(UsbFps* Device);
// The release's side, from FreeUsbFps once the workers have ended: no call enters any more,
// every counted wait ends (they all watch ReleasingEvent), and this returns once all have left.
void WaitForCallers(UsbFps* Device);

// The device commands: every setup packet goes out here, one at a time per device (VendorLock),
// except the hold request, which pauses or resumes the reader instead (commands.cpp). TRUE when
// the request completed with USB status 0, or when it was a hold request handled here. Also used
// by SetUsbInterface (command 12) on a bus thread.
BOOL SendVendorRequest(UsbFps* Device, BYTE Request, BYTE Value, BYTE Index, BYTE Length, PVOID Data);

// The comm-event handshake of a port (events.cpp): EventFlags, EventPending, CommEvent and the
// WaitMask they are reported against. Producers are the reader, the status thread and WriteUsb,
// on their own threads and without a lock: Events are added to EventFlags; when one of them is in
// Mask (the producer's reading of WaitMask), EventPending is set and then CommEvent signalled,
// in that order, which WaitComPortEvent relies on.
void RaiseCommEvent(UsbFpsPort& Port, DWORD Events, DWORD Mask);

// ---- the workers ----------------------------------------------------------------------------
// One reader and one status thread per adapter, from the end of a successful attach until
// FreeUsbFps has closed the pipes; they serve port 0 only, and never run without its record.
DWORD ReaderThreadProc(LPVOID Parameter);
DWORD StatusThreadProc(LPVOID Parameter);
BYTE MapLineStatus(BYTE LineStatus);
// A worker whose pass delivered nothing (its transfer failed, was refused, or completed
// empty) pauses this long before the next attempt, so that a stalled or vanished endpoint, or
// a device that answers with empty packets, does not turn the thread into a busy loop.
constexpr DWORD kIdlePassPauseMs = 10;
inline BOOL IsRunning(const UsbFps* Device) {
  return (AtomicReadByte(&Device->State) & kStateRunning) != 0;
}
// No pause once the device is no longer running, so that the thread ends at once.
inline void PauseIfRunning(const UsbFps* Device) {
  if (IsRunning(Device)) Sleep(kIdlePassPauseMs);
}

// The hold request's two halves (reader.cpp), from any serial-driver thread: a paused reader
// issues no new read until it is resumed. ComOpen, ComClose and FreeUsbFps resume it too.
void PauseReception(UsbFpsPort& Port);
void ResumeReception(UsbFpsPort& Port);

// ---- the transport ring of a port (ring.cpp) ------------------------------------------------
// Filled by the reader, drained by ReadUsb, emptied by ComOpen. Count and store expect the
// caller to hold RxLock (the reader holds it from its filtering to the store); take, reset and
// fill take it themselves.
DWORD RingCount(const UsbFpsPort* Port);
// Stores what fits at RxHead, wrapping at the end of the ring; unread bytes are never
// overwritten: what does not fit is dropped and reported as CE_RXOVER.
void RingStore(UsbFpsPort* Port, const BYTE* Data, DWORD Count);
// Copies up to Length bytes from RxTail, one stretch of the ring at a time; returns the count.
DWORD RingTake(UsbFpsPort* Port, BYTE* Buffer, DWORD Length);
void RingReset(UsbFpsPort* Port);
DWORD RingFill(UsbFpsPort* Port);

// ---- USB transfers (transfer.cpp): no state, any thread ------------------------------------
DWORD SyncBulkTransfer(LPCUSB_FUNCS Funcs, USB_PIPE Pipe, LPTRANSFER_NOTIFY_ROUTINE Notify,
                       HANDLE NotifyEvent, DWORD Flags, LPVOID Buffer, DWORD PhysAddr, DWORD Length,
                       LPDWORD Transferred, DWORD Timeout, LPDWORD UsbStatus);
DWORD SyncVendorTransfer(LPCUSB_FUNCS Funcs, USB_HANDLE Device, LPTRANSFER_NOTIFY_ROUTINE Notify,
                         HANDLE NotifyEvent, DWORD Flags, LPCUSB_DEVICE_REQUEST Setup, LPVOID Buffer,
                         DWORD PhysAddr, LPDWORD Transferred, DWORD Timeout, LPDWORD UsbStatus);
// Runs in the bus driver's completion context and only sets the event.
DWORD TransferNotify(LPVOID NotifyEvent);
// Resets the pipe after a transfer that stalled. A halted endpoint stays halted until the host
// clears it: without the reset one stall would end a worker's reception for good.
void ClearStall(LPCUSB_FUNCS Funcs, USB_PIPE Pipe, DWORD UsbStatus);
