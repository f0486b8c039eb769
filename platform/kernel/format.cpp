// The platform's printf-style formatter for WCHAR text, shared by wsprintfW, the safe
// StringCch printers and NKDbgPrintfW.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "kernel/text_format.h"
#include "pl/strings.h"

namespace plat::text {

namespace {

// Bounded output: stores up to `room` characters and remembers whether anything was cut.
class Sink {
 public:
  Sink(WCHAR* out, size_t room) : out_(out), room_(room) {}
  // Only a character that finds no room sets truncated_, so text that fits exactly does not count
  // as cut. With room 3, "abc" leaves it false and a fourth character sets it.
  void Put(WCHAR c) {
    if (n_ < room_) {
      out_[n_++] = c;
    } else {
      truncated_ = true;
    }
  }
  // Stopping at the first refused character bounds the work by the room left, so a width near
  // INT_MAX costs no more than filling the buffer.
  void Repeat(WCHAR c, long long count) {
    for (; count > 0 && !truncated_; --count) Put(c);
  }
  void Append(const WCHAR* s, size_t len) {
    for (size_t i = 0; i < len && !truncated_; ++i) Put(s[i]);
  }
  bool Full() const { return truncated_; }
  size_t Length() const { return n_; }

 private:
  WCHAR* out_;
  size_t room_;
  size_t n_ = 0;
  bool truncated_ = false;
};

// The size matters differently by conversion: integers tell only kShort and kLongLong from the
// rest, while kLong and kWide select wide text for 'C' and 'S'.
enum class Size { kDefault, kShort, kLong, kLongLong, kWide };

struct Conversion {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  long long width = 0;
  long long precision = -1;  // -1: none
  Size size = Size::kDefault;
};

// Width and precision digits saturate, so a hostile format cannot overflow them.
long long ReadNumber(const WCHAR*& p) {
  long long v = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    v = v * 10 + (*p - u'0');
    // Clamping after each digit keeps v at INT_MAX or below before the next multiplication, which
    // therefore fits in a long long. The remaining digits are still consumed.
    if (v > INT_MAX) v = INT_MAX;
  }
  return v;
}

// Called on both sides of the content with the same length. Only one call pads: the first when
// right-aligned, the second when left is set.
void PadField(Sink& sink, const Conversion& conv, long long content, bool before) {
  if (conv.width > content && conv.left != before) sink.Repeat(u' ', conv.width - content);
}

void EmitText(Sink& sink, const Conversion& conv, const WCHAR* s, size_t len) {
  const auto n = static_cast<long long>(len);
  PadField(sink, conv, n, true);
  sink.Append(s, len);
  PadField(sink, conv, n, false);
}

// magnitude in the given base; sign is '-', '+', ' ' or 0; prefix "0x"/"0X" for '#'.
void EmitNumber(Sink& sink, const Conversion& conv, unsigned long long magnitude, WCHAR sign, unsigned base,
                bool upper, const char* prefix, long long min_digits) {
  // The longest case is a 64-bit value in base 10, which takes 20 digits. Zeros asked for by a
  // precision go straight to the sink and never into this array.
  WCHAR digits[24];
  int nd = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out least significant first, so the output loop walks the array backwards. The
  // value 0 produces none here.
  for (unsigned long long v = magnitude; v != 0; v /= base) digits[nd++] = static_cast<WCHAR>(set[v % base]);
  // A precision of 0 prints no digit for the value 0, as in C.
  if (nd == 0 && min_digits != 0) digits[nd++] = u'0';
  const long long zeros = min_digits > nd ? min_digits - nd : 0;
  const long long prefix_len = (sign ? 1 : 0) + static_cast<long long>(std::strlen(prefix));
  long long total = prefix_len + zeros + nd;
  long long zero_pad = 0;
  // Zero padding goes between sign or prefix and digits, and is dropped for '-' or an explicit
  // precision. For "%08d" with -42, total is 3, zero_pad becomes 5 and the result is "-0000042";
  // total then equals the width, so PadField adds no spaces.
  if (conv.zero && !conv.left && conv.precision < 0 && conv.width > total) {
    zero_pad = conv.width - total;
    total = conv.width;
  }
  PadField(sink, conv, total, true);
  if (sign) sink.Put(sign);
  for (const char* q = prefix; *q; ++q) sink.Put(static_cast<WCHAR>(*q));
  sink.Repeat(u'0', zeros + zero_pad);
  while (nd > 0) sink.Put(digits[--nd]);
  PadField(sink, conv, total, false);
}

// The whole formatter works on one va_list that it owns, so that every va_arg advances the
// same list whatever the platform's va_list type is.
struct Formatter {
  Sink& sink;
  va_list args;

