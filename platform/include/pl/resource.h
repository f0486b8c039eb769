// Resources of a module: dialog templates, string tables and icons, found by type and by name
// or id, in the platform's binary formats.
//
// A module's resources are written as a resource script: the tables below, which the module
// exports as
//   extern "C" const RESOURCE_SCRIPT ResourceScript;
// The platform builds the module's resources from it the first time they are asked for: each
// dialog becomes a binary template (pl/ui.h), the strings become string-table blocks of sixteen
// (block id / 16 + 1, each string a WORD length and its characters), each icon group an
// RT_GROUP_ICON directory with one RT_ICON image per entry, numbered from 1 in script order.
#pragma once

#include "pl/types.h"

extern "C" {

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)

#define RT_ICON MAKEINTRESOURCE(3)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)

// Names are compared without regard to case; a name given as MAKEINTRESOURCE(id) finds the
// resource with that id. hModule NULL names the calling process's program. NULL with
// ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// The resource's bytes; they stay valid while the module is loaded.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Copies string uID, cut to cchBufferMax - 1 characters, and a terminator; returns the
// characters copied (0 when there is no such string). With cchBufferMax 0, *lpBuffer receives
// a read-only pointer to the string in the resource (not terminated) and the result is its length.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

#pragma pack(push, 2)
struct GRPICONDIRENTRY {
  BYTE bWidth;
  BYTE bHeight;
  BYTE bColorCount;  // palette entries: 4 or 16 (0 for 256 and more)
  BYTE bReserved;
  WORD wPlanes;
  WORD wBitCount;
  DWORD dwBytesInRes;  // size of the RT_ICON resource
  WORD nId;            // id of the RT_ICON resource
};
struct GRPICONDIR {
  WORD idReserved;
  WORD idType;  // 1 for icons
  WORD idCount;
  GRPICONDIRENTRY idEntries[1];
};
#pragma pack(pop)
static_assert(sizeof(GRPICONDIRENTRY) == 14, "the icon directory's entry");

// An RT_ICON image: the header (biHeight counts the colour rows and the mask rows), the
// palette, the colour bits and the transparency mask (1 = transparent), rows bottom up, each
// row padded to a DWORD.
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "the bitmap header");
struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

// ---- the resource script ---------------------------------------------------------------
// One control of a dialog. The style is taken as written: a visible control says WS_CHILD |
// WS_VISIBLE.
struct RESOURCE_CONTROL {
  LPCWSTR ClassName;  // "BUTTON", "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX" or another
  LPCWSTR Text;       // "" for none
  WORD Id;
  DWORD Style;
  DWORD ExStyle;
  short x, y, cx, cy;  // dialog units
};

struct RESOURCE_DIALOG {
  LPCWSTR Name;  // a name, or MAKEINTRESOURCE(id)
  DWORD Style;
  DWORD ExStyle;
  short x, y, cx, cy;  // dialog units; cx and cy are the client area's size
  LPCWSTR Caption;
  WORD PointSize;    // with DS_SETFONT: the template font
  LPCWSTR FaceName;  // with DS_SETFONT
  const RESOURCE_CONTROL* Controls;
  WORD ControlCount;
};

struct RESOURCE_STRING {
  WORD Id;
  LPCWSTR Text;
};

// An icon image drawn as text: Height rows of Width characters, each the palette index of its
// pixel in hexadecimal ('0'-'9', 'A'-'F'), or '.' for a transparent pixel.
struct RESOURCE_ICON_IMAGE {
  BYTE Width;
  BYTE Height;
  BYTE BitCount;         // 2 (4 colours) or 4 (16 colours)
  const DWORD* Palette;  // 1 << BitCount colours, 0x00RRGGBB
  const char* const* Rows;
};

struct RESOURCE_ICON_GROUP {
  LPCWSTR Name;  // a name, or MAKEINTRESOURCE(id)
  const RESOURCE_ICON_IMAGE* Images;
  WORD ImageCount;
};

struct RESOURCE_SCRIPT {
  const RESOURCE_DIALOG* Dialogs;
  UINT DialogCount;
  const RESOURCE_STRING* Strings;
  UINT StringCount;
  const RESOURCE_ICON_GROUP* IconGroups;
  UINT IconGroupCount;
};

#define RESOURCE_SCRIPT_EXPORT TEXT("ResourceScript")

}  // extern "C"
