// The registry calls: bounded reads, names, handles, deleted keys, enumeration.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reg_helpers.h"

namespace {

using namespace regtest;

// Exercises the registry calls on a tree that is emptied before each test, checking the status
// that each call returns as well as what it writes. Set and Get write and read a value by its
// path, while the tests open handles of their own where the handle is the point. Output buffers
// are often filled with a marker first, so that a write past the end, or during a refused call,
// shows up. Sizes and name lengths are capacities going in and lengths coming out, which is why
// they are set again between calls. ExpectDeleted serves the tests that remove keys under open
// handles, and closes the handle it is given.
class RegistryApi : public lyntest::PlatformTest {
 protected:
  // The tree is cleared after the base class has set up. Tests that compare whole lists of keys,
  // or take the first key of the root, count on finding nothing but what they wrote.
  void SetUp() override {
    PlatformTest::SetUp();
    host::ClearRegistry();
  }
};

TEST_F(RegistryApi, ReadsHonourTheCapacityExactly) {
  const BYTE blob[] = {1, 2, 3, 4, 5, 6, 7};
  // The calls must treat the data as plain bytes whatever the type. The multi-string is a, 0, b,
  // c, 0 and the literal's own terminator: six characters of two bytes, hence 12. The unterminated
  // string is 6 bytes and must not gain a terminator when it is stored or read.
  const struct {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"string", REG_SZ, SzBytes(u"COM3:")},
      {"dword", REG_DWORD, DwordBytes(0x12345678)},
      {"binary", REG_BINARY, Bytes(blob, sizeof blob)},
      {"multi-string", REG_MULTI_SZ, Bytes(u"a\0bc\0", 12)},
      {"string without terminator stays so", REG_SZ, Bytes(u"abc", 6)},
      {"odd type, raw bytes", 0x1234, Bytes(blob, 3)},
  };
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"T", 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto n = static_cast<DWORD>(c.data.size());
    // All rows write the same value, so each one also replaces the type and size left by the row
    // before.
    ASSERT_EQ(RegSetValueExW(k, u"V", 0, c.type, c.data.data(), n), ERROR_SUCCESS);

