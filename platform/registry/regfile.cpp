// The standard .reg text format: import (all or nothing) and export (as regedit writes it).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "registry/store.h"

namespace {

using reg::Key;
using reg::Store;

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

// One change the text asks for, applied only once the whole text has parsed.
struct Op {
  enum Kind { kOpenKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  std::vector<std::u16string> path;  // kOpenKey, kDeleteKey: components below the root
  std::u16string name;               // kSetValue, kDeleteValue
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Line {
  int number;  // of the first physical line it is made of
  std::string text;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number of 1 to 8 hex digits making up all of s.
bool ParseHex32(std::string_view s, DWORD* out) {
  if (s.empty() || s.size() > 8) return false;
  DWORD v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<DWORD>(d);
  }
  *out = v;
  return true;
}

// ---- decoding ------------------------------------------------------------------------------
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

std::string Fail(int line, const std::string& why) {
  return "line " + std::to_string(line) + ": " + why;
}

std::string UnitName(char16_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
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

// ---- parsing -------------------------------------------------------------------------------

std::vector<std::string_view> PhysicalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// Whether a value line ends inside a quoted string (with its escapes \\ and \").
bool EndsInsideQuotes(std::string_view t) {
  bool inside = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!inside) {
      inside = t[i] == '"';
    } else if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      inside = false;
    }
  }
  return inside;
}

// Physical lines joined into logical ones: a value line that ends in a '\' outside quotes
// goes on in the next line, as regedit wraps long hex data. A '\' that ends a line inside a
// quoted string belongs to the string, which then has no closing quote; sections and comments
// never go on. False when the text ends while a line is to go on.
bool LogicalLines(const std::string& text, std::vector<Line>* lines, std::string* error) {
  const std::vector<std::string_view> phys = PhysicalLines(text);
  bool continuing = false;
  for (size_t i = 0; i < phys.size(); ++i) {
    std::string_view t = Trim(phys[i]);
    const bool value = continuing || (!t.empty() && (t.front() == '"' || t.front() == '@'));
    const bool more = value && !t.empty() && t.back() == '\\' && !EndsInsideQuotes(t);
    if (more) t.remove_suffix(1);
    if (continuing) {
      lines->back().text.append(t);
    } else {
      lines->push_back({static_cast<int>(i) + 1, std::string(t)});
    }
    continuing = more;
  }
  if (continuing) {
    *error = Fail(lines->back().number, "the file ends inside a continued value (a '\\' ends its last line)");
    return false;
  }
  return true;
}

class Parser {
 public:
  // text is UTF-8; marked says whether a byte-order mark declared it Unicode.
  bool Parse(const std::string& text, bool marked, std::vector<Op>* ops, std::string* error) {
    ops_ = ops;
    std::vector<Line> lines;
    if (!LogicalLines(text, &lines, error)) return false;
    size_t i = 0;
    while (i < lines.size() && lines[i].text.empty()) ++i;
    const int header_line = i < lines.size() ? lines[i].number : 1;
    const std::string_view header = i < lines.size() ? std::string_view(lines[i].text) : "";
    if (header != kHeader4 && header != kHeader5) {
      *error = Fail(header_line, "no header (\"REGEDIT4\" or \"Windows Registry Editor Version 5.00\")");
      return false;
    }
    if (header == kHeader4 && marked) {
      *error = Fail(header_line,
                    "a REGEDIT4 file is Windows-1252 text, but this one has a Unicode byte-order mark");
      return false;
    }
    for (++i; i < lines.size(); ++i) {
      const std::string_view t = lines[i].text;
      if (t.empty() || t.front() == ';') continue;
      std::string why;
      const bool ok = t.front() == '[' ? Section(t, &why) : ValueLine(t, &why);
      if (!ok) {
        *error = Fail(lines[i].number, why);
        return false;
      }
    }
    return true;
  }

