// Base types, result codes and constants of the platform, with their documented values.
#pragma once

#include <cstddef>
#include <cstdint>

// Every function of the platform's API has C linkage (each pl/ header declares its functions
// in an extern "C" block), so the platform's libraries export them by these very names, and
// on x86 it uses the C calling convention (__cdecl: the caller pops the arguments). That is
// the compiler's default for a C function on the device's x86 and on the host alike, so
// WINAPI, CALLBACK and APIENTRY, which name the platform's convention, add nothing.
#define WINAPI
#define CALLBACK
#define APIENTRY

// Text is UTF-16. The device's wchar_t is that 2-byte unit, and WCHAR is wchar_t there, as the
// platform documents it; where wchar_t is wider (the host's is 4 bytes) the unit is char16_t.
// Either way, write text as TEXT("...") and characters as TEXT('x').
#if __SIZEOF_WCHAR_T__ == 2
#define __TEXT(quote) L##quote
#else
#define __TEXT(quote) u##quote
#endif
#define TEXT(quote) __TEXT(quote)
#define _T(quote) __TEXT(quote)

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using INT = int;
using UINT = unsigned int;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
#if __SIZEOF_WCHAR_T__ == 2
using WCHAR = wchar_t;
#else
using WCHAR = char16_t;
#endif
// The C run-time's type of a wide character or WEOF (towupper, towlower).
using wint_t = __WINT_TYPE__;
using TCHAR = WCHAR;
using HRESULT = std::int32_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using INT_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using ULONGLONG = std::uint64_t;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using LPCBYTE = const BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using LPWORD = WORD*;
using LPLONG = LONG*;
using PLONG = LONG*;
using LPBOOL = BOOL*;
using PBOOL = BOOL*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPTSTR = WCHAR*;
using LPCTSTR = const WCHAR*;

using HANDLE = void*;
using LPHANDLE = HANDLE*;
using HMODULE = void*;
using HINSTANCE = void*;
using HLOCAL = void*;
// Left incomplete so that HKEY is a type of its own: a plain HANDLE, being void*, does not convert
// to it without a cast.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using FARPROC = INT_PTR (*)();

#define TRUE 1
#define FALSE 0
#define MAXDWORD 0xFFFFFFFFu
// All bits set, not null, so a test against NULL does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// Both parts are cut to a byte before they are joined, so higher bits cannot spill over:
// MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(lo, hi) \
  static_cast<WORD>((static_cast<BYTE>(lo)) | (static_cast<WORD>(static_cast<BYTE>(hi)) << 8))
#define LOBYTE(w) static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xFF)
#define HIBYTE(w) static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xFF)
#define LOWORD(l) static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF)
// Takes bits 16 to 31 even where DWORD_PTR has 64 bits: HIWORD(0x12345678) is 0x1234.
#define HIWORD(l) static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF)

// Win32 error codes (GetLastError)
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_NOACCESS 998L
#define ERROR_BADKEY 1010L
#define ERROR_KEY_DELETED 1018L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_TIMEOUT 1460L
#define ERROR_DEVICE_REMOVED 1617L

#define S_OK 0L
#define E_FAIL static_cast<HRESULT>(0x80004005L)
// The low 16 bits of this and the next two codes carry a Win32 error: 0x57 is 87,
// ERROR_INVALID_PARAMETER; 0x0E is 14, ERROR_OUTOFMEMORY; 0x7A is 122, ERROR_INSUFFICIENT_BUFFER.
#define E_INVALIDARG static_cast<HRESULT>(0x80070057L)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000EL)
#define STRSAFE_E_INSUFFICIENT_BUFFER static_cast<HRESULT>(0x8007007AL)
// Tests the sign, since failures have the top bit set. Do not pass a raw Win32 error:
// ERROR_INVALID_PARAMETER is 87, positive, and would count as success.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// I/O control codes
#define CTL_CODE(DeviceType, Function, Method, Access)                           \
  ((static_cast<DWORD>(DeviceType) << 16) | (static_cast<DWORD>(Access) << 14) | \
   (static_cast<DWORD>(Function) << 2) | static_cast<DWORD>(Method))
// The method fills bits 0 and 1 of a control code, below the function number, so it must stay
// within 0 to 3.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
// Read and write are separate bits that can be combined as 3; they land in bits 14 and 15 of the
// code.
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2
#define FILE_DEVICE_SERIAL_PORT 0x0000001B

// The size depends on the pointer width, so set nLength with sizeof, not a fixed number.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
