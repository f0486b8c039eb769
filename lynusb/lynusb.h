// The transport driver's private records and internal routines.
//
// Lock order (outermost first). The serial driver may hold its own csTx or csRx while it calls
// in; every lock below is taken after those.
//   WriteLock (device) -> TxLock (port)     bulk-out writes
//   VendorLock (device)                     leaf: one vendor request and its wait; nothing else inside
//   RxLock (port)                           leaf: never nested with DeviceLock
//   DeviceLock (device)                     leaf: never held while waiting
#pragma once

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
  BYTE Interface;               // guarded by DeviceLock once the port is bound
  // A removal waiting for this port's close takes over the CloseEvent handle: ComClose then
  // signals it and leaves closing it to the removal. Guarded by DeviceLock.
  BOOL CloseEventTaken;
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

// ---- attach.cpp ----------------------------------------------------------------------------
BOOL SetUsbInterface(UsbFps* Device);
void FreeUsbFps(UsbFps* Device);
BOOL DeviceNotify(LPVOID NotifyParameter, DWORD Code, LPDWORD* Info1, LPDWORD* Info2, LPDWORD* Info3,
                  LPDWORD* Info4);
BOOL IsRunning(const UsbFps* Device);
// The workers' pause after a pass that delivered nothing (kIdlePassPauseMs); none once the
// device is no longer running, so that the thread ends at once.
void PauseIfRunning(const UsbFps* Device);
// Brackets a call that may block inside the driver; FALSE when the record is being released.
BOOL EnterCall(UsbFps* Device);
void LeaveCall(UsbFps* Device);

// ---- transfer.cpp --------------------------------------------------------------------------
DWORD SyncBulkTransfer(LPCUSB_FUNCS Funcs, USB_PIPE Pipe, LPTRANSFER_NOTIFY_ROUTINE Notify,
                       HANDLE NotifyEvent, DWORD Flags, LPVOID Buffer, DWORD PhysAddr, DWORD Length,
                       LPDWORD Transferred, DWORD Timeout, LPDWORD UsbStatus);
DWORD SyncVendorTransfer(LPCUSB_FUNCS Funcs, USB_HANDLE Device, LPTRANSFER_NOTIFY_ROUTINE Notify,
                         HANDLE NotifyEvent, DWORD Flags, LPCUSB_DEVICE_REQUEST Setup, LPVOID Buffer,
                         DWORD PhysAddr, LPDWORD Transferred, DWORD Timeout, LPDWORD UsbStatus);
DWORD TransferNotify(LPVOID NotifyEvent);
// Resets the pipe after a transfer that stalled. A halted endpoint stays halted until the host
// clears it: without the reset one stall would end a worker's reception for good.
void ClearStall(LPCUSB_FUNCS Funcs, USB_PIPE Pipe, DWORD UsbStatus);
// TRUE when the request completed with USB status 0, or when it was a hold request handled here.
BOOL SendVendorRequest(UsbFps* Device, BYTE Request, BYTE Value, BYTE Index, BYTE Length, PVOID Data);

// ---- firmware.cpp --------------------------------------------------------------------------
// NULL for a product without an image.
const BYTE* FirmwareImage(WORD ProductId);
DWORD DownloadFirmware(UsbFps* Device, const BYTE* Image, DWORD ImageLength);

// ---- transport.cpp -------------------------------------------------------------------------
// The interface mode of a port from its "Interface" value, with the Lynex 720 rule.
BYTE InterfaceMode(WORD ProductId, DWORD Value);
// Reads "Interface" below KeyPath; prints "Get KeyValues failed!\n" and gives 0 when it cannot.
DWORD ReadInterfaceValue(LPCWSTR KeyPath);
DWORD RingCount(const UsbFpsPort* Port);

// ---- reader.cpp / status.cpp ---------------------------------------------------------------
DWORD ReaderThreadProc(LPVOID Parameter);
DWORD StatusThreadProc(LPVOID Parameter);
BYTE MapLineStatus(BYTE LineStatus);

// A worker whose pass delivered nothing (its transfer failed, was refused, or completed
// empty) pauses this long before the next attempt, so that a stalled or vanished endpoint, or
// a device that answers with empty packets, does not turn the thread into a busy loop.
constexpr DWORD kIdlePassPauseMs = 10;