 private:
  bool Section(std::string_view t, std::string* why) {
    if (t.back() != ']') return *why = "a key section must end with ']'", false;
    std::string_view inner = t.substr(1, t.size() - 2);
    const bool remove = !inner.empty() && inner.front() == '-';
    if (remove) inner.remove_prefix(1);
    if (!StartsWithNoCase(inner, kRoot) || (inner.size() > kRoot.size() && inner[kRoot.size()] != '\\')) {
      return *why = "only keys below HKEY_LOCAL_MACHINE are supported", false;
    }
    Op op{remove ? Op::kDeleteKey : Op::kOpenKey, {}, {}, REG_NONE, {}};
    if (inner.size() > kRoot.size()) {
      const std::u16string rest = host::Widen(inner.substr(kRoot.size() + 1));
      std::vector<std::u16string_view> parts;
      if (rest.empty() || !reg::SplitPath(rest, &parts)) {
        return *why = "bad key path (an empty name, or a name over 255 characters)", false;
      }
      if (parts.size() > reg::kMaxDepth) {
        return *why = "key path deeper than " + std::to_string(reg::kMaxDepth) + " levels", false;
      }
      for (std::u16string_view p : parts) op.path.emplace_back(p);
    }
    if (remove && op.path.empty()) return *why = "HKEY_LOCAL_MACHINE itself cannot be deleted", false;
    in_key_ = !remove;
    ops_->push_back(std::move(op));
    return true;
  }

  // A quoted string at s[*pos] (the opening quote), with the escapes \\ and \".
  static bool Quoted(std::string_view s, size_t* pos, std::string* out, std::string* why) {
    out->clear();
    for (size_t i = *pos + 1; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        *pos = i + 1;
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= s.size()) {
          return *why = "unterminated quoted string (a '\\' at the end of a line does not continue a string)",
                 false;
        }
        if (s[i + 1] != '\\' && s[i + 1] != '"') {
          return *why = "unknown escape in a quoted string (only \\\\ and \\\" are allowed)", false;
        }
        ++i;
      }
      out->push_back(s[i]);
    }
    return *why = "unterminated quoted string", false;
  }

  static bool HexBytes(std::string_view s, std::vector<BYTE>* out, std::string* why) {
    out->clear();
    s = Trim(s);
    while (!s.empty()) {
      const size_t comma = s.find(',');
      const std::string_view tok = Trim(s.substr(0, comma));
      DWORD b = 0;
      if (tok.size() > 2 || !ParseHex32(tok, &b))
        return *why = "bad hex byte '" + std::string(tok) + "'", false;
      out->push_back(static_cast<BYTE>(b));
      if (comma == std::string_view::npos) break;
      s = Trim(s.substr(comma + 1));
      if (s.empty()) return *why = "hex data ends with ',' (the value is cut short)", false;
    }
    return true;
  }

  bool ValueLine(std::string_view t, std::string* why) {
    if (t.front() != '"' && t.front() != '@') return *why = "not a key section, a value or a comment", false;
    if (!in_key_) return *why = "a value outside a key section", false;
    Op op{Op::kSetValue, {}, {}, REG_NONE, {}};
    size_t pos = 1;
    if (t.front() == '"') {
      std::string name;
      pos = 0;
      if (!Quoted(t, &pos, &name, why)) return false;
      op.name = host::Widen(name);
      if (op.name.size() > reg::kMaxValueNameChars) return *why = "value name over 16383 characters", false;
    }
    std::string_view rest = Trim(t.substr(pos));
    if (rest.empty() || rest.front() != '=') return *why = "expected '=' after the value name", false;
    rest = Trim(rest.substr(1));
    if (rest == "-") {
      op.kind = Op::kDeleteValue;
    } else if (!rest.empty() && rest.front() == '"') {
      size_t end = 0;
      std::string text;
      if (!Quoted(rest, &end, &text, why)) return false;
      if (!Trim(rest.substr(end)).empty()) return *why = "unexpected text after the quoted string", false;
      const std::u16string wide = host::Widen(text);
      op.type = REG_SZ;
      for (char16_t c : wide) {
        op.data.push_back(static_cast<BYTE>(c & 0xFF));
        op.data.push_back(static_cast<BYTE>(c >> 8));
      }
      op.data.push_back(0);
      op.data.push_back(0);
    } else if (StartsWithNoCase(rest, "dword:")) {
      DWORD v = 0;
      if (!ParseHex32(Trim(rest.substr(6)), &v)) return *why = "bad dword (1 to 8 hex digits)", false;
      op.type = REG_DWORD;
      for (int i = 0; i < 4; ++i) op.data.push_back(static_cast<BYTE>(v >> (8 * i)));
    } else if (StartsWithNoCase(rest, "hex:")) {
      op.type = REG_BINARY;
      if (!HexBytes(rest.substr(4), &op.data, why)) return false;
    } else if (StartsWithNoCase(rest, "hex(")) {
      const size_t close = rest.find("):");
      if (close == std::string_view::npos || !ParseHex32(rest.substr(4, close - 4), &op.type)) {
        return *why = "bad hex(type): prefix", false;
      }
      if (!HexBytes(rest.substr(close + 2), &op.data, why)) return false;
    } else {
      return *why = "bad value data (expected \"text\", dword:, hex:, hex(type): or -)", false;
    }
    ops_->push_back(std::move(op));
    return true;
  }

  std::vector<Op>* ops_ = nullptr;
  bool in_key_ = false;  // the last section opened a key (values may follow)
};

