// Resources: a module's resource script built into the platform's binary resources, and the
// calls that find and load them.
#include <algorithm>
#include <array>
#include <cstring>

#include "ui/ui.h"

namespace ui {
namespace {

// SectionOf finds a module's script on first use, has Build encode its dialogs, strings and icons
// as byte blocks, and keeps the resulting Section in a table shared by all threads. The public
// calls go through it: FindResourceW hands out the address of a Resource as the handle,
// LoadResource and SizeofResource check that handle against the same module's section, and
// LoadStringW searches the string blocks directly. A Section does not change once built, so the
// lock covers only the table. Handles and data pointers rely on the section staying there until
// DropResourceSection removes it.
constexpr WORD kIcon = 3;
constexpr WORD kDialog = 5;
constexpr WORD kString = 6;
constexpr WORD kGroupIcon = 14;
constexpr size_t kStringsPerBlock = 16;

// Either name or id identifies the resource; id stays 0 for a named one. The bytes are a copy of
// their own and do not point into the script.
struct Resource {
  WORD type = 0;
  std::u16string name;  // empty: found by id
  WORD id = 0;
  std::vector<BYTE> bytes;
};

// Held by pointer so that a Resource keeps its address when the vector grows: that address serves
// as its HRSRC.
struct Section {
  std::vector<std::unique_ptr<Resource>> resources;
};

struct Sections {
  std::mutex mu;  // guards map; a leaf lock, never held while the module loader runs
  std::map<HMODULE, std::shared_ptr<const Section>> map;
};

// Never destroyed, so the table can still be used while static objects are being torn down.
Sections& Table() {
  static Sections* t = new Sections;
  return *t;
}

// ---- building ------------------------------------------------------------------------------
void PutBytes(std::vector<BYTE>& b, const void* p, size_t n) {
  const auto* bytes = static_cast<const BYTE*>(p);
  b.insert(b.end(), bytes, bytes + n);
}
void PutWord(std::vector<BYTE>& b, WORD w) {
  PutBytes(b, &w, sizeof w);
}
// A null string is written like an empty one, as the terminator alone.
void PutString(std::vector<BYTE>& b, LPCWSTR s) {
  for (; s && *s; ++s) PutWord(b, *s);
  PutWord(b, 0);
}
void AlignDword(std::vector<BYTE>& b) {
  while (b.size() % 4) b.push_back(0);
}

std::vector<BYTE> BuildDialog(const RESOURCE_DIALOG& d) {
  std::vector<BYTE> b;
  DLGTEMPLATE head{d.Style, d.ExStyle, d.ControlCount, d.x, d.y, d.cx, d.cy};
  PutBytes(b, &head, sizeof head);
  PutWord(b, 0);  // no menu
  PutWord(b, 0);  // the dialog class
  PutString(b, d.Caption);
  if (d.Style & DS_SETFONT) {
    // A reader expects the font fields only when DS_SETFONT is in the style; writing them without
    // it would shift all that follows.
    PutWord(b, d.PointSize);
    PutString(b, d.FaceName);
  }
  for (WORD i = 0; i < d.ControlCount; ++i) {
    const RESOURCE_CONTROL& c = d.Controls[i];
    // Each item header has to start on a DWORD boundary, counted from the start of the template,
    // whatever length the strings before it had.
    AlignDword(b);
    DLGITEMTEMPLATE item{c.Style, c.ExStyle, c.x, c.y, c.cx, c.cy, c.Id};
    PutBytes(b, &item, sizeof item);
    const std::u16string_view cls = c.ClassName ? c.ClassName : u"";
    const ClassAtom* atom = nullptr;
    for (const ClassAtom& a : kClassAtoms)
      if (EqualNoCase(cls, a.name)) atom = &a;
    // A predefined class is stored as 0xFFFF and its atom, any other as its name.
    if (atom) {
      PutWord(b, 0xFFFF);
      PutWord(b, atom->atom);
    } else {
      PutString(b, c.ClassName);
    }
    PutString(b, c.Text);
    PutWord(b, 0);  // no creation data
  }
  return b;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An RT_ICON image; false for an image the script draws wrongly.
bool BuildIcon(const RESOURCE_ICON_IMAGE& im, std::vector<BYTE>* out) {
  const int bits = im.BitCount;
  if (im.Width == 0 || im.Height == 0 || !im.Palette || !im.Rows ||
      (bits != 1 && bits != 2 && bits != 4 && bits != 8))
    return false;
  const int colours = 1 << bits;
  // Rows are padded to whole DWORDs. An image 20 pixels wide with 4 bits each has colour rows of
  // (80 + 31) / 32 * 4 = 12 bytes and mask rows of 4.
  const size_t xor_row = ((im.Width * bits + 31) / 32) * 4;
  const size_t and_row = ((im.Width + 31) / 32) * 4;
  std::vector<BYTE> xor_bits(xor_row * im.Height), and_bits(and_row * im.Height);
  for (int y = 0; y < im.Height; ++y) {
    const char* row = im.Rows[y];
    if (!row || std::strlen(row) != im.Width) return false;
    const size_t line = static_cast<size_t>(im.Height - 1 - y);  // bottom up
    for (int x = 0; x < im.Width; ++x) {
      int index = 0;
      if (row[x] == '.') {
        // A '.' is transparent: its mask bit is set and its colour index stays 0. The leftmost
        // pixel is the top bit, so x = 10 sets 0x20 in byte 1.
        and_bits[line * and_row + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
      } else {
        index = HexDigit(row[x]);
        if (index < 0 || index >= colours) return false;
      }
      const int bit = x * bits;
      // The depths allowed divide 8, so a pixel never crosses a byte. With 4 bits, x = 2 goes to
      // the high half of byte 1 and x = 3 to the low half.
      xor_bits[line * xor_row + bit / 8] |= static_cast<BYTE>(index << (8 - bits - bit % 8));
    }
  }
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = im.Width;
  h.biHeight = im.Height * 2;  // the colour rows and the mask rows
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bits);
  h.biSizeImage = static_cast<DWORD>(xor_bits.size() + and_bits.size());
  std::vector<BYTE> b;
  PutBytes(b, &h, sizeof h);
  // The palette must hold 1 << bits entries even if the rows use fewer. An entry is 0xRRGGBB:
  // 0xFF8000 is stored as blue 0x00, green 0x80, red 0xFF.
  for (int i = 0; i < colours; ++i) {
    const DWORD rgb = im.Palette[i];
    const RGBQUAD q{static_cast<BYTE>(rgb), static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb >> 16), 0};
    PutBytes(b, &q, sizeof q);
  }
  PutBytes(b, xor_bits.data(), xor_bits.size());
  PutBytes(b, and_bits.data(), and_bits.size());
  *out = std::move(b);
  return true;
}

void AddNamed(Section& s, WORD type, LPCWSTR name, std::vector<BYTE> bytes) {
  auto r = std::make_unique<Resource>();
  r->type = type;
  if (IS_INTRESOURCE(name)) {
    r->id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  } else {
    r->name = name;
  }
  r->bytes = std::move(bytes);
  s.resources.push_back(std::move(r));
}

// Strings are stored in blocks of 16, numbered from 1: id 37 goes to block 37 / 16 + 1 = 3, slot
// 5. Each slot is a length word and the characters without a terminator. Unused slots must still
// be written with length 0, since LoadStringW reaches a string by stepping over those before it.
void AddStrings(Section& s, const RESOURCE_SCRIPT& script) {
  std::map<WORD, std::array<const WCHAR*, kStringsPerBlock>> blocks;
  for (UINT i = 0; i < script.StringCount; ++i) {
    const RESOURCE_STRING& str = script.Strings[i];
    auto& block = blocks.try_emplace(static_cast<WORD>(str.Id / kStringsPerBlock + 1)).first->second;
    const WCHAR*& slot = block[str.Id % kStringsPerBlock];
    // A null text is stored as an empty string so that the slot counts as taken.
    if (!slot) slot = str.Text ? str.Text : u"";  // the first of two strings with one id stays
  }
  for (const auto& [id, block] : blocks) {
    std::vector<BYTE> b;
    for (const WCHAR* text : block) {
      const size_t n = text ? wcslen(text) : 0;
      PutWord(b, static_cast<WORD>(n));
      if (n) PutBytes(b, text, n * sizeof(WCHAR));
    }
    AddNamed(s, kString, MAKEINTRESOURCE(id), std::move(b));
  }
}

void AddIcons(Section& s, const RESOURCE_SCRIPT& script) {
  // Image ids run on across the groups, because all icon images of a module share one id space.
  WORD next_id = 1;
  for (UINT g = 0; g < script.IconGroupCount; ++g) {
    const RESOURCE_ICON_GROUP& group = script.IconGroups[g];
    // The images are all built before any is added, so a rejected group leaves no images behind
    // and uses up no ids.
    std::vector<std::vector<BYTE>> images(group.ImageCount);
    bool ok = group.Images != nullptr;
    for (WORD i = 0; ok && i < group.ImageCount; ++i) ok = BuildIcon(group.Images[i], &images[i]);
    if (!ok) continue;  // a group drawn wrongly is left out whole
    std::vector<BYTE> dir;
    PutWord(dir, 0);
    PutWord(dir, 1);
    PutWord(dir, group.ImageCount);
    for (WORD i = 0; i < group.ImageCount; ++i) {
      const RESOURCE_ICON_IMAGE& im = group.Images[i];
      // The count field is one byte and cannot hold 256, so 8-bit images have 0 there; 4-bit ones
      // have 16.
      const WORD colours = static_cast<WORD>(im.BitCount >= 8 ? 0 : 1 << im.BitCount);
      // The size has to be read here, before the image's bytes are moved into their resource.
      GRPICONDIRENTRY e{im.Width, im.Height,   static_cast<BYTE>(colours),           0,
                        1,        im.BitCount, static_cast<DWORD>(images[i].size()), next_id};
      PutBytes(dir, &e, sizeof e);
      AddNamed(s, kIcon, MAKEINTRESOURCE(next_id), std::move(images[i]));
      ++next_id;
    }
    AddNamed(s, kGroupIcon, group.Name, std::move(dir));
  }
}

std::shared_ptr<const Section> Build(const RESOURCE_SCRIPT& script) {
  auto s = std::make_shared<Section>();
  for (UINT i = 0; i < script.DialogCount; ++i)
    AddNamed(*s, kDialog, script.Dialogs[i].Name, BuildDialog(script.Dialogs[i]));
  AddStrings(*s, script);
  AddIcons(*s, script);
  return s;
}

// ---- lookup --------------------------------------------------------------------------------
const RESOURCE_SCRIPT* ScriptOf(HMODULE h) {
  // Program instances come first, as they are not handles of the module loader. For other modules
  // the last error is restored after the export lookup, which may fail.
  if (const RESOURCE_SCRIPT* s = ProgramScript(h)) return s;
  const DWORD saved = GetLastError();
  FARPROC p = GetProcAddressW(h, RESOURCE_SCRIPT_EXPORT);
  SetLastError(saved);
  return reinterpret_cast<const RESOURCE_SCRIPT*>(reinterpret_cast<void*>(p));
}

// The module's section, built on first use; NULL (last error set) for a module without one.
std::shared_ptr<const Section> SectionOf(HMODULE h) {
  if (!h) h = CurrentProgramInstance();
  Sections& t = Table();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.map.find(h);
    if (it != t.map.end()) return it->second;
  }
  const RESOURCE_SCRIPT* script = h ? ScriptOf(h) : nullptr;
  if (!script) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  // Built without the lock, so two threads may both build one module's section. try_emplace keeps
  // the first and drops the other, so handles already given out stay valid.
  std::shared_ptr<const Section> built = Build(*script);
  std::lock_guard<std::mutex> lock(t.mu);
  return t.map.try_emplace(h, std::move(built)).first->second;
}

// A type given as a string yields 0, which FindResourceW reports as an unknown type.
WORD TypeId(LPCWSTR type) {
  return IS_INTRESOURCE(type) ? static_cast<WORD>(reinterpret_cast<ULONG_PTR>(type)) : 0;
}

// Ids match only unnamed resources, and names are compared without regard to case. Of several
// matches the first added wins.
const Resource* Lookup(const Section& s, WORD type, LPCWSTR name) {
  std::u16string wanted;
  const bool by_id = IS_INTRESOURCE(name);
  if (!by_id && !ReadCallerString(name, MAX_PATH, &wanted)) return nullptr;
  const WORD id = by_id ? static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)) : 0;
  for (const auto& r : s.resources) {
    if (r->type != type) continue;
    if (by_id ? (r->name.empty() && r->id == id) : (!r->name.empty() && EqualNoCase(r->name, wanted)))
      return r.get();
  }
  return nullptr;
}

