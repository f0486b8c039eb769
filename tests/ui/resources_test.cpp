// Resources: finding and loading them, the binary dialog template, string tables and their
// capacity rule, icon groups.
#include <cstring>

#include "ui_fixture.h"

namespace uitest {
namespace {

using ResourcesTest = UiTest;

// Reads the WORDs and DWORDs of a resource in order.
class Words {
 public:
  // Borrows the bytes: the resource must stay loaded while the reader is in use.
  Words(const void* data, size_t size) : p_(static_cast<const BYTE*>(data)), size_(size) {}
  WORD Word() {
    WORD w = 0;
    // A read past the end fails the test and yields 0 instead of touching memory outside the
    // resource. That 0 also ends the loop in String(), so a missing terminator cannot make it run
    // on.
    EXPECT_LE(at_ + 2, size_);
    if (at_ + 2 <= size_) std::memcpy(&w, p_ + at_, 2);
    at_ += 2;
    return w;
  }
  DWORD Dword() {
    // The low word comes first. It is read in a statement of its own because the operands of |
    // have no fixed order of evaluation, and two Word() calls in one expression could swap the
    // halves.
    const DWORD lo = Word();
    return lo | (static_cast<DWORD>(Word()) << 16);
  }
  // Consumes the terminating zero word but does not return it, so an empty string still moves the
  // position by two bytes.
  std::u16string String() {
    std::u16string s;
    while (WORD w = Word()) s.push_back(static_cast<char16_t>(w));
    return s;
  }
  // Rounds the offset from the start of the resource up to a multiple of 4: 54 becomes 56, and 56
  // stays.
  void Align() { at_ = (at_ + 3) & ~size_t{3}; }
  size_t at() const { return at_; }

