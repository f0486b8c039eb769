// .reg text imported into the registry: all of it or nothing.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "registry/regfile_text.h"
#include "registry/store.h"

namespace {

using reg::Key;
using reg::Store;
using regfile::DecodeText;
using regfile::Fail;
using regfile::kHeader4;
using regfile::kHeader5;
using regfile::kRoot;
using regfile::NoNul;
using regfile::Trim;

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

void ClearRegistry() {
  Store& s = Store::Get();
  std::unique_lock<std::shared_mutex> lock(s.mutex());
  s.Clear();
}

}  // namespace host
