// What a USB client driver sees of the platform's USB bus driver (USBD): descriptors, the
// per-device function table, the registration calls, and the client entry points.
#pragma once

#include "pl/types.h"

extern "C" {

// ---- descriptors (wire layout) ---------------------------------------------------------
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
// Setup packet of a control transfer; multi-byte fields little-endian.
struct USB_DEVICE_REQUEST {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_DEVICE_REQUEST) == 8, "USB_DEVICE_REQUEST is 8 bytes");

using PUSB_DEVICE_REQUEST = USB_DEVICE_REQUEST*;
using LPCUSB_DEVICE_REQUEST = const USB_DEVICE_REQUEST*;
using LPCUSB_ENDPOINT_DESCRIPTOR = const USB_ENDPOINT_DESCRIPTOR*;

#define USB_ENDPOINT_DIRECTION_MASK 0x80u
#define USB_ENDPOINT_TYPE_MASK 0x03u
#define USB_ENDPOINT_TYPE_CONTROL 0u
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 1u
#define USB_ENDPOINT_TYPE_BULK 2u
#define USB_ENDPOINT_TYPE_INTERRUPT 3u

// Standard requests on the default pipe (bmRequestType bits, bRequest, feature selectors).
#define USB_REQUEST_HOST_TO_DEVICE 0x00u
#define USB_REQUEST_DEVICE_TO_HOST 0x80u
#define USB_REQUEST_STANDARD 0x00u
#define USB_REQUEST_CLASS 0x20u
#define USB_REQUEST_VENDOR 0x40u
#define USB_REQUEST_FOR_DEVICE 0x00u
#define USB_REQUEST_FOR_INTERFACE 0x01u
#define USB_REQUEST_FOR_ENDPOINT 0x02u
#define USB_REQUEST_CLEAR_FEATURE 0x01u
#define USB_REQUEST_SET_FEATURE 0x03u
#define USB_FEATURE_ENDPOINT_STALL 0x0000u  // ENDPOINT_HALT; wIndex carries the endpoint address

// ---- the device information the bus driver lends -----------------------------------------
struct USB_ENDPOINT {
  DWORD dwCount;
  USB_ENDPOINT_DESCRIPTOR Descriptor;
  LPCVOID lpvExtended;
};
using LPCUSB_ENDPOINT = const USB_ENDPOINT*;

struct USB_INTERFACE {
  DWORD dwCount;
  USB_INTERFACE_DESCRIPTOR Descriptor;
  LPCVOID lpvExtended;
  LPCUSB_ENDPOINT lpEndpoints;
};
using LPCUSB_INTERFACE = const USB_INTERFACE*;

struct USB_CONFIGURATION {
  DWORD dwCount;
  USB_CONFIGURATION_DESCRIPTOR Descriptor;
  LPCVOID lpvExtended;
  DWORD dwNumInterfaces;
  LPCUSB_INTERFACE lpInterfaces;
};
using LPCUSB_CONFIGURATION = const USB_CONFIGURATION*;

struct USB_DEVICE {
  DWORD dwCount;
  USB_DEVICE_DESCRIPTOR Descriptor;
  LPCUSB_CONFIGURATION lpConfigs;
  LPCUSB_CONFIGURATION lpActiveConfig;
};
using LPCUSB_DEVICE = const USB_DEVICE*;

// Opaque handles.
struct UsbdDevice__;
struct UsbdPipe__;
struct UsbdTransfer__;
using USB_HANDLE = UsbdDevice__*;
using USB_PIPE = UsbdPipe__*;
using USB_TRANSFER = UsbdTransfer__*;

// ---- transfers -------------------------------------------------------------------------
#define USB_OUT_TRANSFER 0x00000000u
#define USB_IN_TRANSFER 0x00000080u
#define USB_NO_WAIT 0x00000100u
#define USB_SHORT_TRANSFER_OK 0x00000200u
#define USB_START_ISOCH_ASAP 0x00000400u
#define USB_COMPRESS_ISOCH 0x00000800u
#define USB_SEND_TO_DEVICE 0x00001000u
#define USB_SEND_TO_INTERFACE 0x00002000u
#define USB_SEND_TO_ENDPOINT 0x00004000u

