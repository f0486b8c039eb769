// Force-included (-include) ahead of every translation unit of the host build, deliverables
// included; never included by name, and no part of the platform's API. It adapts the API to
// the host without changing a declaration in pl/:
//  - the critical-section calls and LocalFree name their caller's file, line and function, so
//    that the platform's misuse reports point at the call;
//  - the platform's wide-string routines that share a name with the host C library's
//    (which owns those names for its 4-byte wchar_t) are linked under names of their own.
// The device build has neither: there the calls reach the platform's functions as declared.
#pragma once

// The C library's own declarations come first, so that the names below rename only the
// platform's routines, and so that its memory routines are declared as it declares them
// before pl/strings.h repeats them. The C++ library's string headers use the C names in
// inline code, so they are read before the names change. (A deliverable that forgets one of
// these headers still compiles here; the device build finds it.)
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

#define wcslen host_wcslen
#define wcsnlen host_wcsnlen
#define wcscpy host_wcscpy
#define wcsncpy host_wcsncpy
#define wcscat host_wcscat
#define wcscmp host_wcscmp
#define wcsncmp host_wcsncmp
#define wcschr host_wcschr
#define wcsstr host_wcsstr
#define towupper host_towupper
#define towlower host_towlower

// The declarations as the device has them, before the call-site macros exist.
#include "pl/kernel.h"

extern "C" {
void HostInitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                                   const char* function);
void HostDeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                               const char* function);
void HostEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                              const char* function);
BOOL HostTryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                                 const char* function);
void HostLeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const char* file, int line,
                              const char* function);
HLOCAL HostLocalFree(HLOCAL hMem, const char* file, int line, const char* function);
}  // extern "C"

// Only calls are mapped: the name alone (its address) is still the platform's function.
#define InitializeCriticalSection(cs) HostInitializeCriticalSection((cs), __FILE__, __LINE__, __func__)
#define DeleteCriticalSection(cs) HostDeleteCriticalSection((cs), __FILE__, __LINE__, __func__)
#define EnterCriticalSection(cs) HostEnterCriticalSection((cs), __FILE__, __LINE__, __func__)
#define TryEnterCriticalSection(cs) HostTryEnterCriticalSection((cs), __FILE__, __LINE__, __func__)
#define LeaveCriticalSection(cs) HostLeaveCriticalSection((cs), __FILE__, __LINE__, __func__)
#define LocalFree(mem) HostLocalFree((mem), __FILE__, __LINE__, __func__)