void Apply(const std::vector<Op>& ops) {
  Store& s = Store::Get();
  std::unique_lock<std::shared_mutex> lock(s.mutex());
  Key* current = nullptr;
  std::vector<std::u16string_view> parts;
  for (const Op& op : ops) {
    parts.assign(op.path.begin(), op.path.end());
    switch (op.kind) {
      case Op::kOpenKey: current = Store::WalkCreate(s.root(), parts, nullptr); break;
      case Op::kDeleteKey: {
        const std::u16string_view last = parts.back();
        parts.pop_back();
        if (Key* parent = Store::Walk(s.root(), parts)) Store::DeleteChild(parent, last);
        current = nullptr;
        break;
      }
      case Op::kSetValue:
        if (reg::Value* v = current->values.Find(op.name)) {
          v->type = op.type;
          v->data = op.data;
        } else {
          auto nv = std::make_shared<reg::Value>();
          nv->name = op.name;
          nv->type = op.type;
          nv->data = op.data;
          current->values.Add(std::move(nv));
        }
        break;
      case Op::kDeleteValue: current->values.Remove(op.name); break;
    }
  }
}

// ---- export ------------------------------------------------------------------------------

// Why a name cannot be written in .reg text, or null when it can. Quoted value names escape
// only '\\' and '"', and key paths nothing: a line break would end the line, and UTF-8
// cannot carry half a surrogate pair.
const char* Uncarriable(std::u16string_view name, char16_t* unit) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    *unit = c;
    if (c == u'\r' || c == u'\n') return "a line break";
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return "an unpaired surrogate";
    }
  }
  return nullptr;
}

// A name for an error message, with what the text cannot hold shown as <U+XXXX>.
std::string Shown(std::u16string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    const bool pair =
        c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
    if (pair) {
      out += host::Narrow(name.substr(i++, 2));
    } else if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
      out += "<" + UnitName(c) + ">";
    } else {
      out += host::Narrow(name.substr(i, 1));
    }
  }
  return out;
}