// USB status of a transfer (GetTransferStatus)
#define USB_NO_ERROR 0x00000000u
#define USB_CRC_ERROR 0x00000001u
#define USB_BIT_STUFFING_ERROR 0x00000002u
#define USB_DATA_TOGGLE_MISMATCH_ERROR 0x00000003u
#define USB_STALL_ERROR 0x00000004u
#define USB_DEVICE_NOT_RESPONDING_ERROR 0x00000005u
#define USB_PID_CHECK_FAILURE_ERROR 0x00000006u
#define USB_UNEXPECTED_PID_ERROR 0x00000007u
#define USB_DATA_OVERRUN_ERROR 0x00000008u
#define USB_DATA_UNDERRUN_ERROR 0x00000009u
#define USB_BUFFER_OVERRUN_ERROR 0x0000000Cu
#define USB_BUFFER_UNDERRUN_ERROR 0x0000000Du
#define USB_NOT_ACCESSED_ERROR 0x0000000Fu
#define USB_ISOCH_ERROR 0x00000100u
#define USB_CANCELED_ERROR 0x00000101u
#define USB_NOT_COMPLETE_ERROR 0x00000103u
#define USB_CLIENT_BUFFER_ERROR 0x00000104u

// Device notification codes
#define USB_CLOSE_DEVICE 1u

#define USB_NO_INFO 0xFFFFFFFFu

using LPTRANSFER_NOTIFY_ROUTINE = DWORD (*)(LPVOID lpvNotifyParameter);
using LPDEVICE_NOTIFY_ROUTINE = BOOL (*)(LPVOID lpvNotifyParameter, DWORD dwCode, LPDWORD* dwInfo1,
                                         LPDWORD* dwInfo2, LPDWORD* dwInfo3, LPDWORD* dwInfo4);