 private:
  const BYTE* p_;
  size_t size_;
  size_t at_ = 0;
};

TEST_F(ResourcesTest, FoundByNameInAnyCaseAndById) {
  struct Case {
    LPCWSTR name;
    LPCWSTR type;
    DWORD error;  // 0: found
  };
  const Case cases[] = {
      {u"Counter", RT_DIALOG, 0},
      {u"COUNTER", RT_DIALOG, 0},
      {u"counter", RT_DIALOG, 0},
      {MAKEINTRESOURCE(kNumberedDialog), RT_DIALOG, 0},
      {MAKEINTRESOURCE(kIconGroup), RT_GROUP_ICON, 0},
      {u"Counters", RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCE(201), RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
      {u"Counter", RT_GROUP_ICON, ERROR_RESOURCE_NAME_NOT_FOUND},
      {u"Counter", MAKEINTRESOURCE(2), ERROR_RESOURCE_TYPE_NOT_FOUND},  // no bitmaps
  };
  for (const Case& c : cases) {
    // An id is a small integer carried in a pointer. Narrow would read it as an address, so ids
    // are printed as numbers.
    SCOPED_TRACE(IS_INTRESOURCE(c.name) ? std::to_string(reinterpret_cast<ULONG_PTR>(c.name))
                                        : host::Narrow(c.name));
    // Cleared so that an error left by the previous case cannot pass for this one's.
    SetLastError(0);
    HRSRC found = FindResourceW(module_, c.name, c.type);
    if (c.error) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_NE(found, nullptr);
      HGLOBAL data = LoadResource(module_, found);
      EXPECT_NE(data, nullptr);
      EXPECT_EQ(LockResource(data), data);
      EXPECT_GT(SizeofResource(module_, found), sizeof(DLGTEMPLATE) - 12);
    }
  }
}

TEST_F(ResourcesTest, AModuleWithoutResourcesAndAForeignHandleAreRefused) {
  HMODULE other = LoadLibraryW(u"libdevmgr_stream_fixture.so");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(FindResourceW(other, u"Counter", RT_DIALOG), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  // The handle is valid, but only together with the module it was found in; asking another module
  // for its data or size gives null and 0.
  HRSRC mine = FindResourceW(module_, u"Counter", RT_DIALOG);
  EXPECT_EQ(LoadResource(other, mine), nullptr);
  EXPECT_EQ(SizeofResource(other, mine), 0u);
  FreeLibrary(other);
}

TEST_F(ResourcesTest, ADialogTemplateHasThePlatformsBinaryLayout) {
  HRSRC found = FindResourceW(module_, u"Counter", RT_DIALOG);
  ASSERT_NE(found, nullptr);
  Words w(LockResource(LoadResource(module_, found)), SizeofResource(module_, found));
  // DS_SETFONT is what puts a point size and a typeface name after the title; without that bit the
  // words read as 8 and "System" below would not be there.
  EXPECT_EQ(w.Dword(), WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT);
  EXPECT_EQ(w.Dword(), 0u);  // extended style
  EXPECT_EQ(w.Word(), 4u);   // controls
  EXPECT_EQ(w.Word(), 0u);   // x, y, cx, cy
  EXPECT_EQ(w.Word(), 0u);
  EXPECT_EQ(w.Word(), 140u);
  EXPECT_EQ(w.Word(), 40u);
  EXPECT_EQ(w.Word(), 0u);  // no menu
  EXPECT_EQ(w.Word(), 0u);  // the dialog class
  EXPECT_EQ(host::Narrow(w.String()), "Counter");
  EXPECT_EQ(w.Word(), 8u);
  EXPECT_EQ(host::Narrow(w.String()), "System");
  struct Item {
    DWORD style;
    int id;
    WORD atom;
    const char* text;
  };
  const Item items[] = {
      {WS_CHILD | WS_VISIBLE | SS_LEFT, kCountText, 0x0082, "clicks: 0"},
      {WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, kCountButton, 0x0080, "Count"},
      {WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK, 0x0080, "OK"},
      {WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, IDCANCEL, 0x0080, "Cancel"},
  };
  for (const Item& item : items) {
    SCOPED_TRACE(item.text);
    // Each item starts on a DWORD boundary. The header takes 18 bytes, menu and class 4, the title
    // 16, the point size 2 and the typeface 14, 54 in all, so the first item starts at 56.
    w.Align();
    EXPECT_EQ(w.at() % 4, 0u);
    EXPECT_EQ(w.Dword(), item.style);
    EXPECT_EQ(w.Dword(), 0u);
    for (int i = 0; i < 4; ++i) w.Word();  // position and size
    EXPECT_EQ(w.Word(), item.id);
    // 0xFFFF says that a class atom follows in place of a class name: 0x0080 is a button, 0x0082 a
    // static control.
    EXPECT_EQ(w.Word(), 0xFFFFu);
    EXPECT_EQ(w.Word(), item.atom);
    EXPECT_EQ(host::Narrow(w.String()), item.text);
    EXPECT_EQ(w.Word(), 0u);  // no creation data
  }
  // Nothing is left over, and no padding after the last item is counted: "Cancel" starts at 168
  // and takes 38 bytes, which ends the template at 206, not at a multiple of 4.
  EXPECT_EQ(w.at(), SizeofResource(module_, found));
}

TEST_F(ResourcesTest, LoadStringCopiesWithinTheCapacity) {
  struct Case {
    UINT id;
    int capacity;
    int result;
    const char* text;
  };
  // Strings are stored in blocks of sixteen, numbered id / 16 + 1. So 15 is the last entry of
  // block 1 and 16 the first of block 2, 300 lies in block 19, 2 is an empty entry of block 1, and
  // 999 would need block 63.
  const Case cases[] = {
      {1, 100, 3, "one"},
      {1, 4, 3, "one"},         // the text and its terminator just fit
      {1, 3, 2, "on"},          // cut to capacity - 1
      {1, 1, 0, ""},            // room for the terminator only
      {15, 100, 7, "fifteen"},  // the first of two strings with one id stays
      {16, 100, 7, "sixteen"},  // the next block of sixteen
      {300, 100, 13, "three hundred"},
      {2, 100, 0, ""},    // no such string in a block that exists
      {999, 100, 0, ""},  // nor a block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("string " + std::to_string(c.id) + " capacity " + std::to_string(c.capacity));
    // One element more than the largest capacity used, so that buffer[c.capacity] exists in each
    // case. The fill makes a write there visible.
    WCHAR buffer[101];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(LoadStringW(module_, c.id, buffer, c.capacity), c.result);
    EXPECT_EQ(host::Narrow(buffer), c.text);
    EXPECT_EQ(buffer[c.capacity], u'#') << "written past the capacity";
  }
}

TEST_F(ResourcesTest, LoadStringWithNoCapacityGivesAPointerToTheResource) {
  const WCHAR* text = nullptr;
  // With capacity 0 the buffer argument is taken as the address of a pointer, which is set to the
  // text inside the resource. That text is counted, not terminated, so the string below is built
  // from the returned length.
  EXPECT_EQ(LoadStringW(module_, 300, reinterpret_cast<LPWSTR>(&text), 0), 13);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(host::Narrow(std::u16string(text, 13)), "three hundred");
  EXPECT_EQ(LoadStringW(module_, 300, nullptr, 10), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ResourcesTest, AnIconGroupListsItsImagesAsIconResources) {
  HRSRC group = FindResourceW(module_, MAKEINTRESOURCE(kIconGroup), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const GRPICONDIR*>(LockResource(LoadResource(module_, group)));
  // Type 1 marks an icon directory; a cursor's has 2.
  ASSERT_EQ(dir->idType, 1u);
  ASSERT_EQ(dir->idCount, 2u);
  struct Expected {
    BYTE size, colours;
    WORD bits;
  };
  // Size in pixels, colours, bits per pixel: 16 colours need 4 bits, 4 colours need 2.
  const Expected expected[] = {{32, 16, 4}, {16, 4, 2}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Copied out: the directory is packed to WORDs, its DWORDs are not aligned.
    GRPICONDIRENTRY e;
    std::memcpy(&e, &dir->idEntries[i], sizeof e);
    EXPECT_EQ(e.bWidth, expected[i].size);
    EXPECT_EQ(e.bHeight, expected[i].size);
    EXPECT_EQ(e.bColorCount, expected[i].colours);
    // Copied to a local first: the entry is packed, and EXPECT_EQ takes its arguments by
    // reference, which cannot bind to a packed member. The same goes for dwBytesInRes below.
    const WORD bit_count = e.wBitCount;
    EXPECT_EQ(bit_count, expected[i].bits);
    // nId ties the two resource types together: the group holds only the directory, and each image
    // is an RT_ICON resource of its own under that id.
    HRSRC image = FindResourceW(module_, MAKEINTRESOURCE(e.nId), RT_ICON);
    ASSERT_NE(image, nullptr);
    const DWORD bytes_in_res = e.dwBytesInRes;
    EXPECT_EQ(SizeofResource(module_, image), bytes_in_res);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module_, image)));
    BITMAPINFOHEADER h;
    std::memcpy(&h, bytes, sizeof h);
    EXPECT_EQ(h.biWidth, expected[i].size);
    EXPECT_EQ(h.biHeight, 2 * expected[i].size) << "colour rows and mask rows";
    EXPECT_EQ(h.biBitCount, expected[i].bits);
    // One four-byte entry for each colour: 4 << 4 is 64 bytes for 16 colours, 4 << 2 is 16 bytes
    // for 4.
    const size_t palette = sizeof(RGBQUAD) << expected[i].bits;
    // Rows are padded to 32 bits: 32 pixels of 4 bits take 16 bytes, 16 pixels of 2 bits take 4. A
    // mask row has one bit a pixel, so 4 bytes hold either width.
    const size_t xor_row = ((expected[i].size * expected[i].bits + 31) / 32) * 4;
    const size_t and_row = 4;
    // 40 + 64 + (16 + 4) * 32 = 744 bytes for the large image, 40 + 16 + (4 + 4) * 16 = 184 for
    // the small one.
    EXPECT_EQ(bytes_in_res, sizeof h + palette + (xor_row + and_row) * expected[i].size);
    // The top row is the last of the bottom-up rows; its transparent pixels are set in the mask.
    const BYTE* mask_top =
        bytes + sizeof h + palette + xor_row * expected[i].size + and_row * (expected[i].size - 1);
    const BYTE* colour_top = bytes + sizeof h + palette + xor_row * (expected[i].size - 1);
    if (i == 0) {
      // "F.............................FF"
      EXPECT_EQ(colour_top[0] >> 4, 0xF);
      // The leftmost pixel is the highest bit. 0x7F leaves only the first pixel of the row opaque,
      // and 0xFC in the fourth byte leaves the last two opaque, as drawn.
      EXPECT_EQ(mask_top[0], 0x7F);
      EXPECT_EQ(mask_top[3], 0xFC);
    } else {
      // "0123012301230123", then a transparent row
      EXPECT_EQ(colour_top[0], 0x1B);  // pixels 0 1 2 3 at two bits each
      EXPECT_EQ(mask_top[0], 0x00);
      // Rows are stored bottom-up, so the second row of the drawing lies just before the top one
      // in memory.
      EXPECT_EQ((mask_top - and_row)[0], 0xFF);
    }
  }
}

TEST_F(ResourcesTest, AnIconGroupDrawnWronglyIsLeftOut) {
  // The lower-case name is no reason for the miss, since names match in any case. The group's
  // absence is reported like that of a name that was never there.
  EXPECT_EQ(FindResourceW(module_, u"broken", RT_GROUP_ICON), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

}  // namespace
}  // namespace uitest
