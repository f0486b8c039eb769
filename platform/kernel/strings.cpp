// Wide-string routines for WCHAR (UTF-16) text, with the C library's semantics.
#include <climits>

#include "pl/strings.h"

namespace {

WCHAR FoldLower(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 0x20);
  // Latin-1 capitals U+00C0..U+00DE, except the multiplication sign U+00D7.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 0x20);
  return c;
}

WCHAR FoldUpper(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
  // Latin-1 small letters U+00E0..U+00FE, except the division sign U+00F7. U+00DF and U+00FF
  // have no capital inside Latin-1 and stay as they are.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
  return c;
}

int Diff(WCHAR a, WCHAR b) {
  return static_cast<int>(a) - static_cast<int>(b);
}

bool IsBlank(WCHAR c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r');
}

}  // namespace

size_t wcslen(const WCHAR* s) {
  const WCHAR* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t wcsnlen(const WCHAR* s, size_t maxlen) {
  size_t n = 0;
  while (n < maxlen && s[n]) ++n;
  return n;
}

WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
  WCHAR* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t count) {
  size_t i = 0;
  for (; i < count && src[i]; ++i) dst[i] = src[i];
  for (; i < count; ++i) dst[i] = 0;
  return dst;
}

WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}

int wcscmp(const WCHAR* a, const WCHAR* b) {
  while (*a && *a == *b) ++a, ++b;
  return Diff(*a, *b);
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (a[i] != b[i] || !a[i]) return Diff(a[i], b[i]);
  }
  return 0;
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  return _wcsnicmp(a, b, static_cast<size_t>(-1));
}

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const WCHAR ca = FoldLower(a[i]);
    const WCHAR cb = FoldLower(b[i]);
    if (ca != cb || !ca) return Diff(ca, cb);
  }
  return 0;
}

// As in C, the result is writable when the string is: the caller decides.
WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    if (*s == c) return const_cast<WCHAR*>(s);
    if (!*s) return nullptr;
  }
}

WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub) {
  if (!*sub) return const_cast<WCHAR*>(s);
  const size_t n = wcslen(sub);
  for (; *s; ++s) {
    if (*s == *sub && wcsncmp(s, sub, n) == 0) return const_cast<WCHAR*>(s);
  }
  return nullptr;
}

// As the C library's atol, but an out-of-range value saturates at LONG's limits (as the
// platform's run-time library does) instead of overflowing. NULL reads as 0.
LONG _wtol(const WCHAR* s) {
  if (!s) return 0;
  while (IsBlank(*s)) ++s;
  bool negative = false;
  if (*s == u'+' || *s == u'-') negative = (*s++ == u'-');
  constexpr long long kMax = static_cast<long long>(INT32_MAX) + 1;  // magnitude of INT32_MIN
  long long magnitude = 0;
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    magnitude = magnitude * 10 + (*s - u'0');
    if (magnitude > kMax) magnitude = kMax;  // stays saturated; keeps consuming digits
  }
  if (negative) return static_cast<LONG>(-magnitude);
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<LONG>(magnitude);
}

// A value beyond a UTF-16 unit (WEOF among them) is no letter of the folding and stays.
wint_t towupper(wint_t c) {
  return c > 0xFFFF ? c : FoldUpper(static_cast<WCHAR>(c));
}
wint_t towlower(wint_t c) {
  return c > 0xFFFF ? c : FoldLower(static_cast<WCHAR>(c));
}

// ---- bounded copies (the safe string routines) -------------------------------------------

namespace {

bool BadCch(LPWSTR dest, size_t cch) {
  return !dest || cch == 0 || cch > STRSAFE_MAX_CCH;
}

// Copies src after dest[0..used) within cch; truncates and terminates when it does not fit.
HRESULT CopyAt(LPWSTR dest, size_t cch, size_t used, LPCWSTR src) {
  size_t i = used;
  if (src) {
    for (; i + 1 < cch && *src; ++i, ++src) dest[i] = *src;
  }
  dest[i] = 0;
  return (src && *src) ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

}  // namespace

HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  if (BadCch(pszDest, cchDest)) {
    if (pszDest && cchDest) pszDest[0] = 0;
    return E_INVALIDARG;
  }
  return CopyAt(pszDest, cchDest, 0, pszSrc);
}

HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  if (BadCch(pszDest, cchDest)) return E_INVALIDARG;
  const size_t used = wcsnlen(pszDest, cchDest);
  if (used == cchDest) return E_INVALIDARG;  // the destination is not terminated within its capacity
  return CopyAt(pszDest, cchDest, used, pszSrc);
}

HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength) {
  HRESULT hr = E_INVALIDARG;
  size_t n = 0;
  if (psz && cchMax <= STRSAFE_MAX_CCH) {
    n = wcsnlen(psz, cchMax);
    if (n < cchMax) {
      hr = S_OK;
    } else {
      n = 0;
    }
  }
  if (pcchLength) *pcchLength = n;
  return hr;
}
