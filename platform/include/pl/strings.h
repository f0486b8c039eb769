// Wide-string routines for WCHAR (UTF-16) text.
#pragma once

#include <cstdarg>

#include "pl/types.h"

extern "C" {

// The run-time library's memory routines, which the compiler also calls for copies of records.
void* memcpy(void* dest, const void* src, size_t count);
void* memmove(void* dest, const void* src, size_t count);
void* memset(void* dest, int c, size_t count);
int memcmp(const void* buf1, const void* buf2, size_t count);

size_t wcslen(const WCHAR* s);
size_t wcsnlen(const WCHAR* s, size_t maxlen);
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t count);
WCHAR* wcscat(WCHAR* dst, const WCHAR* src);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count);
// Case-insensitive over ASCII letters and the Latin-1 letters.
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count);
WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub);
LONG _wtol(const WCHAR* s);
wint_t towupper(wint_t c);
wint_t towlower(wint_t c);

// The platform formatter, shared with NKDbgPrintfW: %d %i %u %x %X %c %s %p %%, the flags
// '-', '0', '+', ' ', '#', a width and a precision (numbers or '*'), the size prefixes l and h.
// %s takes a wide string; %hs a narrow one. wsprintfW writes at most 1024 characters counting
// the terminator (1023 of text, the rest cut), as the platform's does, so a WCHAR[1024] always
// holds its output; prefer StringCchPrintfW, which is bounded by the caller. NKDbgPrintfW has
// the same limit.
int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);
int wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist);
#define STRSAFE_MAX_CCH 2147483647
HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...);
HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList);
HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength);

}  // extern "C"
