// The transport functions the USB transport driver exports to the serial driver, and the
// serial driver's binding entry points the transport driver looks up by name.
//
// Every transport function takes the adapter's transport handle first (opaque to the serial
// driver; it is valid from UsbComAttach to the return of UsbComDetach) and a port index
// below the adapter's port count. Note the differing argument orders.
//
// The names are the modules' fixed interface, misspelled ones included: the serial driver binds
// to "USBPortSatus" and "LynUsb_Vender" by these very names. They are not to be corrected.
#pragma once

#include "platform.h"

struct UsbFps;  // the transport driver's per-adapter record

// C linkage for the names other modules look up. The host's modules hide every other symbol, so
// the exported ones are marked visible; a PE module exports what its .def file lists.
#if defined(_WIN32)
#define LYN_EXPORT extern "C"
#else
#define LYN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// USBPortSatus selectors
#define PORT_STATUS_HOLD 1     // HoldFlags, read and cleared
#define PORT_STATUS_ERRORS 2   // ErrorFlags, read and cleared
#define PORT_STATUS_RXCOUNT 3  // bytes in the transport's receive ring
#define PORT_STATUS_MODEM 4    // MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON as last reported

// The transport's per-port receive ring: it holds at most one byte less, and it does not stop
// taking data by itself when full (the serial driver pauses host receive in time).
#define TRANSPORT_RX_RING_SIZE 0x4000u

// WaitDataEvent's result: the receive-work bit of the serial driver's pump.
#define WAIT_DATA_RX_WORK 2u

LYN_EXPORT void ComOpen(UsbFps* Device, BYTE Port, LPCWSTR KeyPath);
LYN_EXPORT void ComClose(UsbFps* Device, BYTE Port);
LYN_EXPORT DWORD ReadUsb(UsbFps* Device, BYTE* Buffer, DWORD Length, BYTE Port);
LYN_EXPORT DWORD WriteUsb(UsbFps* Device, const BYTE* Buffer, DWORD Length, BYTE Port);
// WriteUsb whose transfer is also stopped once Limit ms have passed (INFINITE: only the bulk
// time-out applies; 0: nothing is sent), for a write that must keep its own total time-out.
LYN_EXPORT DWORD WriteUsbWithin(UsbFps* Device, const BYTE* Buffer, DWORD Length, BYTE Port, DWORD Limit);
LYN_EXPORT DWORD WaitDataEvent(UsbFps* Device, BYTE Port, DWORD Timeout);
LYN_EXPORT DWORD USBPortSatus(UsbFps* Device, BYTE Selector, BYTE Port);
LYN_EXPORT DWORD Set_MaskEvent(UsbFps* Device, BYTE Port, DWORD Mask, BOOL Set);
LYN_EXPORT BOOL WaitComPortEvent(UsbFps* Device, BYTE Port, DWORD* Events);
LYN_EXPORT void SetEventCHAR(UsbFps* Device, BYTE Character, BYTE Port);
LYN_EXPORT BYTE SetDBC(UsbFps* Device, const DCB* Dcb, BYTE Port);
// Sends one device command; TRUE when the adapter took it (the hold request is handled here).
LYN_EXPORT BOOL LynUsb_Vender(UsbFps* Device, BYTE Request, BYTE Value, BYTE Index, BYTE Length, PVOID Data);

// Bound in the serial driver module at run time, by name.
using LPUSB_COM_ATTACH = DWORD_PTR (*)(UsbFps* Device, DWORD PortIndex, DWORD ProductId);
using LPUSB_COM_DETACH = BOOL (*)(DWORD_PTR Handle);