    DWORD type = 0, cb = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);  // size only
    EXPECT_EQ(cb, n);
    EXPECT_EQ(type, c.type);

    // Eight spare bytes follow the room that the call is told about. For the dword n is 4, the
    // buffer has 12 bytes, and buf[4] must keep its marker.
    std::vector<BYTE> buf(n + 8, 0xCC);
    cb = n;  // exact fit
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, buf.data(), &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, n);
    EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + n), c.data);
    EXPECT_EQ(buf[n], 0xCC) << "written past the value";

    std::vector<BYTE> small(n + 8, 0xCC);
    // For "COM3:" with its terminator n is 12: 11 bytes are offered and 12 are reported back. A
    // caller can therefore allocate cb bytes and try again.
    cb = n - 1;  // one byte short: nothing written, the needed size reported
    type = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, &type, small.data(), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, n);
    EXPECT_EQ(type, c.type);
    // The whole buffer is compared, so even a partial copy that stayed within the capacity would
    // fail.
    EXPECT_EQ(small, std::vector<BYTE>(n + 8, 0xCC));
  }
  DWORD cb = 4;
  BYTE b[4];
  // A data buffer without a size is refused, since its capacity is unknown. The reserved pointer
  // must be null, even if it points to a zero.
  EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"V", &reserved, nullptr, b, &cb), ERROR_INVALID_PARAMETER);
  // With neither data nor size wanted, the call just tells whether the value exists.
  EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);  // exists
  EXPECT_EQ(RegQueryValueExW(k, u"Missing", nullptr, nullptr, b, &cb), ERROR_FILE_NOT_FOUND);
  // An empty value reads as zero bytes.
  ASSERT_EQ(RegSetValueExW(k, u"Empty", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
  cb = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"Empty", nullptr, nullptr, b, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 0u);
  // Null data is accepted with a size of 0, as for the empty value above, but not with a size that
  // promises bytes.
  EXPECT_EQ(RegSetValueExW(k, u"Bad", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  RegCloseKey(k);
}

TEST_F(RegistryApi, NamesAreCaseInsensitiveAndKeepTheirCase) {
  Set(u"Drivers\\MyKey", u"PortName", REG_SZ, SzBytes(u"x"));
  Set(u"DRIVERS\\mykey", u"PORTNAME", REG_SZ, SzBytes(u"second"));  // the same key and value
  Set(u"drivers\\Straße\\Ärger", u"Ölwert", REG_DWORD, DwordBytes(7));

  // Neither spelling used here was ever written, and the data is that of the second write, so both
  // writes went to one value.
  EXPECT_EQ(Get(u"drivers\\MYKEY", u"portname").data, SzBytes(u"second"));
  EXPECT_EQ(Get(u"DRIVERS\\STRASSE", u"x").rc, ERROR_FILE_NOT_FOUND);  // no folding beyond letters
  EXPECT_EQ(Get(u"DRIVERS\\STRAßE\\ärger", u"ÖLWERT").data, DwordBytes(7));

  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers", 0, 0, &k), ERROR_SUCCESS);
  // Drivers was written in three different cases but is one key, and its sub keys keep the
  // spelling of their first write.
  EXPECT_EQ(SubKeys(k), (std::vector<std::u16string>{u"MyKey", u"Straße"}));
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\MyKey", 0, 0, &k), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(k), std::vector<std::u16string>{u"PortName"});
  RegCloseKey(k);
}

TEST_F(RegistryApi, NamesFoldEveryUnicodeSimpleCasePair) {
  // Here same tells whether the two spellings must name one key or value. Folding works one
  // character at a time, so pairs that would need a change of length, such as ß and ss, stay
  // distinct.
  const struct {
    const char16_t* stored;
    const char16_t* asked;
    bool same;
  } cases[] = {
      {u"Ÿ", u"ÿ", true},  // a Latin-1 small letter whose capital lies outside Latin-1
      {u"ŁÓDŹ", u"łódź", true},     {u"ΣΊΣΥΦΟΣ", u"σίσυφος", true},  // final sigma too
      {u"КЛЮЧ", u"ключ", true},     {u"ԲԱՆԱԼԻ", u"բանալի", true},
      {u"ᲐᲑᲒ", u"აბგ", true},  // Georgian Mtavruli and Mkhedruli
      {u"Ꭰ", u"ꭰ", true},          // Cherokee, whose small letters fold to the capitals
      {u"ＡＢＣ", u"ａｂｃ", true}, {u"Ⓐ Ⅻ", u"ⓐ ⅻ", true},
      {u"\u212A", u"k", true},  // KELVIN SIGN
      {u"\u2126", u"Ω", true},  // OHM SIGN and the Greek capital fold to the same small letter
      {u"\u212B", u"å", true},  // ANGSTROM SIGN
      {u"ẞ", u"ß", true},           {u"ſ", u"S", true},
      {u"Ǆ", u"ǅ", true},   // capital and title case
      {u"İ", u"i", false},  // Turkic dotted and dotless i fold only in Turkic text
      {u"ı", u"I", false},          {u"ß", u"ss", false},  // a fold that changes the length
      {u"Ⅻ", u"XII", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host::Narrow(std::u16string(c.stored) + u" / " + c.asked));
    // Each row starts from an empty tree, so the first sub key of the root is the one that this
    // row stored.
    host::ClearRegistry();
    Set(c.stored, c.stored, REG_DWORD, DwordBytes(7));
    const LONG expected = c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    // Key and value are both stored under c.stored, and each lookup varies one of the two names. A
    // failure then tells which comparison is at fault.
    EXPECT_EQ(Get(c.asked, c.stored).rc, expected) << "key";
    EXPECT_EQ(Get(c.stored, c.asked).rc, expected) << "value";
    HKEY k = nullptr;
    DWORD disp = 0;
    // With equal names this opens the stored key, otherwise it makes a second one. For Ÿ and ÿ the
    // existing key is opened; for ß and ss a new key appears beside the first.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.asked, 0, nullptr, 0, 0, nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, static_cast<DWORD>(c.same ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY));
    EXPECT_EQ(RegSetValueExW(k, c.asked, 0, REG_DWORD, DwordBytes(8).data(), 4), ERROR_SUCCESS);
    // In the matching case the write below c.asked reuses the stored value and its spelling.
    // Otherwise the new key holds one value, named as asked.
    EXPECT_EQ(ValueNames(k), std::vector<std::u16string>{c.same ? c.stored : c.asked});
    RegCloseKey(k);
    // Names keep the case they were first written in.
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE).front(), c.stored);
    // The write of 8 reached the stored value if the names match. If they differ it went to the
    // other key, and the 7 is still there.
    EXPECT_EQ(Get(c.stored, c.stored).data, DwordBytes(c.same ? 8 : 7));
  }
}

