// The registry value-table routine: read mode, write mode with and without overwrite, sizes,
// partial results, and caller memory that faults.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform.h"
#include "registry.h"
#include "setkeyvalues.h"

namespace {

using lyntest::Bytes;
using lyntest::DwordBytes;
using Stored = lyntest::RegValue;
using lyntest::KeyExists;

Stored Get(const std::u16string& path, LPCWSTR name) {
  return lyntest::ReadValue(path, name);
}

void Put(const std::u16string& path, LPCWSTR name, DWORD v) {
  lyntest::WriteDword(path, name, v);
}

class SetKeyValuesTest : public lyntest::PlatformTest {};

TEST_F(SetKeyValuesTest, AbsentPathOrTableFails) {
  DWORD v = 1;
  KeyValue table[] = {{u"Interface", REG_DWORD, 4, &v}, {nullptr, 0, 0, nullptr}};
  // Both modes have to reject a null path and a null table.
  for (BOOL write : {FALSE, TRUE}) {
    EXPECT_FALSE(SetKeyValues(nullptr, table, write, TRUE));
    EXPECT_FALSE(SetKeyValues(u"Skv\\Absent", nullptr, write, TRUE));
  }
  // The null table was also passed in write mode, and even then the key must not have been created
  // before the call failed.
  EXPECT_FALSE(KeyExists(u"Skv\\Absent"));
}

// Without overwrite the existence of the key decides, not that of each value: the call reports
// TRUE, yet Interface stays 1 and Added, which the key did not have, is not written either.
TEST_F(SetKeyValuesTest, WriteWithoutOverwriteLeavesAnExistingKeyUntouched) {
  Put(u"Skv\\Existing", u"Interface", 1);
  DWORD v = 3;
  KeyValue table[] = {
      {u"Interface", REG_DWORD, 0, &v}, {u"Added", REG_DWORD, 0, &v}, {nullptr, 0, 0, nullptr}};
  EXPECT_TRUE(SetKeyValues(u"Skv\\Existing", table, TRUE, FALSE));
  EXPECT_EQ(Get(u"Skv\\Existing", u"Interface").data, DwordBytes(1));
  EXPECT_EQ(Get(u"Skv\\Existing", u"Added").rc, ERROR_FILE_NOT_FOUND);

  // Any overwrite value other than FALSE overwrites.
  for (BOOL overwrite : {TRUE, 2}) {
    // Gives 3 on the first pass and 4 on the second, so the second cannot succeed on what the
    // first one left behind.
    v = 2 + overwrite;
    EXPECT_TRUE(SetKeyValues(u"Skv\\Existing", table, TRUE, overwrite));
    EXPECT_EQ(Get(u"Skv\\Existing", u"Interface").data, DwordBytes(v));
    EXPECT_EQ(Get(u"Skv\\Existing", u"Added").data, DwordBytes(v));
  }
}

TEST_F(SetKeyValuesTest, WriteCreatesTheKeyWithSizesFromTheData) {
  DWORD pid = 0x0760;
  const WCHAR name[] = u"COM3:";
  // The literal's own implicit terminator serves as the closing empty string, which makes six
  // characters or 12 bytes.
  const WCHAR multi[] = u"a\0bc\0";  // a one- and a two-character string, then the empty one
  const WCHAR empty_list[] = u"";
  // The size fields are not used on writing: garbage there changes nothing.
  KeyValue table[] = {{u"Name", REG_SZ, 1, const_cast<WCHAR*>(name)},
                      {u"USBPID", REG_DWORD, 99, &pid},
                      {u"List", REG_MULTI_SZ, 0, const_cast<WCHAR*>(multi)},
                      {u"None", REG_MULTI_SZ, 7, const_cast<WCHAR*>(empty_list)},
                      {nullptr, 0, 0, nullptr}};
  // Needed for the next call to mean anything: it passes no overwrite, so a key that already
  // existed would be left alone.
  ASSERT_FALSE(KeyExists(u"Skv\\New\\Deep"));
  EXPECT_TRUE(SetKeyValues(u"Skv\\New\\Deep", table, TRUE, FALSE));
  // Sizes include the terminators: "COM3:" is five characters plus one, 12 bytes, and the empty
  // list is a lone terminator of 2 bytes.
  const struct {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } expected[] = {
      {u"Name", REG_SZ, Bytes(name, 12)},
      {u"USBPID", REG_DWORD, DwordBytes(0x0760)},
      {u"List", REG_MULTI_SZ, Bytes(multi, 12)},
      {u"None", REG_MULTI_SZ, Bytes(empty_list, 2)},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(host::Narrow(e.name));
    const Stored s = Get(u"Skv\\New\\Deep", e.name);
    ASSERT_EQ(s.rc, ERROR_SUCCESS);
    EXPECT_EQ(s.type, e.type);
    EXPECT_EQ(s.data, e.data);
  }
}

// A failing entry does not undo the ones before it. First and Second stay stored, the REG_BINARY
// entry makes the call return FALSE, and After is never reached although its own type is accepted.
TEST_F(SetKeyValuesTest, AnotherTypeEndsTheWriteAfterTheEntriesBeforeIt) {
  DWORD a = 1, b = 2;
  BYTE blob[4] = {1, 2, 3, 4};
  KeyValue table[] = {{u"First", REG_DWORD, 4, &a},
                      {u"Second", REG_SZ, 0, const_cast<char16_t*>(u"x")},
                      {u"Blob", REG_BINARY, 4, blob},
                      {u"After", REG_DWORD, 4, &b},
                      {nullptr, 0, 0, nullptr}};
  EXPECT_FALSE(SetKeyValues(u"Skv\\Binary", table, TRUE, TRUE));
  EXPECT_EQ(Get(u"Skv\\Binary", u"First").data, DwordBytes(1));
  EXPECT_EQ(Get(u"Skv\\Binary", u"Second").data, Bytes(u"x", 4));
  EXPECT_EQ(Get(u"Skv\\Binary", u"Blob").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(u"Skv\\Binary", u"After").rc, ERROR_FILE_NOT_FOUND);
  // The fixture checks that the key handle was closed on the way out.
}

// Reading stops at the first missing value in the same way, with the earlier entries already
// filled in.
TEST_F(SetKeyValuesTest, ReadFillsEntriesUpToTheFirstFailure) {
  Put(u"Skv\\Read", u"ClientInfo", 0x1234);
  Put(u"Skv\\Read", u"Third", 3);
  // The two markers differ from anything stored under the key. Third does exist with the value 3,
  // so finding 0xBBBB afterwards shows that its entry was not reached.
  DWORD first = 0, second = 0xAAAA, third = 0xBBBB;
  KeyValue table[] = {{u"ClientInfo", 0, 4, &first},
                      {u"Missing", 0, 4, &second},
                      {u"Third", 0, 4, &third},
                      {nullptr, 0, 0, nullptr}};
  EXPECT_FALSE(SetKeyValues(u"Skv\\Read", table, FALSE, FALSE));
  EXPECT_EQ(first, 0x1234u);
  // The entry went in with type 0, so this type was filled in from the registry.
  EXPECT_EQ(table[0].Type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(table[0].Size, 4u);
  EXPECT_EQ(second, 0xAAAAu);
  EXPECT_EQ(third, 0xBBBBu);

  // A capacity too small fails and leaves the buffer as it was.
  WCHAR name[3] = {u'#', u'#', u'#'};
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Skv\\Read", 0, 0, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"COM11:"), 14),
            ERROR_SUCCESS);
  RegCloseKey(k);
  KeyValue small[] = {{u"Name", REG_SZ, sizeof name, name}, {nullptr, 0, 0, nullptr}};
  EXPECT_FALSE(SetKeyValues(u"Skv\\Read", small, FALSE, FALSE));
  // Built with an explicit length because the untouched buffer has no terminator.
  EXPECT_EQ(std::u16string(name, 3), u"###");

  // The whole table read: sizes and types come back.
  WCHAR big[16] = {};
  KeyValue both[] = {{u"ClientInfo", 0, 4, &first}, {u"Name", 0, sizeof big, big}, {nullptr, 0, 0, nullptr}};
  EXPECT_TRUE(SetKeyValues(u"Skv\\Read", both, FALSE, FALSE));
  EXPECT_EQ(std::u16string(big), u"COM11:");
  // The size goes in as the capacity, 32 bytes here, and comes back as the 14 bytes stored.
  EXPECT_EQ(both[1].Size, 14u);
  EXPECT_EQ(both[1].Type, static_cast<DWORD>(REG_SZ));

  EXPECT_FALSE(SetKeyValues(u"Skv\\NoSuchKey", both, FALSE, FALSE));
}

// Write mode needs exactly 1; other nonzero values, tried here with 2 and -1, read. This differs
// from the overwrite argument, where 2 counts as TRUE.
TEST_F(SetKeyValuesTest, OnlyTheValueOneSelectsWriteMode) {
  DWORD v = 5;
  KeyValue table[] = {{u"Interface", REG_DWORD, 4, &v}, {nullptr, 0, 0, nullptr}};
  // Read mode on a missing key: FALSE, and nothing is created.
  EXPECT_FALSE(SetKeyValues(u"Skv\\Mode", table, 2, TRUE));
  EXPECT_FALSE(KeyExists(u"Skv\\Mode"));
  // Read mode on an existing key reads into the table instead of writing it.
  Put(u"Skv\\Mode", u"Interface", 1);
  EXPECT_TRUE(SetKeyValues(u"Skv\\Mode", table, 2, TRUE));
  EXPECT_EQ(v, 1u);
  // Had the call written, the key would now hold the 5 that v started with.
  EXPECT_EQ(Get(u"Skv\\Mode", u"Interface").data, DwordBytes(1));
  // Moves v away from the stored 1, so that its return to 1 proves that -1 read the key too.
  v = 7;
  EXPECT_TRUE(SetKeyValues(u"Skv\\Mode", table, -1, TRUE));
  EXPECT_EQ(v, 1u);
}

// Two pages: the first readable, the second unmapped.
class SetKeyValuesFaults : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Both pages are mapped in one call so that they are adjacent; dropping the second one leaves
    // a hole directly behind the first.
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<BYTE*>(p);
    // Two fill bytes make the character 0x7878, never zero, so a string scan that starts in the
    // page runs on into the hole.
    std::memset(base_, 'x', page_);  // no terminator anywhere
    ASSERT_EQ(munmap(base_ + page_, page_), 0);
  }
  void TearDown() override {
    // Only the first page is left to release, as SetUp has already unmapped the second.
    munmap(base_, page_);
    PlatformTest::TearDown();
  }
  // Places bytes so that they end exactly at the end of the readable page.
  void* AtPageEnd(const void* bytes, size_t n) {
    // The byte after the last one placed is the first unmapped one, so reading even one byte too
    // many faults. n must not exceed page_.
    BYTE* at = base_ + page_ - n;
    std::memcpy(at, bytes, n);
    return at;
  }
  void* Unmapped() const { return base_ + page_; }

  size_t page_ = 0;
  BYTE* base_ = nullptr;
};