// Only addresses are compared, so a handle from elsewhere is refused without being read.
bool Owns(const Section& s, HRSRC h) {
  return std::any_of(s.resources.begin(), s.resources.end(), [&](const std::unique_ptr<Resource>& r) {
    return reinterpret_cast<HRSRC>(r.get()) == h;
  });
}

}  // namespace

// Counts the bytes from p to the end of the resource that contains it: 40 bytes into a resource of
// 100 gives 60. The result is 0 when p lies in none, or just past the end of one.
size_t ResourceBytesFrom(const void* p) {
  const auto* at = static_cast<const BYTE*>(p);
  Sections& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const auto& [module, section] : t.map) {
    for (const auto& r : section->resources) {
      const BYTE* begin = r->bytes.data();
      if (at >= begin && at < begin + r->bytes.size())
        return static_cast<size_t>(begin + r->bytes.size() - at);
    }
  }
  return 0;
}

// Ends the life of the module's handles and data pointers, except while a call still holds the
// section. A later request builds it anew.
void DropResourceSection(HMODULE h) {
  Sections& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.map.erase(h);
}

}  // namespace ui

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  std::shared_ptr<const ui::Section> s = ui::SectionOf(hModule);
  if (!s) return nullptr;
  const WORD type = ui::TypeId(lpType);
  const bool has_type = std::any_of(s->resources.begin(), s->resources.end(),
                                    [&](const std::unique_ptr<ui::Resource>& r) { return r->type == type; });
  // The type is checked before the name, so that a missing type and a missing name give different
  // errors.
  if (!type || !has_type) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  const ui::Resource* r = lpName ? ui::Lookup(*s, type, lpName) : nullptr;
  if (!r) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<ui::Resource*>(r));
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  std::shared_ptr<const ui::Section> s = ui::SectionOf(hModule);
  if (!s || !hResInfo || !ui::Owns(*s, hResInfo)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  // No copy is made: the handle is the address of the section's own bytes, which is why
  // LockResource can return it unchanged.
  return const_cast<BYTE*>(reinterpret_cast<const ui::Resource*>(hResInfo)->bytes.data());
}