TEST_F(RegistryApi, DefaultValueIsNullOrEmptyName) {
  Set(u"K", nullptr, REG_SZ, SzBytes(u"default"));
  // Written through null and read through an empty name, then the other way round below. The
  // second write also changes the type from string to dword.
  EXPECT_EQ(Get(u"K", u"").data, SzBytes(u"default"));
  Set(u"K", u"", REG_DWORD, DwordBytes(3));
  EXPECT_EQ(Get(u"K", nullptr).data, DwordBytes(3));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, 0, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, nullptr), ERROR_SUCCESS);
  // The second delete finds nothing, so null and the empty name stand for one value and not for
  // two.
  EXPECT_EQ(RegDeleteValueW(k, u""), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(RegistryApi, OpenCreateAndPathRules) {
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\B", 0, 0, &k), ERROR_FILE_NOT_FOUND);
  // A failed open hands out no handle.
  EXPECT_EQ(k, nullptr);

  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A\\B\\C", 0, nullptr, 0, 0, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(k);
  EXPECT_TRUE(KeyExists(u"A\\B"));  // intermediate keys were created
  // The same path in another case must find the key just made. The first handle is already closed,
  // so k now holds a new one.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"a\\b\\c", 0, nullptr, 0, 0, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  // NULL or empty sub key: the same key, through a handle of its own.
  HKEY again = nullptr, again2 = nullptr;
  ASSERT_EQ(RegOpenKeyExW(k, nullptr, 0, 0, &again), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(k, u"", 0, 0, &again2), ERROR_SUCCESS);
  EXPECT_NE(again, k);
  EXPECT_NE(again, again2);
  // Written through the duplicate handle and read back by path: the handles differ but share one
  // key.
  ASSERT_EQ(RegSetValueExW(again, u"V", 0, REG_DWORD, DwordBytes(9).data(), 4), ERROR_SUCCESS);
  EXPECT_EQ(Get(u"A\\B\\C", u"V").data, DwordBytes(9));
  RegCloseKey(again);
  RegCloseKey(again2);

  // Relative paths below an open key.
  HKEY ab = nullptr, sub = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\B", 0, 0, &ab), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(ab, u"C", 0, 0, &sub), ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(ab);
  RegCloseKey(k);

  // The limits are 255 characters for one part of a key path and 16383 for a value name,
  // terminator not counted. Each pair of strings is the longest accepted and the shortest refused.
  const std::u16string name255(255, u'n'), name256(256, u'n');
  const std::u16string value16383(16383, u'v'), value16384(16384, u'v');
  // The length limit applies to each part and not to the whole path: "A\" plus 255 characters is
  // 257 characters long and is accepted.
  const struct {
    const char* what;
    std::u16string path;
    LONG rc;
  } paths[] = {
      {"255-character name", u"A\\" + name255, ERROR_SUCCESS},
      {"256-character name", u"A\\" + name256, ERROR_INVALID_PARAMETER},
      {"empty component", u"A\\\\B", ERROR_INVALID_PARAMETER},
      {"leading separator", u"\\A", ERROR_INVALID_PARAMETER},
      {"trailing separator", u"A\\", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.what);
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, nullptr, 0, 0, nullptr, &h, nullptr),
              c.rc);
    if (h) RegCloseKey(h);
    // Opening applies the same rules as creating. A malformed path is a bad parameter here too,
    // not a missing key, while the accepted path now exists from the create above.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, 0, &h), c.rc);
    if (h) RegCloseKey(h);
  }
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, 0, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(k, value16383.c_str(), 0, REG_DWORD, DwordBytes(1).data(), 4), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(k, value16384.c_str(), 0, REG_DWORD, DwordBytes(1).data(), 4),
            ERROR_INVALID_PARAMETER);
  DWORD cb = 4;
  BYTE b[4];
  // A name that is too long is refused before any lookup; otherwise the answer would be that the
  // value was not found.
  EXPECT_EQ(RegQueryValueExW(k, value16384.c_str(), nullptr, nullptr, b, &cb), ERROR_INVALID_PARAMETER);
  RegCloseKey(k);
}

