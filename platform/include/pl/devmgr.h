// The device manager: activation of stream drivers, their active keys, the stream calls an
// application makes on a device (CreateFileW, ReadFile, WriteFile, DeviceIoControl,
// CloseHandle) and the enumeration of active devices.
//
// A stream driver is a module named by its device key's "Dll" that exports its entry points
// under the key's three-letter "Prefix": <Prefix>_Init, _Deinit, _Open, _Close, _Read, _Write,
// _IOControl, _PowerUp and _PowerDown. The device manager calls them on the caller's thread and
// holds none of its own locks while driver code runs, so a driver may call back into it.
#pragma once

#include "pl/types.h"

extern "C" {

#define MAX_PATH 260
// Room for a legacy name such as "COM1:" with its terminator.
#define DEVICENAMESIZE 6

// ---- activation ------------------------------------------------------------------------
// Creates the active key "Drivers\Active\NN" (NN = 01 ... 09, 10, 11 ...: the lowest free
// number) holding "Key" (lpszDevKey), "Name" (the legacy name, when the device has one) and
// "ClientInfo" (dwClientInfo, pointer-sized: REG_QWORD where pointers are 64 bits), loads the
// driver module and calls <Prefix>_Init with the active key path before it returns. Returns
// the device handle, NULL with a last error on failure (nothing of the attempt is left behind).
HANDLE ActivateDevice(LPCWSTR lpszDevKey, DWORD_PTR dwClientInfo);
// From its first moment, calls on the device's open handles fail with
// ERROR_DEVICE_NOT_CONNECTED; then it waits until every call already inside the driver for
// this device has returned, calls <Prefix>_Deinit, removes the active key and releases the
// module. FALSE with ERROR_INVALID_HANDLE for a handle that is not an active device.
BOOL DeactivateDevice(HANDLE hDevice);

// ---- stream calls ----------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

// The platform has no overlapped I/O: calls that take an OVERLAPPED accept only NULL.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Opens a device by its legacy name ("COM3:", any case) or by its device path ("$device\COM3"
// or "$device/COM3") and returns a handle to the driver's open context; INVALID_HANDLE_VALUE
// with the driver's last error when <Prefix>_Open refuses, ERROR_FILE_NOT_FOUND for a name no
// device has. The creation disposition and the flags do not apply to devices and are ignored.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// The driver's count, or FALSE when it returns 0xFFFFFFFF. A buffer the caller cannot write
// (read, for WriteFile) fails with ERROR_INVALID_PARAMETER before the driver sees it. The
// count pointer may be NULL.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
// Carries the request to <Prefix>_IOControl. A non-NULL input buffer that cannot be read, a
// non-NULL output buffer or returned-size pointer that cannot be written fails with
// ERROR_INVALID_PARAMETER; NULL buffers reach the driver as they are, for its own checks.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
// CloseHandle (pl/kernel.h) on a stream handle calls <Prefix>_Close, or only releases the
// handle when its device has been deactivated.

// ---- enumeration -----------------------------------------------------------------------
enum DeviceSearchType {
  DeviceSearchByLegacyName = 0,
  DeviceSearchByDeviceName = 1,
  DeviceSearchByBusName = 2,
  DeviceSearchByGuid = 3,
  DeviceSearchByParent = 4,
};

struct DEVMGR_DEVICE_INFORMATION {
  DWORD dwSize;  // set by the caller: sizeof(DEVMGR_DEVICE_INFORMATION)
  HANDLE hDevice;
  HANDLE hParentDevice;
  WCHAR szLegacyName[DEVICENAMESIZE];  // "COM3:", empty when the device has none
  WCHAR szDeviceKey[MAX_PATH];         // the device key it was activated from
  WCHAR szDeviceName[MAX_PATH];        // "$device\COM3"
  WCHAR szBusName[MAX_PATH];
};
using PDEVMGR_DEVICE_INFORMATION = DEVMGR_DEVICE_INFORMATION*;
using LPDEVMGR_DEVICE_INFORMATION = DEVMGR_DEVICE_INFORMATION*;
// 1584 bytes where handles are 32 bits; the two handles grow the record on a 64-bit platform.
static_assert(offsetof(DEVMGR_DEVICE_INFORMATION, szLegacyName) == 3 * sizeof(HANDLE),
              "the handles follow dwSize at pointer alignment");
static_assert(offsetof(DEVMGR_DEVICE_INFORMATION, szBusName) ==
                  offsetof(DEVMGR_DEVICE_INFORMATION, szLegacyName) + 2 * (DEVICENAMESIZE + 2 * MAX_PATH),
              "the names follow each other without padding");
static_assert(sizeof(HANDLE) != 4 || sizeof(DEVMGR_DEVICE_INFORMATION) == 1584,
              "1584 bytes with 32-bit handles");
static_assert(sizeof(HANDLE) != 8 || sizeof(DEVMGR_DEVICE_INFORMATION) == 1600,
              "1600 bytes with 64-bit handles");

// Searches the active devices. DeviceSearchByDeviceName matches pvSearchParam (a pattern of
// '*' and '?' wildcards, any case) against the device name after "$device\" ("COM12"),
// DeviceSearchByLegacyName against the legacy name ("COM3:"). The first device found is
// written to *pdi, whose dwSize must be sizeof(DEVMGR_DEVICE_INFORMATION). Returns a search
// handle, INVALID_HANDLE_VALUE with ERROR_NO_MORE_ITEMS when nothing matches; other search
// types fail with ERROR_NOT_SUPPORTED, a wrong dwSize or pattern with ERROR_INVALID_PARAMETER.
HANDLE FindFirstDevice(DeviceSearchType searchType, LPCVOID pvSearchParam, PDEVMGR_DEVICE_INFORMATION pdi);
// The next device of the search; FALSE with ERROR_NO_MORE_ITEMS after the last one.
BOOL FindNextDevice(HANDLE h, PDEVMGR_DEVICE_INFORMATION pdi);
BOOL FindClose(HANDLE hFindFile);

}  // extern "C"