// The function table the bus driver lends each attached device. A transfer issued without a
// notify routine returns after it has completed; with one it returns without waiting for the
// device, and the routine runs with its parameter, one routine of a device at a time in
// completion order, in the context that completes the transfer or on the bus driver's
// completion thread. That context may be the issuing thread, before the issue call returns and
// with whatever locks the caller holds, so a routine returns promptly and never waits for
// something its issuer or the device has yet to do.
// A refused transfer returns NULL with the reason in the last error. Entries a client does not
// use fail cleanly. A bulk or interrupt transfer that ends with USB_STALL_ERROR halts its
// endpoint: later transfers on it end with USB_STALL_ERROR until lpResetPipe, or a
// CLEAR_FEATURE(ENDPOINT_HALT) request on the default pipe, clears the halt. A client that
// declines a device in USBDeviceAttach has its unfinished transfers for it cancelled, and
// their routines run, before its module is released (transfers it issues meanwhile are
// refused); the pipes and transfer handles it did not close stay counted as its leak.
// Kept by hand: the formatter would split each member at its parameter list.
// clang-format off
struct USB_FUNCS {
  DWORD dwCount;
  DWORD (*lpGetUSBDVersion)(LPDWORD lpdwMajor, LPDWORD lpdwMinor);
  LPCUSB_DEVICE (*lpGetDeviceInfo)(USB_HANDLE hDevice);
  LPCUSB_INTERFACE (*lpFindInterface)(LPCUSB_DEVICE lpDeviceInfo, UCHAR bInterfaceNumber, UCHAR bAlternateSetting);
  BOOL (*lpRegisterNotificationRoutine)(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE lpNotifyRoutine,
                                        LPVOID lpvNotifyParameter);
  BOOL (*lpUnRegisterNotificationRoutine)(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE lpNotifyRoutine,
                                          LPVOID lpvNotifyParameter);
  USB_PIPE (*lpOpenPipe)(USB_HANDLE hDevice, LPCUSB_ENDPOINT_DESCRIPTOR lpEndpointDescriptor);
  BOOL (*lpClosePipe)(USB_PIPE hPipe);
  BOOL (*lpResetPipe)(USB_PIPE hPipe);
  BOOL (*lpIsPipeHalted)(USB_PIPE hPipe, LPBOOL lpbHalted);
  USB_TRANSFER (*lpIssueVendorTransfer)(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                        LPVOID lpvNotifyParameter, DWORD dwFlags,
                                        LPCUSB_DEVICE_REQUEST lpControlHeader, LPVOID lpvBuffer,
                                        ULONG uBufferPhysicalAddress);
  USB_TRANSFER (*lpIssueControlTransfer)(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                         LPVOID lpvNotifyParameter, DWORD dwFlags, LPCVOID lpvControlHeader,
                                         DWORD dwBufferSize, LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
  USB_TRANSFER (*lpIssueBulkTransfer)(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                      LPVOID lpvNotifyParameter, DWORD dwFlags, DWORD dwBufferSize,
                                      LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
  USB_TRANSFER (*lpIssueInterruptTransfer)(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                           LPVOID lpvNotifyParameter, DWORD dwFlags, DWORD dwBufferSize,
                                           LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
  BOOL (*lpIsTransferComplete)(USB_TRANSFER hTransfer);
  // An unfinished transfer reports the bytes moved so far and USB_NO_ERROR.
  BOOL (*lpGetTransferStatus)(USB_TRANSFER hTransfer, LPDWORD lpdwBytesTransferred, LPDWORD lpdwError);
  BOOL (*lpAbortTransfer)(USB_TRANSFER hTransfer, DWORD dwFlags);
  // Releases the transfer, cancelling it first when it has not completed.
  BOOL (*lpCloseTransfer)(USB_TRANSFER hTransfer);
};
// clang-format on
using LPCUSB_FUNCS = const USB_FUNCS*;

// Which devices a client driver wants; USB_NO_INFO matches anything.
struct USB_DRIVER_SETTINGS {
  DWORD dwCount;
  DWORD dwVendorId;
  DWORD dwProductId;
  DWORD dwReleaseNumber;
  DWORD dwDeviceClass;
  DWORD dwDeviceSubClass;
  DWORD dwDeviceProtocol;
  DWORD dwInterfaceClass;
  DWORD dwInterfaceSubClass;
  DWORD dwInterfaceProtocol;
};
using LPCUSB_DRIVER_SETTINGS = const USB_DRIVER_SETTINGS*;
static_assert(sizeof(USB_DRIVER_SETTINGS) == 40, "USB_DRIVER_SETTINGS is 40 bytes");

// ---- registration, exported by the bus driver's module -----------------------------------
// The registrations are kept under "Drivers\USB\LoadClients" and "Drivers\USB\ClientDrivers".
BOOL RegisterClientDriverID(LPCWSTR szUniqueDriverId);
BOOL UnRegisterClientDriverID(LPCWSTR szUniqueDriverId);
BOOL RegisterClientSettings(LPCWSTR lpszDriverLibFile, LPCWSTR lpszUniqueDriverId, LPCWSTR szReserved,
                            LPCUSB_DRIVER_SETTINGS lpDriverSettings);
BOOL UnRegisterClientSettings(LPCWSTR lpszUniqueDriverId, LPCWSTR szReserved,
                              LPCUSB_DRIVER_SETTINGS lpDriverSettings);

// ---- entry points a client driver module exports (called by the bus driver) --------------
using LPUSB_INSTALL_DRIVER = BOOL (*)(LPCWSTR szDriverLibFile);
using LPUSB_UNINSTALL_DRIVER = BOOL (*)();
using LPUSB_DEVICE_ATTACH = BOOL (*)(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs,
                                     LPCUSB_INTERFACE lpInterface, LPCWSTR szUniqueDriverId,
                                     LPBOOL fAcceptControl, LPCUSB_DRIVER_SETTINGS lpDriverSettings,
                                     DWORD dwUnused);

}  // extern "C"