// path is the key's own path for a value name, its parent's for a key name.
bool CheckName(std::u16string_view name, bool key, const std::string& path, std::string* error) {
  char16_t unit = 0;
  const char* why = Uncarriable(name, &unit);
  if (!why) return true;
  const std::string where = key ? path + "\\" + Shown(name) : "the value \"" + Shown(name) + "\" of " + path;
  *error = "cannot export " + where + ": a " + (key ? "key" : "value") + " name with " + why + " (" +
           UnitName(unit) + ") cannot be written in a .reg file";
  return false;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A REG_SZ that reads back the same from a quoted string: one terminator at the very end,
// no other NUL, no line break, no unpaired surrogate.
bool QuotableString(const std::vector<BYTE>& data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  text->clear();
  for (size_t i = 0; i + 2 < data.size(); i += 2)
    text->push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return false;
  for (size_t i = 0; i < text->size(); ++i) {
    const char16_t c = (*text)[i];
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text->size() || (*text)[i + 1] < 0xDC00 || (*text)[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Comma-separated bytes after `line` (which already holds the name and the hex prefix),
// wrapped as regedit does: lines of at most 80 columns, ending in '\', going on indented.
void AppendHex(std::string& out, std::string line, const std::vector<BYTE>& data) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0 && line.size() + 3 > 78) {
      out += line;
      out += "\\\n";
      line = "  ";
    }
    line.push_back(kDigits[data[i] >> 4]);
    line.push_back(kDigits[data[i] & 0xF]);
    if (i + 1 < data.size()) line.push_back(',');
  }
  out += line;
  out += '\n';
}

void AppendValue(std::string& out, const reg::Value& v) {
  std::string line = v.name.empty() ? "@=" : "\"" + Escape(host::Narrow(v.name)) + "\"=";
  std::u16string text;
  if (v.type == REG_SZ && QuotableString(v.data, &text)) {
    out += line + "\"" + Escape(host::Narrow(text)) + "\"\n";
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    const DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<DWORD>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += line + buf + "\n";
  } else if (v.type == REG_BINARY) {
    AppendHex(out, line + "hex:", v.data);
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    AppendHex(out, line + buf, v.data);
  }
}

bool AppendSection(std::string& out, const Key& k, const std::string& path, std::string* error) {
  out += "[" + path + "]\n";
  for (const auto& v : k.values.items()) {
    if (!CheckName(v->name, false, path, error)) return false;
    AppendValue(out, *v);
  }
  out += "\n";
  return true;
}

// The sections of top and of every key below it, parents first and children in creation
// order. A work list instead of recursion: a tree of any depth takes the same stack.
bool AppendTree(std::string& out, const Key& top, std::string path, bool section, std::string* error) {
  struct Pending {
    const Key* key;
    size_t next_child;
    size_t path_size;  // of the key's own path, which its children's paths extend
  };
  if (section && !AppendSection(out, top, path, error)) return false;
  std::vector<Pending> stack{{&top, 0, path.size()}};
  while (!stack.empty()) {
    Pending& p = stack.back();
    if (p.next_child == p.key->children.size()) {
      stack.pop_back();
      continue;
    }
    const Key& child = *p.key->children.items()[p.next_child++];
    path.resize(p.path_size);
    if (!CheckName(child.name, true, path, error)) return false;
    path += "\\" + host::Narrow(child.name);
    if (!AppendSection(out, child, path, error)) return false;
    stack.push_back({&child, 0, path.size()});
  }
  return true;
}

std::string TooLarge(const std::string& path) {
  return path + ": larger than " + std::to_string(host::kMaxRegFileBytes >> 20) +
         " MiB, the most a registry file may hold";
}

// The whole file, at most kMaxRegFileBytes of it. The size is checked again while reading, for
// a file that grows in the meantime.
bool ReadRegFile(const std::string& path, std::string* raw, std::string* error) {
  if (!host::CheckRegFile(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    if (raw->size() + static_cast<size_t>(in.gcount()) > host::kMaxRegFileBytes) {
      *error = TooLarge(path);
      return false;
    }
    raw->append(chunk, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace

namespace host {

bool CheckRegFile(const std::string& path, std::string* error) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    *error = "cannot open " + path;
    return false;
  }
  if (st.type() != std::filesystem::file_type::regular) {
    *error = path + ": not a regular file";
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxRegFileBytes) {
    *error = TooLarge(path);
    return false;
  }
  return true;
}

bool ImportRegText(std::string_view text, std::string* error) {
  std::string local_error;
  std::string* err = error ? error : &local_error;
  std::u16string wide;
  bool marked = false;
  if (!DecodeText(text, &wide, &marked, err) || !NoNul(wide, err)) return false;
  // Checked above to hold only whole characters, so the parser's UTF-8 is lossless.
  const std::string utf8 = host::Narrow(wide);
  std::vector<Op> ops;
  Parser parser;
  if (!parser.Parse(utf8, marked, &ops, err)) return false;
  Apply(ops);
  if (error) error->clear();
  return true;
}

bool ImportRegFile(const std::string& path, std::string* error) {
  std::string raw;
  std::string why;
  if (!ReadRegFile(path, &raw, &why)) {
    if (error) *error = why;
    return false;
  }
  if (!ImportRegText(raw, error)) {
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

std::string ExportRegText(std::u16string_view root, std::string* error) {
  std::string out(kHeader5);
  out += "\n\n";
  std::string local_error;
  std::string* err = error ? error : &local_error;
  err->clear();
  Store& s = Store::Get();
  std::shared_lock<std::shared_mutex> lock(s.mutex());
  std::vector<std::u16string_view> parts;
  if (!reg::SplitPath(root, &parts)) return out;
  // The path is written with the names as stored, whatever case the caller used.
  std::string path(kRoot);
  Key* k = s.root();
  for (std::u16string_view p : parts) {
    k = k->children.Find(p);
    if (!k) return out;
    if (!CheckName(k->name, true, path, err)) return "";
    path += "\\" + host::Narrow(k->name);
  }
  if (!AppendTree(out, *k, path, !parts.empty() || k->values.size() > 0, err)) return "";
  return out;
}

bool ExportRegFile(const std::string& path, std::u16string_view root, std::string* error) {
  std::string local_error;
  std::string* err = error ? error : &local_error;
  const std::string text = ExportRegText(root, err);
  if (text.empty()) return false;  // nothing written, not even an empty file
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) {
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
  }
  if (!f) {
    *err = "cannot write " + path;
    return false;
  }
  return true;
}

void ClearRegistry() {
  Store& s = Store::Get();
  std::unique_lock<std::shared_mutex> lock(s.mutex());
  s.Clear();
}

}  // namespace host
