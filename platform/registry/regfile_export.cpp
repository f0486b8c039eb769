// The registry exported as .reg text, as regedit writes it.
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
using regfile::kHeader5;
using regfile::kRoot;
using regfile::UnitName;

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
}  // namespace

namespace host {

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
}  // namespace host