TEST_F(RegistryApi, HandlesAreCountedAndUnknownOnesRefused) {
  const long before = host::GetCounters().registry_keys;
  HKEY a = nullptr, b = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"H", 0, nullptr, 0, 0, nullptr, &a, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"H", 0, 0, &b), ERROR_SUCCESS);
  // The counter counts open handles, not keys: two handles to the one key H raise it by 2.
  EXPECT_EQ(host::GetCounters().registry_keys, before + 2);
  EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);
  // The key still exists and b still refers to it, so it is the handle alone that has become
  // invalid.
  EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE);  // twice
  EXPECT_EQ(host::GetCounters().registry_keys, before + 1);
  EXPECT_EQ(RegCloseKey(b), ERROR_SUCCESS);
  EXPECT_EQ(host::GetCounters().registry_keys, before);

  // A closed handle, a forged value, or a pointer-looking value never reaches a node.
  int local = 0;
  // A handle that was valid once, an arbitrary number, the address of a live variable, and null.
  // The address is readable memory, so it must be refused because it is no known handle.
  const HKEY bogus[] = {a, reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234567)),
                        reinterpret_cast<HKEY>(&local), nullptr};
  for (HKEY h : bogus) {
    HKEY out = nullptr;
    DWORD cb = 0;
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    // No key or value X exists, yet the answer is an invalid handle: the handle is checked before
    // the name is looked up.
    EXPECT_EQ(RegOpenKeyExW(h, u"X", 0, 0, &out), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(h, u"X", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExW(h, u"X", 0, REG_DWORD, DwordBytes(1).data(), 4), ERROR_INVALID_HANDLE);
  }
  // Only HKEY_LOCAL_MACHINE has a tree; closing a predefined key is harmless.
  HKEY out = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"X", 0, nullptr, 0, 0, nullptr, &out, nullptr),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"X", 0, 0, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // H is still in the tree after its handles were closed, so the refusal is about the missing
  // place for the result.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"H", 0, 0, nullptr), ERROR_INVALID_PARAMETER);
  // None of the refused calls left a handle behind, and closing the predefined key did not lower
  // the count.
  EXPECT_EQ(host::GetCounters().registry_keys, before);
}

