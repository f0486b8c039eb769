// UTF-8 <-> UTF-16 conversion for the host side (file names, stderr, tests).
#include <cstdint>

#include "host/host.h"
#include "kernel/text_format.h"

namespace plat::text {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// A value from 0x10000 up becomes a surrogate pair: U+1F600 leaves 0xF600, whose top bits 0x3D
// give 0xD83D and low ten bits 0x200 give 0xDE00. cp must not exceed 0x10FFFF, which the byte
// ranges in AppendUtf8 ensure.
void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Picks the shortest form, so U+20AC takes three bytes, E2 82 AC. Surrogate values are not
// rejected here; AppendUtf16 replaces unpaired ones first.
void AppendUtf8CodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Decodes with the "maximal subpart" rule: a lead byte followed by a valid but cut-short
// sequence gives one U+FFFD, and the byte that broke it is decoded afresh. The second byte's
// range excludes overlong forms, surrogates and values above U+10FFFF.
void AppendUtf8(std::u16string& out, std::string_view utf8) {
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    const auto b0 = static_cast<std::uint8_t>(utf8[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    // These bounds apply to the next byte only; the loop widens them back to 80..BF once the
    // second byte has passed.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      // A second byte below A0 after E0 would encode a value under 0x800, and one above 9F after
      // ED would encode a surrogate.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5..FF cannot start a sequence, so each yields its
      // own U+FFFD.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto b = static_cast<std::uint8_t>(utf8[j]);
      if (b < lo || b > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      AppendCodePoint(out, cp);
    } else {
      out.push_back(kReplacement);
    }
    // On failure j is at the byte that did not fit: E2 82 41 gives one U+FFFD, then 'A'.
    i = j;
  }
}

void AppendUtf16(std::string& out, std::u16string_view utf16) {
  const size_t n = utf16.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = utf16[i];
    // A high half at the very end fails the i + 1 < n test and falls through to the replacement
    // branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      AppendUtf8CodePoint(out, cp);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8CodePoint(out, kReplacement);
    } else {
      AppendUtf8CodePoint(out, c);
    }
  }
}

}  // namespace plat::text

namespace host {

std::u16string Widen(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, since no UTF-8 byte yields more than one UTF-16 unit.
  out.reserve(utf8.size());
  plat::text::AppendUtf8(out, utf8);
  return out;
}

std::string Narrow(std::u16string_view utf16) {
  std::string out;
  // Only a starting size: one unit can need three bytes.
  out.reserve(utf16.size());
  plat::text::AppendUtf16(out, utf16);
  return out;
}

}  // namespace host