LPVOID LockResource(HGLOBAL hResData) {
  return hResData;
}

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  std::shared_ptr<const ui::Section> s = ui::SectionOf(hModule);
  if (!s || !hResInfo || !ui::Owns(*s, hResInfo)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(reinterpret_cast<const ui::Resource*>(hResInfo)->bytes.size());
}

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<const ui::Section> s = ui::SectionOf(hInstance);
  const ui::Resource* block =
      s ? ui::Lookup(*s, ui::kString, MAKEINTRESOURCE(uID / ui::kStringsPerBlock + 1)) : nullptr;
  const WCHAR* text = nullptr;
  size_t length = 0;
  if (block) {
    const BYTE* p = block->bytes.data();
    // Steps through the counted strings up to the wanted slot; for id 37 it reads six lengths, and
    // text and length are left at the sixth.
    for (UINT i = 0; i <= uID % ui::kStringsPerBlock; ++i) {
      WORD n = 0;
      std::memcpy(&n, p, sizeof n);
      text = reinterpret_cast<const WCHAR*>(p + sizeof n);
      length = n;
      p += sizeof n + n * sizeof(WCHAR);
    }
  }
  // A missing string and an empty one are treated alike. This error also replaces the one
  // SectionOf set for a module without resources.
  if (length == 0) {
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // With a size of 0 the buffer receives a pointer to the text inside the block. That text has no
  // terminator, so the caller needs the returned length.
  if (cchBufferMax == 0) {
    *reinterpret_cast<const WCHAR**>(lpBuffer) = text;
    return static_cast<int>(length);
  }
  // One place is kept for the terminator: 10 characters into a buffer of 5 copies 4 and returns 4.
  const size_t n = std::min(length, static_cast<size_t>(cchBufferMax) - 1);
  std::copy_n(text, n, lpBuffer);
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}
