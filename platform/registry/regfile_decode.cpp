// The .reg text's characters: its bytes decoded by its byte-order mark or header, and checked.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "registry/regfile_text.h"

namespace regfile {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Fail(int line, const std::string& why) {
  return "line " + std::to_string(line) + ": " + why;
}

std::string UnitName(char16_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace regfile

namespace {

using regfile::Fail;
using regfile::Trim;
using regfile::UnitName;

// The text is checked whole before it is parsed: every character must be one the registry's
// names and strings can hold, so a file that a careless conversion damaged is refused, not
// imported with replacement characters in its names.

// The number of the line that units[pos] is on, counting line breaks as LogicalLines does.
template <class Unit>
int LineOf(const Unit* units, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos; ++i) {
    if (units[i] == '\r' || (units[i] == '\n' && (i == 0 || units[i - 1] != '\r'))) ++line;
  }
  return line;
}

// UTF-16 after its byte-order mark; every surrogate must be half of a pair.
bool DecodeUtf16(std::string_view raw, bool little, std::u16string* out, std::string* error) {
  const auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(raw[i])); };
  out->reserve(raw.size() / 2);
  for (size_t i = 2; i + 1 < raw.size(); i += 2) {
    const unsigned lo = little ? byte(i) : byte(i + 1);
    const unsigned hi = little ? byte(i + 1) : byte(i);
    out->push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  if (raw.size() % 2 != 0) {
    *error = Fail(LineOf(out->data(), out->size()), "the UTF-16 text ends in half a character");
    return false;
  }
  for (size_t i = 0; i < out->size(); ++i) {
    const char16_t c = (*out)[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool paired = high && i + 1 < out->size() && (*out)[i + 1] >= 0xDC00 && (*out)[i + 1] <= 0xDFFF;
    if (paired) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      *error = Fail(LineOf(out->data(), i), "an unpaired surrogate (" + UnitName(c) + ")");
      return false;
    }
  }
  return true;
}

// Well-formed UTF-8 only: no overlong form, no encoded surrogate, nothing above U+10FFFF, no
// sequence cut short.
bool DecodeUtf8(std::string_view raw, std::u16string* out, std::string* error) {
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const auto b0 = static_cast<unsigned char>(raw[i]);
    if (b0 < 0x80) {
      out->push_back(b0);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2, cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3, cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    bool ok = need > 0;
    for (int k = 0; ok && k < need; ++k, ++j) {
      const auto b = j < raw.size() ? static_cast<unsigned char>(raw[j]) : 0;
      ok = j < raw.size() && b >= lo && b <= hi;
      lo = 0x80, hi = 0xBF;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      std::string bytes;
      for (size_t k = i; k < std::min(j, raw.size()); ++k) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%s%02x", k > i ? " " : "", static_cast<unsigned char>(raw[k]));
        bytes += buf;
      }
      *error = Fail(LineOf(raw.data(), i), "invalid UTF-8 (" + bytes + ")");
      return false;
    }
    if (cp < 0x10000) {
      out->push_back(static_cast<char16_t>(cp));
    } else {
      out->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    i = j;
  }
  return true;
}

// Windows-1252, as MultiByteToWideChar converts it: the five bytes the code page leaves
// undefined become the C1 controls of the same value.
void DecodeWindows1252(std::string_view raw, std::u16string* out) {
  static constexpr char16_t k80To9F[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  out->reserve(raw.size());
  for (char ch : raw) {
    const auto b = static_cast<unsigned char>(ch);
    out->push_back(b >= 0x80 && b <= 0x9F ? k80To9F[b - 0x80] : b);
  }
}

// The first line with more than blanks on it, trimmed: the header, which says how the rest is
// encoded when no byte-order mark does.
std::string_view FirstLine(std::string_view raw) {
  for (;;) {
    const size_t end = raw.find_first_of("\r\n");
    const std::string_view line = Trim(raw.substr(0, end));
    if (!line.empty() || end == std::string_view::npos) return line;
    raw.remove_prefix(end + 1);
  }
}

// Each of the first characters (up to 32) is one byte and a NUL, on the same side every
// time: a header such as "Windows Registry Editor Version 5.00" written as UTF-16.
bool LooksLikeUnmarkedUtf16(std::string_view raw) {
  const size_t pairs = std::min<size_t>(raw.size() / 2, 32);
  if (pairs == 0) return false;
  bool little = true, big = true;
  for (size_t i = 0; i < pairs; ++i) {
    const char lo = raw[2 * i], hi = raw[2 * i + 1];
    little = little && lo != 0 && hi == 0;
    big = big && lo == 0 && hi != 0;
  }
  return little || big;
}

// The file's characters: a UTF-16 file has its byte-order mark; a "REGEDIT4" file is
// Windows-1252 text, as regedit writes it; anything else is UTF-8 (a byte-order mark allowed).

}  // namespace

namespace regfile {

// *marked says whether a byte-order mark declared Unicode.
bool DecodeText(std::string_view raw, std::u16string* out, bool* marked, std::string* error) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  *marked = true;
  if (raw.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return DecodeUtf16(raw, true, out, error);
  if (raw.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return DecodeUtf16(raw, false, out, error);
  if (raw.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    return DecodeUtf8(raw.substr(3), out, error);
  }
  *marked = false;
  // Without its mark, UTF-16 would be refused for its first NUL, which hides what the file is.
  if (LooksLikeUnmarkedUtf16(raw)) {
    *error = Fail(1,
                  "a NUL character: the text looks like UTF-16 without a byte-order mark (save it with one, "
                  "or as UTF-8)");
    return false;
  }
  if (FirstLine(raw) == kHeader4) {
    DecodeWindows1252(raw, out);
    return true;
  }
  return DecodeUtf8(raw, out, error);
}

// Names and strings are NUL-terminated wherever the registry hands them out, so a NUL in the
// text would cut a name short or hide the rest of a string.
bool NoNul(const std::u16string& text, std::string* error) {
  const size_t nul = text.find(u'\0');
  if (nul == std::u16string::npos) return true;
  *error = Fail(LineOf(text.data(), nul), "a NUL character");
  return false;
}

}  // namespace regfile