  long long SignedArg(Size size) {
    switch (size) {
      // Variadic calls promote short to int, so an int is read and then narrowed: "%hd" given
      // 65535 prints -1.
      case Size::kShort: return static_cast<short>(va_arg(args, int));
      case Size::kLongLong: return va_arg(args, long long);
      // DWORD and LONG are 32-bit on this platform, so 'l' reads an int-sized value too.
      default: return va_arg(args, int);
    }
  }

  unsigned long long UnsignedArg(Size size) {
    switch (size) {
      case Size::kShort: return static_cast<unsigned short>(va_arg(args, unsigned int));
      case Size::kLongLong: return va_arg(args, unsigned long long);
      default: return va_arg(args, unsigned int);
    }
  }

  void WideString(const Conversion& conv) {
    const WCHAR* s = va_arg(args, const WCHAR*);
    if (!s) s = u"(null)";
    // With a precision the string need not be terminated: never read past it.
    const size_t len = conv.precision >= 0 ? wcsnlen(s, static_cast<size_t>(conv.precision)) : wcslen(s);
    EmitText(sink, conv, s, len);
  }

  void NarrowString(const Conversion& conv) {
    const char* s = va_arg(args, const char*);
    if (!s) s = "(null)";
    // The precision limits source bytes, before conversion, whereas the width is compared with the
    // converted UTF-16 length. As with wide strings, the bounded scan allows an unterminated
    // argument.
    const size_t len = conv.precision >= 0 ? strnlen(s, static_cast<size_t>(conv.precision)) : std::strlen(s);
    std::u16string wide;
    AppendUtf8(wide, std::string_view(s, len));
    EmitText(sink, conv, wide.data(), wide.size());
  }

  void Character(const Conversion& conv, bool narrow) {
    const int v = va_arg(args, int);
    WCHAR c = static_cast<WCHAR>(v);
    if (narrow) {
      const auto b = static_cast<unsigned char>(v);
      c = b < 0x80 ? static_cast<WCHAR>(b) : static_cast<WCHAR>(0xFFFD);  // a lone byte of UTF-8
    }
    EmitText(sink, conv, &c, 1);
  }

  void Signed(const Conversion& conv) {
    const long long v = SignedArg(conv.size);
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest long long,
    // whose signed negation would overflow.
    const unsigned long long magnitude =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    const WCHAR sign = v < 0 ? u'-' : conv.plus ? u'+' : conv.space ? u' ' : 0;
    EmitNumber(sink, conv, magnitude, sign, 10, false, "", conv.precision >= 0 ? conv.precision : 1);
  }

  void Unsigned(const Conversion& conv, unsigned base, bool upper) {
    const unsigned long long v = UnsignedArg(conv.size);
    // As in C, '#' adds no prefix to a zero value.
    const char* prefix = (conv.alt && base == 16 && v != 0) ? (upper ? "0X" : "0x") : "";
    EmitNumber(sink, conv, v, 0, base, upper, prefix, conv.precision >= 0 ? conv.precision : 1);
  }

  // Pointers are as wide as the host's, so %p reads a pointer-sized argument and prints all
  // its digits.
  void Pointer(const Conversion& conv) {
    const auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
    // Without a precision the minimum is two hex digits per byte, so with 8-byte pointers a null
    // pointer prints as 16 zeros. Unlike Unsigned, '#' adds its prefix to zero as well.
    const long long digits = conv.precision >= 0 ? conv.precision : static_cast<long long>(2 * sizeof(void*));
    EmitNumber(sink, conv, v, 0, 16, true, conv.alt ? "0x" : "", digits);
  }

