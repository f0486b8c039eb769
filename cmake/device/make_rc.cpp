// Writes a program's resources for the device build from the resource data the host's window
// system shows (the program's resource script): one source for both.
//   make_rc rc DIR NAME   writes DIR/NAME.rc and the icon files it names (DIR/NAME_icon_N.ico)
//   make_rc dump          prints the resources in the form device_check.py reads from the PE
// Built and run on the build machine.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"

extern "C" const RESOURCE_SCRIPT ResourceScript;

namespace {

std::string Utf8(LPCWSTR s) {
  std::string out;
  for (; s && *s; ++s) {
    const unsigned c = *s;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A string as the dump shows it: control characters and the backslash escaped.
std::string Shown(LPCWSTR s) {
  std::string out;
  for (char c : Utf8(s)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

// A wide string literal for the resource compiler (which reads "" for a quote).
std::string RcString(LPCWSTR s) {
  std::string out = "L\"";
  for (const WCHAR* p = s; p && *p; ++p) {
    const unsigned c = *p;
    if (c == '"')
      out += "\"\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%04X", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string Name(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return std::to_string(reinterpret_cast<ULONG_PTR>(name));
  return Utf8(name);
}

// The name as the dump shows it: a number, or the name in capitals (the resource compiler
// stores names so, and the platform finds them without regard to case).
std::string ShownName(LPCWSTR name) {
  std::string n = Name(name);
  for (char& c : n)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return n;
}

std::string Upper(LPCWSTR s) {
  std::string n = Utf8(s);
  for (char& c : n)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return n;
}

void Dump(const RESOURCE_SCRIPT& r) {
  for (UINT i = 0; i < r.DialogCount; ++i) {
    const RESOURCE_DIALOG& d = r.Dialogs[i];
    std::printf(
        "dialog %s style=%08X exstyle=%08X at=%d,%d,%d,%d caption=\"%s\" font=%u,\"%s\" controls=%u\n",
        ShownName(d.Name).c_str(), static_cast<unsigned>(d.Style), static_cast<unsigned>(d.ExStyle), d.x, d.y,
        d.cx, d.cy, Shown(d.Caption).c_str(), d.PointSize, Shown(d.FaceName).c_str(), d.ControlCount);
    for (WORD c = 0; c < d.ControlCount; ++c) {
      const RESOURCE_CONTROL& k = d.Controls[c];
      std::printf("  control %s id=%u style=%08X exstyle=%08X at=%d,%d,%d,%d text=\"%s\"\n",
                  Upper(k.ClassName).c_str(), k.Id, static_cast<unsigned>(k.Style),
                  static_cast<unsigned>(k.ExStyle), k.x, k.y, k.cx, k.cy, Shown(k.Text).c_str());
    }
  }
  for (UINT i = 0; i < r.StringCount; ++i)
    std::printf("string %u \"%s\"\n", r.Strings[i].Id, Shown(r.Strings[i].Text).c_str());
  for (UINT g = 0; g < r.IconGroupCount; ++g) {
    const RESOURCE_ICON_GROUP& group = r.IconGroups[g];
    std::printf("icon %s images=%u\n", ShownName(group.Name).c_str(), group.ImageCount);
    for (WORD i = 0; i < group.ImageCount; ++i) {
      const RESOURCE_ICON_IMAGE& im = group.Images[i];
      std::printf("  image %ux%u bits=%u palette=", im.Width, im.Height, im.BitCount);
      for (int c = 0; c < (1 << im.BitCount); ++c)
        std::printf("%s%06X", c ? "," : "", static_cast<unsigned>(im.Palette[c]));
      std::printf("\n");
      for (int y = 0; y < im.Height; ++y) std::printf("    %s\n", im.Rows[y]);
    }
  }
}

void Put(std::vector<unsigned char>& b, unsigned v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// An .ico file of the group's images: each image as an RT_ICON holds it (header with the doubled
// height, palette, colour bits, mask with 1 for transparent, rows bottom up, rows padded to a DWORD).
std::vector<unsigned char> IcoFile(const RESOURCE_ICON_GROUP& group) {
  std::vector<std::vector<unsigned char>> images;
  for (WORD i = 0; i < group.ImageCount; ++i) {
    const RESOURCE_ICON_IMAGE& im = group.Images[i];
    const int bits = im.BitCount;
    const size_t xor_row = ((im.Width * bits + 31) / 32) * 4;
    const size_t and_row = ((im.Width + 31) / 32) * 4;
    std::vector<unsigned char> xs(xor_row * im.Height), as(and_row * im.Height);
    for (int y = 0; y < im.Height; ++y) {
      const size_t line = static_cast<size_t>(im.Height - 1 - y);
      for (int x = 0; x < im.Width; ++x) {
        const char p = im.Rows[y][x];
        const int index = p == '.' ? 0 : HexDigit(p);
        if (p == '.') as[line * and_row + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        const int bit = x * bits;
        xs[line * xor_row + bit / 8] |= static_cast<unsigned char>(index << (8 - bits - bit % 8));
      }
    }
    std::vector<unsigned char> b;
    Put(b, 40, 4);
    Put(b, im.Width, 4);
    Put(b, im.Height * 2, 4);
    Put(b, 1, 2);
    Put(b, bits, 2);
    Put(b, 0, 4);
    Put(b, static_cast<unsigned>(xs.size() + as.size()), 4);
    Put(b, 0, 4);
    Put(b, 0, 4);
    Put(b, 0, 4);
    Put(b, 0, 4);
    for (int c = 0; c < (1 << bits); ++c) {
      Put(b, im.Palette[c] & 0xFFFFFF, 4);  // an RGBQUAD: the low byte first (rgbBlue), then 0
    }
    b.insert(b.end(), xs.begin(), xs.end());
    b.insert(b.end(), as.begin(), as.end());
    images.push_back(std::move(b));
  }
  std::vector<unsigned char> f;
  Put(f, 0, 2);
  Put(f, 1, 2);
  Put(f, group.ImageCount, 2);
  unsigned offset = 6 + 16 * group.ImageCount;
  for (WORD i = 0; i < group.ImageCount; ++i) {
    const RESOURCE_ICON_IMAGE& im = group.Images[i];
    Put(f, im.Width, 1);
    Put(f, im.Height, 1);
    Put(f, im.BitCount >= 8 ? 0 : 1u << im.BitCount, 1);
    Put(f, 0, 1);
    Put(f, 1, 2);
    Put(f, im.BitCount, 2);
    Put(f, static_cast<unsigned>(images[i].size()), 4);
    Put(f, offset, 4);
    offset += static_cast<unsigned>(images[i].size());
  }
  for (const auto& im : images) f.insert(f.end(), im.begin(), im.end());
  return f;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::string Hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// The resource compiler gives a control WS_CHILD | WS_VISIBLE unless told otherwise.
std::string ControlStyle(DWORD style) {
  std::string s = Hex(style);
  if (!(style & WS_VISIBLE)) s += " | NOT " + Hex(WS_VISIBLE);
  if (!(style & WS_CHILD)) s += " | NOT " + Hex(WS_CHILD);
  return s;
}

bool WriteRc(const RESOURCE_SCRIPT& r, const std::string& dir, const std::string& name) {
  std::string rc = "// Written by make_rc from the program's resource data: do not edit.\n";
  rc += "LANGUAGE 0, 0\n\n";
  for (UINT i = 0; i < r.DialogCount; ++i) {
    const RESOURCE_DIALOG& d = r.Dialogs[i];
    rc += Name(d.Name) + " DIALOG " + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " +
          std::to_string(d.cx) + ", " + std::to_string(d.cy) + "\n";
    rc += "STYLE " + Hex(d.Style) + "\n";
    if (d.ExStyle) rc += "EXSTYLE " + Hex(d.ExStyle) + "\n";
    rc += "CAPTION " + RcString(d.Caption) + "\n";
    if (d.Style & DS_SETFONT)
      rc += "FONT " + std::to_string(d.PointSize) + ", " + RcString(d.FaceName) + "\n";
    rc += "BEGIN\n";
    for (WORD c = 0; c < d.ControlCount; ++c) {
      const RESOURCE_CONTROL& k = d.Controls[c];
      rc += "  CONTROL " + RcString(k.Text) + ", " + std::to_string(k.Id) + ", " + RcString(k.ClassName) +
            ", " + ControlStyle(k.Style) + ", " + std::to_string(k.x) + ", " + std::to_string(k.y) + ", " +
            std::to_string(k.cx) + ", " + std::to_string(k.cy) + ", " + Hex(k.ExStyle) + "\n";
    }
    rc += "END\n\n";
  }
  if (r.StringCount) {
    rc += "STRINGTABLE\nBEGIN\n";
    for (UINT i = 0; i < r.StringCount; ++i)
      rc += "  " + std::to_string(r.Strings[i].Id) + ", " + RcString(r.Strings[i].Text) + "\n";
    rc += "END\n\n";
  }
  for (UINT g = 0; g < r.IconGroupCount; ++g) {
    const std::string ico = name + "_icon_" + std::to_string(g + 1) + ".ico";
    const std::vector<unsigned char> bytes = IcoFile(r.IconGroups[g]);
    if (!WriteFile(dir + "/" + ico, bytes.data(), bytes.size())) return false;
    rc += Name(r.IconGroups[g].Name) + " ICON \"" + ico + "\"\n";
  }
  return WriteFile(dir + "/" + name + ".rc", rc.data(), rc.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dump" && argc == 2) {
    Dump(ResourceScript);
    return 0;
  }
  if (mode == "rc" && argc == 4) {
    if (WriteRc(ResourceScript, argv[2], argv[3])) return 0;
    std::fprintf(stderr, "make_rc: cannot write %s/%s.rc\n", argv[2], argv[3]);
    return 1;
  }
  std::fprintf(stderr, "usage: make_rc rc DIR NAME | make_rc dump\n");
  return 2;
}