TEST_F(SetKeyValuesFaults, CallerDataThatFaultsEndsTheWriteWithoutACrash) {
  DWORD one = 1, two = 2;
  // The strings and numbers fail at different points. The REG_SZ case has 8 readable bytes but no
  // terminator, and the split DWORD has 2 bytes on each side of the boundary. In u"ab\0cd" the
  // implicit terminator only ends "cd", so the closing empty string would have to come from the
  // unmapped page.
  const struct {
    const char* what;
    const char16_t* name;  // null: the name sits on the unmapped page
    DWORD type;
    void* data;          // null with `placed`: the placed bytes
    const void* placed;  // put at the end of the readable page first
    size_t placed_size;
  } cases[] = {
      {"string running into the unmapped page", u"V", REG_SZ, base_ + page_ - 8, nullptr, 0},
      {"string on the unmapped page", u"V", REG_SZ, Unmapped(), nullptr, 0},
      {"dword on the unmapped page", u"V", REG_DWORD, Unmapped(), nullptr, 0},
      {"dword across the page end", u"V", REG_DWORD, base_ + page_ - 2, nullptr, 0},
      {"list without its closing empty string", u"V", REG_MULTI_SZ, nullptr, u"ab\0cd", 12},
      {"name on the unmapped page", nullptr, REG_DWORD, &two, nullptr, 0},
      {"data pointer NULL", u"V", REG_SZ, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one key, so values left by an earlier case would distort the checks below.
    host::ClearRegistry();
    // Wipes what AtPageEnd placed for an earlier case; a zero left near the page end could
    // terminate a string that is meant to run off it.
    std::memset(base_, 'x', page_);
    void* data = c.placed ? AtPageEnd(c.placed, c.placed_size) : c.data;
    const LPCWSTR name = c.name ? c.name : static_cast<LPCWSTR>(Unmapped());
    // The faulting entry sits between two good ones: Before must survive the failure, and After
    // must not be written.
    KeyValue table[] = {{u"Before", REG_DWORD, 4, &one},
                        {name, c.type, 4, data},
                        {u"After", REG_DWORD, 4, &two},
                        {nullptr, 0, 0, nullptr}};
    EXPECT_FALSE(SetKeyValues(u"Skv\\Fault", table, TRUE, TRUE));
    EXPECT_EQ(Get(u"Skv\\Fault", u"Before").data, DwordBytes(1));
    EXPECT_EQ(Get(u"Skv\\Fault", u"V").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Get(u"Skv\\Fault", u"After").rc, ERROR_FILE_NOT_FOUND);
  }
}

// The opposite of the fault cases: the data is complete, and its last byte is the last readable
// one. A scan that read ahead past the terminator would fault and turn a valid write into a
// failure.
TEST_F(SetKeyValuesFaults, DataEndingRightBeforeAnUnmappedPageIsWritten) {
  void* sz = AtPageEnd(u"COM3:", 12);
  KeyValue table[] = {{u"S", REG_SZ, 0, sz}, {nullptr, 0, 0, nullptr}};
  EXPECT_TRUE(SetKeyValues(u"Skv\\Edge", table, TRUE, TRUE));
  EXPECT_EQ(Get(u"Skv\\Edge", u"S").data, Bytes(u"COM3:", 12));

  void* list = AtPageEnd(u"a\0bc\0", 12);
  KeyValue multi[] = {{u"M", REG_MULTI_SZ, 0, list}, {nullptr, 0, 0, nullptr}};
  // Overwrite has to be on, because the first write already created this key and without it the
  // new value would be skipped.
  EXPECT_TRUE(SetKeyValues(u"Skv\\Edge", multi, TRUE, TRUE));
  EXPECT_EQ(Get(u"Skv\\Edge", u"M").data, Bytes(u"a\0bc\0", 12));

  // An odd address: the characters straddle the scan's blocks.
  BYTE* odd = base_ + page_ - 11;
  std::memcpy(odd, u"abcd", 10);
  KeyValue unaligned[] = {{u"O", REG_SZ, 0, odd}, {nullptr, 0, 0, nullptr}};
  EXPECT_TRUE(SetKeyValues(u"Skv\\Edge", unaligned, TRUE, TRUE));
  EXPECT_EQ(Get(u"Skv\\Edge", u"O").data, Bytes(u"abcd", 10));
}

// The table itself is read entry by entry. With no terminating null entry after First, the routine
// must look at the next one to learn whether the table ends, and that read faults. The call
// returns FALSE, but First has been stored by then.
TEST_F(SetKeyValuesFaults, ATableRunningIntoAnUnmappedPageEndsTheWrite) {
  DWORD one = 1;
  // One entry fits the readable page; the table's next entry would lie on the unmapped one.
  auto* table = static_cast<KeyValue*>(static_cast<void*>(base_ + page_ - sizeof(KeyValue)));
  table[0] = {u"First", REG_DWORD, 4, &one};
  EXPECT_FALSE(SetKeyValues(u"Skv\\Table", table, TRUE, TRUE));
  EXPECT_EQ(Get(u"Skv\\Table", u"First").data, DwordBytes(1));
}

}  // namespace