  // Stops as soon as a character has been refused, so the arguments of later directives are not
  // read.
  void Run(const WCHAR* p) {
    while (*p && !sink.Full()) {
      if (*p != u'%') {
        sink.Put(*p++);
        continue;
      }
      // Kept so that an unknown or unfinished directive can be copied from its '%' onwards.
      const WCHAR* start = p++;
      Conversion conv;
      // Flags may come in any order and may repeat. Leading zeros are taken here as flags, so
      // "%08d" reaches the width parser as 8.
      for (;; ++p) {
        if (*p == u'-') {
          conv.left = true;
        } else if (*p == u'0') {
          conv.zero = true;
        } else if (*p == u'+') {
          conv.plus = true;
        } else if (*p == u' ') {
          conv.space = true;
        } else if (*p == u'#') {
          conv.alt = true;
        } else {
          break;
        }
      }
      if (*p == u'*') {
        // Held as long long so that negating INT_MIN does not overflow. A negative width means
        // left alignment, as in C.
        long long w = va_arg(args, int);
        if (w < 0) {
          conv.left = true;
          w = -w;
        }
        conv.width = w;
        ++p;
      } else {
        conv.width = ReadNumber(p);
      }
      if (*p == u'.') {
        ++p;
        if (*p == u'*') {
          const int prec = va_arg(args, int);
          // A negative '*' precision counts as none given, while a bare '.' reads no digits below
          // and yields 0.
          conv.precision = prec < 0 ? -1 : prec;
          ++p;
        } else {
          conv.precision = ReadNumber(p);
        }
      }
      if (*p == u'h') {
        conv.size = Size::kShort;
        ++p;
      } else if (*p == u'l') {
        ++p;
        conv.size = Size::kLong;
        if (*p == u'l') {
          conv.size = Size::kLongLong;
          ++p;
        }
      } else if (*p == u'w') {
        conv.size = Size::kWide;
        ++p;
      } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
        // The && chain stops at the first mismatch, so the lookahead cannot run past the format's
        // terminator.
        conv.size = Size::kLongLong;
        p += 3;
      } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
        p += 3;
      }
      // Unmarked 's' and 'c' are wide and unmarked 'S' and 'C' narrow. 'h' forces narrow on all
      // four, and 'l' or 'w' forces wide.
      const bool narrow = conv.size == Size::kShort;
      const bool wide = conv.size == Size::kLong || conv.size == Size::kWide;
      switch (*p) {
        case u'd':
        case u'i': Signed(conv); break;
        case u'u': Unsigned(conv, 10, false); break;
        case u'x': Unsigned(conv, 16, false); break;
        case u'X': Unsigned(conv, 16, true); break;
        case u'p': Pointer(conv); break;
        case u'c': Character(conv, narrow); break;
        case u'C': Character(conv, !wide); break;
        case u's':
          if (narrow) {
            NarrowString(conv);
          } else {
            WideString(conv);
          }
          break;
        case u'S':
          if (wide) {
            WideString(conv);
          } else {
            NarrowString(conv);
          }
          break;
        case u'%': sink.Put(u'%'); break;
        case 0:
          // A directive cut off by the end of the format is copied as it stands.
          sink.Append(start, static_cast<size_t>(p - start));
          // Returning here keeps the increment below from stepping over the terminator.
          return;
        default:
          // Unknown conversions (also %n: nothing is ever written through an argument) are
          // copied through, and consume no argument.
          sink.Append(start, static_cast<size_t>(p - start + 1));
          break;
      }
      ++p;
    }
  }
};

}  // namespace

// The capacity must be at least 1, because one place is reserved for the terminator and 0 would
// wrap to a huge room. A null format gives an empty string.
FormatResult FormatV(WCHAR* out, size_t capacity, const WCHAR* format, va_list args) {
  Sink sink(out, capacity - 1);
  if (format) {
    Formatter f{sink, {}};
    // Works on a copy, so the caller's list is not advanced and the caller still has to end it.
    va_copy(f.args, args);
    f.Run(format);
    va_end(f.args);
  }
  out[sink.Length()] = 0;
  return {sink.Length(), sink.Full()};
}

}  // namespace plat::text

// The buffer's size is not passed in, so lpOut must have room for kPrintfMaxCch characters. Longer
// output is cut, and the return value does not show it.
int wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist) {
  if (!lpOut) return 0;
  return static_cast<int>(plat::text::FormatV(lpOut, plat::text::kPrintfMaxCch, lpFmt, arglist).length);
}

int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
  va_list ap;
  va_start(ap, lpFmt);
  const int n = wvsprintfW(lpOut, lpFmt, ap);
  va_end(ap);
  return n;
}

HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList) {
  if (!pszDest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
    // Leaves an empty string on a rejected size whenever there is room for one, so the caller does
    // not read old contents.
    if (pszDest && cchDest) pszDest[0] = 0;
    return E_INVALIDARG;
  }
  if (!pszFormat) {
    pszDest[0] = 0;
    return E_INVALIDARG;
  }
  const auto r = plat::text::FormatV(pszDest, cchDest, pszFormat, argList);
  // On truncation the part that fitted stays in pszDest, terminated.
  return r.truncated ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  const HRESULT hr = StringCchVPrintfW(pszDest, cchDest, pszFormat, ap);
  va_end(ap);
  return hr;
}