// Every call through a handle to a deleted key answers ERROR_KEY_DELETED; closing still works.
void ExpectDeleted(HKEY h) {
  HKEY out = nullptr;
  DWORD cb = 4, n = 0;
  BYTE b[4];
  WCHAR name[16];
  DWORD cch = 16;
  // The arguments from here on are otherwise well formed, so the deleted key is the one reason to
  // refuse them.
  EXPECT_EQ(RegQueryValueExW(h, u"V", nullptr, nullptr, b, &cb), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(h, u"V", 0, REG_DWORD, b, 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueW(h, u"V"), ERROR_KEY_DELETED);
  // Opening with a null sub key would otherwise give a second handle to the same key. A deleted
  // key must not gain new handles.
  EXPECT_EQ(RegOpenKeyExW(h, nullptr, 0, 0, &out), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExW(h, u"New", 0, nullptr, 0, 0, nullptr, &out, nullptr), ERROR_KEY_DELETED);
  // There is no key Sub, but the deleted parent is reported rather than the missing child.
  EXPECT_EQ(RegDeleteKeyW(h, u"Sub"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(out, nullptr);
  // The handle is used up here, so a caller must not use or close it afterwards.
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(RegistryApi, DeletingAKeyTakesItsSubtreeAndOpenHandlesSeeItDeleted) {
  Set(u"Top\\Mid\\Leaf", u"V", REG_DWORD, DwordBytes(1));
  Set(u"Top\\Other", u"V", REG_DWORD, DwordBytes(2));
  // The handles sit at three depths: the key to be deleted, one below it that goes with it, and
  // the parent that stays valid for now.
  HKEY mid = nullptr, leaf = nullptr, top = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Top\\Mid", 0, 0, &mid), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Top\\Mid\\Leaf", 0, 0, &leaf), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Top", 0, 0, &top), ERROR_SUCCESS);

  // The open handles to Mid and Leaf do not prevent the delete.
  EXPECT_EQ(RegDeleteKeyW(top, u"mid"), ERROR_SUCCESS);  // recursive, case-insensitive
  EXPECT_FALSE(KeyExists(u"Top\\Mid"));
  EXPECT_FALSE(KeyExists(u"Top\\Mid\\Leaf"));
  EXPECT_EQ(Get(u"Top\\Other", u"V").data, DwordBytes(2));
  EXPECT_EQ(RegDeleteKeyW(top, u"Mid"), ERROR_FILE_NOT_FOUND);
  // Null or empty means the key itself when opening, but a delete has to name a sub key. Otherwise
  // this call would remove Top.
  EXPECT_EQ(RegDeleteKeyW(top, u""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyW(top, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Nope\\Mid"), ERROR_FILE_NOT_FOUND);

  // A key of the same name made afresh is a new key; the old handles stay deleted.
  Set(u"Top\\Mid\\Leaf", u"V", REG_DWORD, DwordBytes(3));
  // Checked after the path exists again: a handle that looked its key up by path would find the
  // new Mid and wrongly work.
  ExpectDeleted(mid);
  ExpectDeleted(leaf);

  // Clearing the registry (as the reset does) deletes the keys under every open handle.
  host::ClearRegistry();
  // This handle still worked for the deletes above; it was the clearing that took its key away.
  ExpectDeleted(top);
  EXPECT_FALSE(KeyExists(u"Top"));
}

TEST_F(RegistryApi, ResetDeletesKeysUnderOpenHandles) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"R", 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
  // A full reset must have the same effect on an open handle as ClearRegistry in the test before.
  host::Reset();
  host::SetClockSpeed(lyntest::kTestClockSpeed);
  ExpectDeleted(k);
}

TEST_F(RegistryApi, EnumerationFollowsCreationOrderWithBoundedNames) {
  // The names are in no alphabetical order, with or without regard to case, so a sorted
  // enumeration would fail. The value names below are unsorted for the same reason.
  for (const char16_t* n : {u"Zeta", u"alpha", u"Mid", u"beta"})
    Set(std::u16string(u"E\\") + n, u"V", REG_NONE, {});
  Set(u"E", u"z", REG_DWORD, DwordBytes(1));
  Set(u"E", u"LongerName", REG_SZ, SzBytes(u"0123456789"));
  Set(u"E", u"a", REG_BINARY, {9, 8, 7});
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"E", 0, 0, &k), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(k), (std::vector<std::u16string>{u"Zeta", u"alpha", u"Mid", u"beta"}));
  EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"z", u"LongerName", u"a"}));

  // Rewriting a value keeps its place; deleting one closes the gap.
  Set(u"E", u"Z", REG_DWORD, DwordBytes(2));
  ASSERT_EQ(RegDeleteKeyW(k, u"alpha"), ERROR_SUCCESS);
  // Zeta, alpha, Mid and beta had the indices 0 to 3. With alpha gone, Mid moves to 1 and beta to
  // 2, so code that deletes while it counts upwards would skip a key.
  EXPECT_EQ(SubKeys(k), (std::vector<std::u16string>{u"Zeta", u"Mid", u"beta"}));
  // The write to "Z" changed the data of "z" but neither its spelling nor its place at index 0.
  EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"z", u"LongerName", u"a"}));

  // Names: the capacity counts the terminator; too small writes nothing.
  WCHAR name[8];
  DWORD cch = 4;  // "Zeta" needs 5
  std::fill(std::begin(name), std::end(name), u'#');
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(name[0], u'#');
  cch = 5;
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // The capacity going in was 5, with the terminator; the length coming out is 4, without it.
  EXPECT_EQ(cch, 4u);
  EXPECT_EQ(std::u16string(name), u"Zeta");
  cch = 8;
  // Three sub keys are left, so index 3 is the first past the end.
  EXPECT_EQ(RegEnumKeyExW(k, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // Values: name and data must both fit before anything is written.
  BYTE data[32];
  std::fill(std::begin(data), std::end(data), 0xCC);
  DWORD type = 0, cb = 21;  // "0123456789" needs 22 bytes
  cch = 8;
  std::fill(std::begin(name), std::end(name), u'#');
  // LongerName needs 11 characters with its terminator and the buffer holds 8, so name and data
  // are both too small here.
  EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, &type, data, &cb),
            ERROR_MORE_DATA);  // name too long too
  WCHAR wide[16];
  cch = 16;
  cb = 21;
  // Now the name fits in 16 characters and the data alone is one byte short. The call still fails,
  // leaves the data buffer alone and reports the 22 bytes needed.
  EXPECT_EQ(RegEnumValueW(k, 1, wide, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 22u);
  EXPECT_EQ(data[0], 0xCC);
  // Only the name's capacity is set again. cb already holds the 22 reported by the failed call,
  // which is exactly enough.
  cch = 16;
  EXPECT_EQ(RegEnumValueW(k, 1, wide, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"LongerName");
  EXPECT_EQ(cch, 10u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(Bytes(data, cb), SzBytes(u"0123456789"));
  cch = 16;
  // The values have the indices 0 to 2, so 3 ends the enumeration.
  EXPECT_EQ(RegEnumValueW(k, 3, wide, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0, cls = 9;
  WCHAR cls_buf[4] = {u'x'};
  ASSERT_EQ(RegQueryInfoKeyW(k, cls_buf, &cls, nullptr, &subkeys, &max_sub, nullptr, &values, &max_name,
                             &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  // The longest of Zeta, Mid and beta. The name and data maxima below both come from LongerName:
  // 10 characters, and 11 characters of two bytes with the terminator. A caller must add one to a
  // name length for its buffer.
  EXPECT_EQ(max_sub, 4u);  // characters, without the terminator
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_name, 10u);
  EXPECT_EQ(max_data, 22u);  // bytes
  EXPECT_EQ(cls, 0u);
  EXPECT_EQ(cls_buf[0], 0);
  RegCloseKey(k);
}

TEST_F(RegistryApi, SetValueFromUnreadableMemoryFailsAndChangesNothing) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A page mapped without access has a valid address, but any read of it faults. The call has to
  // turn that into an error instead of crashing the process.
  void* p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // An earlier value gives the failed write something to damage. It differs in type and size from
  // the refused one.
  Set(u"U", u"V", REG_DWORD, DwordBytes(5));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"U", 0, 0, &k), ERROR_SUCCESS);
  // The 16 bytes lie within the one page, so the read fails at its first byte.
  EXPECT_EQ(RegSetValueExW(k, u"V", 0, REG_BINARY, static_cast<const BYTE*>(p), 16), ERROR_NOACCESS);
  RegCloseKey(k);
  munmap(p, page);
  const Read r = Get(u"U", u"V");
  // Type and data are both checked, because storing the new type before the data had been copied
  // would leave a mixed value.
  EXPECT_EQ(r.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(r.data, DwordBytes(5));
}

}  // namespace
