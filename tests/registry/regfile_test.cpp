// The .reg text format: import, export, round trips, errors, file encodings, platform.reg.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reg_helpers.h"

namespace {

using namespace regtest;

// Drives the host's .reg text import and export against a live registry and compares results byte
// for byte. The RegFile tests start from an emptied registry, put values in through Set, and check
// either the exact exported text or what Get reads back after an import. Round trips export,
// clear, import and export again, so the clearing step between them is what proves that the data
// came from the text. Failure tests take an export beforehand and compare it afterwards to show
// that a refused import left the registry as it was. The last fixture keeps the registry that the
// base fixture loaded and checks its contents.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

// Fixture for tests that need full control over the registry's contents. It also collects the
// paths of files made during a test, so that they are deleted even when an assertion ends the test
// early.
class RegFile : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The base SetUp has to run first: it loads the platform's own registry file, and its keys
    // would otherwise show up in each whole-registry export compared below.
    host::ClearRegistry();
  }
  void TearDown() override {
    // The result of remove is ignored on purpose of cleanup: a path may be listed here although
    // its file is already gone, as in the test of refused exports.
    for (const std::string& f : files_) std::remove(f.c_str());
    PlatformTest::TearDown();
  }
  // Writes bytes to a fresh path and registers it for deletion. The process id keeps test
  // processes running side by side apart; within one test the tag must differ, or the second file
  // overwrites the first.
  std::string TempFile(const std::string& tag, const std::string& bytes) {
    const std::string path =
        ::testing::TempDir() + "regfile_" + std::to_string(getpid()) + "_" + tag + ".reg";
    // Binary mode keeps "\r\n" and byte-order marks as given. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before a caller opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }
  // Tests that create a file by other means, such as mkfifo or an export, must add its path here
  // themselves.
  std::vector<std::string> files_;
};

TEST_F(RegFile, ExportWritesRegeditText) {
  Set(u"Golden", nullptr, REG_SZ, SzBytes(u"def"));
  Set(u"Golden", u"Na\"me", REG_SZ, SzBytes(u"a \"q\" \\ b"));
  Set(u"Golden", u"Num", REG_DWORD, DwordBytes(42));
  // The literal has five written units plus the compiler's own terminator, six units or 12 bytes:
  // "a", "bc" and the empty string that closes the list.
  Set(u"Golden", u"Multi", REG_MULTI_SZ, Bytes(u"a\0bc\0", 12));
  std::vector<BYTE> blob;
  // Thirty bytes are enough to force one line break. The prefix "Blob"=hex: takes 11 columns and
  // 22 bytes at three columns each take 66, so with the '\' the line is 78 wide; a 23rd byte would
  // make it 81. The other eight bytes go to the next line.
  for (BYTE b = 0; b < 30; ++b) blob.push_back(b);
  Set(u"Golden", u"Blob", REG_BINARY, blob);
  Set(u"Golden", u"Exp", REG_EXPAND_SZ, SzBytes(u"%"));
  Set(u"Golden", u"Raw", REG_SZ, Bytes(u"a", 2));     // no terminator: kept as bytes
  Set(u"Golden", u"Line", REG_SZ, SzBytes(u"a\nb"));  // a line break cannot go in quotes
  Set(u"Golden\\Sub", u"Q", REG_BINARY, {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05});
  // Setting Q a second time replaces both type and data, so the eight binary bytes above must not
  // appear in the export. Two bytes do not fit the dword: form, hence hex(4):.
  Set(u"Golden\\Sub", u"Q", REG_DWORD, Bytes("\x01\x02", 2));  // a dword of the wrong size
  HKEY k = nullptr;
  // Set writes a value as well, so a key without values has to be created directly.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Golden\\Empty", 0, nullptr, 0, 0, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);

  // The expected order is the order of creation, not the alphabet: Sub comes before Empty, and the
  // values stand as they were set. Each section, even one without values, is closed by an empty
  // line.
  const std::string expected =
      std::string(kHeader) +
      "[HKEY_LOCAL_MACHINE\\Golden]\n"
      "@=\"def\"\n"
      "\"Na\\\"me\"=\"a \\\"q\\\" \\\\ b\"\n"
      "\"Num\"=dword:0000002a\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
      "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
      "  16,17,18,19,1a,1b,1c,1d\n"
      "\"Exp\"=hex(2):25,00,00,00\n"
      "\"Raw\"=hex(1):61,00\n"
      "\"Line\"=hex(1):61,00,0a,00,62,00,00,00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Golden\\Sub]\n"
      "\"Q\"=hex(4):01,02\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Golden\\Empty]\n"
      "\n";
  EXPECT_EQ(host::ExportRegText(), expected);
  // A sub tree, named in any case, is written with the names as stored.
  EXPECT_EQ(host::ExportRegText(u"GOLDEN\\sub"), std::string(kHeader) +
                                                     "[HKEY_LOCAL_MACHINE\\Golden\\Sub]\n"
                                                     "\"Q\"=hex(4):01,02\n"
                                                     "\n");
  // A missing key yields the bare header and not an empty string; an empty string is how
  // ExportRegText reports a refusal.
  EXPECT_EQ(host::ExportRegText(u"Golden\\Missing"), kHeader);
}

TEST_F(RegFile, LongBinaryWrapsWithinEightyColumns) {
  std::vector<BYTE> blob(1000);
  // As 7 is odd, i * 7 modulo 256 runs through all 256 byte values before it repeats, for example
  // 36 gives 252 and 37 gives 3. A lost or shifted run of bytes therefore shows in the comparison.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i * 7);
  Set(u"W", u"A rather long value name to push the first line", REG_BINARY, blob);
  const std::string text = host::ExportRegText();
  std::istringstream in(text);
  std::string line;
  int continued = 0;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    if (!line.empty() && line.back() == '\\') ++continued;
  }
  // Guards against a text that passes the width check because nothing was wrapped or written. A
  // thousand bytes at about three characters each need roughly 3000 characters, so lines of at
  // most 80 make at least 38 lines, well over the 30 asked for.
  EXPECT_GT(continued, 30);
  host::ClearRegistry();
  std::string error;
  ASSERT_TRUE(host::ImportRegText(text, &error)) << error;
  EXPECT_EQ(Get(u"W", u"A rather long value name to push the first line").data, blob);
}

TEST_F(RegFile, RoundTripKeepsEveryValueByteForByte) {
  // The table mixes types that have their own notation with data that fits none: strings without a
  // terminator, a lone surrogate, and empty data under two different types. A lone surrogate is
  // allowed here because it is in the data; in a name it makes the export fail. The Multi entry is
  // 16 units, counting the literal's own terminator, so 32 bytes.
  const struct {
    std::u16string path;
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
  } values[] = {
      {u"Round", u"", REG_SZ, SzBytes(u"the default")},
      {u"Round", u"Text", REG_SZ, SzBytes(u"Grüße, ☃ and 𝄞")},
      {u"Round", u"Empty", REG_SZ, SzBytes(u"")},
      {u"Round", u"Escapes \\ \"", REG_SZ, SzBytes(u"C:\\path\\\"quoted\"\\")},
      {u"Round", u"Dword", REG_DWORD, DwordBytes(0xFFFFFFFF)},
      {u"Round", u"Multi", REG_MULTI_SZ, Bytes(u"COM3:\0Ünïcode\0\0", 32)},
      {u"Round", u"Binary", REG_BINARY, std::vector<BYTE>{0, 255, 16, 1}},
      {u"Round", u"EmptyBinary", REG_BINARY, {}},
      {u"Round", u"None", REG_NONE, {}},
      {u"Round", u"Qword", 0xB, std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Round", u"Expand", REG_EXPAND_SZ, SzBytes(u"%WINDIR%\\x")},
      {u"Round", u"Unterminated", REG_SZ, Bytes(u"abc", 6)},
      {u"Round", u"Lone surrogate", REG_SZ, Bytes(u"a\xD800", 4)},
      {u"Round\\Ključ ünder", u"Wert", REG_DWORD, DwordBytes(1)},
      {u"Round\\Ključ ünder\\[brackets]", u"a=b", REG_SZ, SzBytes(u"=")},
  };
  for (const auto& v : values) Set(v.path, v.name.c_str(), v.type, v.data);
  const std::string first = host::ExportRegText();

  host::ClearRegistry();
  std::string error;
  ASSERT_TRUE(host::ImportRegText(first, &error)) << error;
  for (const auto& v : values) {
    // The trace names the table row, since the assertions below are the same for each one.
    SCOPED_TRACE(host::Narrow(v.path + u" / " + v.name));
    const Read r = Get(v.path, v.name.c_str());
    ASSERT_EQ(r.rc, ERROR_SUCCESS);
    // EmptyBinary and None both hold zero bytes, so the type is what tells them apart.
    EXPECT_EQ(r.type, v.type);
    EXPECT_EQ(r.data, v.data);
  }
  // Comparing the whole text again also covers what the loop cannot see: the order of keys and
  // values, and that nothing extra was added.
  EXPECT_EQ(host::ExportRegText(), first);
  // Non-ASCII text is written as UTF-8 characters, not escaped.
  EXPECT_NE(first.find("\"Text\"=\"Grüße, ☃ and 𝄞\""), std::string::npos) << first;
  EXPECT_NE(first.find("[HKEY_LOCAL_MACHINE\\Round\\Ključ ünder]"), std::string::npos);
}

TEST_F(RegFile, ImportUnderstandsTheWholeFormat) {
  // One REGEDIT4 text with a form per line: optional spaces around '=', short and upper-case
  // dwords, continued hex data, deletions and a lower-case root. The literal is split before the
  // "d" of the accented string because a \x escape takes every hex digit after it, so "\xF6d"
  // would be read as one number.
  const std::string text =
      "REGEDIT4\r\n"
      "; a comment\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Imp\\Sub]\r\n"
      "@=\"default\"\r\n"
      "\"Str\" = \"x \\\\ \\\"y\\\"\"\r\n"
      "\"Dw\"=dword:1A\r\n"
      "\"DwUpper\"=DWORD:0000ABCD\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "    03,04,\\\r\n"
      "  05\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Exp\"=hex(2):25,00,00,00\r\n"
      "\"None\"=hex(0):\r\n"
      "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"Gone\"=\"soon\"\r\n"
      "\"Gone\"=-\r\n"
      "\"Twice\"=dword:1\r\n"
      "\"TWICE\"=dword:2\r\n"
      "\"\xDCn\xEF\"=\"\xE7\xF6"
      "d\xE9\"\r\n"                          // Windows-1252, as in every REGEDIT4 file
      "\"Back\\\\slash\\\\\"=hex:0a,\\\r\n"  // the '\' after the closing quote goes on
      "  0b\r\n"
      "[HKEY_LOCAL_MACHINE\\Imp\\Doomed\\Child]\r\n"
      "\"x\"=dword:0\r\n"
      "[-HKEY_LOCAL_MACHINE\\Imp\\Doomed]\r\n"
      "[-HKEY_LOCAL_MACHINE\\Imp\\NeverWas]\r\n"
      "[hkey_local_machine\\Imp]\r\n"
      "\"Top\"=\"\"\r\n";
  // A non-empty start value shows that a successful import clears the string, so callers need not
  // empty it first.
  std::string error = "untouched";
  ASSERT_TRUE(host::ImportRegText(text, &error)) << error;
  EXPECT_EQ(error, "");
  // What must be left under Imp\Sub once the whole text has been applied in order. Twice holds 2
  // because names match in any case and the later line wins; Multi is "a", "b" and the closing
  // terminator, five units or 10 bytes.
  const struct {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } expected[] = {
      {u"", REG_SZ, SzBytes(u"default")},     {u"Str", REG_SZ, SzBytes(u"x \\ \"y\"")},
      {u"Dw", REG_DWORD, DwordBytes(0x1A)},   {u"DwUpper", REG_DWORD, DwordBytes(0xABCD)},
      {u"Bin", REG_BINARY, {1, 2, 3, 4, 5}},  {u"Multi", REG_MULTI_SZ, Bytes(u"a\0b\0", 10)},
      {u"Exp", REG_EXPAND_SZ, SzBytes(u"%")}, {u"None", REG_NONE, {}},
      {u"Q", 0xB, {1, 0, 0, 0, 0, 0, 0, 0}},  {u"Twice", REG_DWORD, DwordBytes(2)},
      {u"Ünï", REG_SZ, SzBytes(u"çödé")},     {u"Back\\slash\\", REG_BINARY, {0x0A, 0x0B}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(host::Narrow(e.name));
    const Read r = Get(u"Imp\\Sub", e.name);
    ASSERT_EQ(r.rc, ERROR_SUCCESS);
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.data, e.data);
  }
  // The value was set and then removed by "=-" on the next line, so this depends on the lines
  // taking effect in file order.
  EXPECT_EQ(Get(u"Imp\\Sub", u"Gone").rc, ERROR_FILE_NOT_FOUND);
  // Deleting a key takes its child Doomed\Child with it. The import also succeeded although
  // NeverWas did not exist, so deleting an absent key is no error.
  EXPECT_FALSE(KeyExists(u"Imp\\Doomed"));
  EXPECT_EQ(Get(u"Imp", u"Top").data, SzBytes(u""));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Imp\\Sub", 0, 0, &k), ERROR_SUCCESS);
  // Enumeration shows what reading by name cannot: a value set again keeps its place and its first
  // spelling ("Twice", not "TWICE"), and the deleted "Gone" leaves no entry.
  const std::vector<std::u16string> names = ValueNames(k);
  RegCloseKey(k);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"Str", u"Dw", u"DwUpper", u"Bin", u"Multi", u"Exp",
                                                u"None", u"Q", u"Twice", u"Ünï", u"Back\\slash\\"}));
}

// The bytes of text as a UTF-16LE file with its byte-order mark; units are taken as given, so
// a test can put a lone surrogate in.
std::string Utf16le(std::u16string_view units) {
  std::string out = "\xFF\xFE";
  for (char16_t c : units) {
    // Low byte first: U+D83D becomes 3D D8. Nothing checks for pairs, which lets the error cases
    // write half of one.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The same, big-endian and without the mark.
std::string Utf16be(std::u16string_view units) {
  std::string out;
  for (char16_t c : units) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

// Builds a section line whose path has the given number of one-letter keys below the root. Called
// with 513 it is one level over the limit; the deletion case cuts off the leading '[' to put "[-"
// in its place.
std::string DeepSection(size_t levels) {
  std::string s = "[HKEY_LOCAL_MACHINE";
  for (size_t i = 0; i < levels; ++i) s += "\\k";
  return s + "]\n";
}

TEST_F(RegFile, AnImportErrorNamesItsLineAndChangesNothing) {
  // This key is what the valid part of the texts below deletes, so an import that applied its
  // lines as it went would lose it.
  Set(u"Keep", u"V", REG_DWORD, DwordBytes(1));
  const std::string before = host::ExportRegText();
  // Each text first makes valid changes, so a partial import would show.
  const std::string ok = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\New]\n\"a\"=dword:1\n[-HKEY_LOCAL_MACHINE\\Keep]\n";
  const std::string ok5 =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\New]\n\"a\"=dword:1\n"
      "[-HKEY_LOCAL_MACHINE\\Keep]\n[HKEY_LOCAL_MACHINE\\X]\n";
  // The prefix is plain ASCII, so the UTF-16 form has the same lines and the same expected
  // numbers.
  const std::u16string ok16 = host::Widen(ok5);
  // Built by count, because a "\0" inside a literal would end it when it is joined to a
  // std::string.
  const std::string nul(1, '\0');
  const std::string no_header = "no header (\"REGEDIT4\" or \"Windows Registry Editor Version 5.00\")";
  const std::string cut_short = "hex data ends with ',' (the value is cut short)";
  const std::string open_end = "the file ends inside a continued value (a '\\' ends its last line)";
  const std::string open_string =
      "unterminated quoted string (a '\\' at the end of a line does not continue a string)";
  const std::string unmarked =
      "a NUL character: the text looks like UTF-16 without a byte-order mark (save it with one, or as UTF-8)";
  // Limits are tried one step beyond: 256 characters for a key name, 16384 for a value name, 513
  // levels, nine dword digits. For bad UTF-8 the expected text lists the bytes up to and including
  // the one that breaks the sequence, so E2 82 followed by a line feed reads "e2 82 0a".
  const struct {
    const char* what;
    std::string text;
    int line;
    std::string why;
  } cases[] = {
      // The frame of the file.
      {"empty text", "", 1, no_header},
      {"no header", "[HKEY_LOCAL_MACHINE\\New]\n", 1, no_header},
      {"wrong header", "\n\nREGEDIT5\n", 3, no_header},
      {"REGEDIT4 in UTF-16", Utf16le(u"REGEDIT4\r\n"), 1,
       "a REGEDIT4 file is Windows-1252 text, but this one has a Unicode byte-order mark"},
      {"REGEDIT4 with a UTF-8 mark", "\xEF\xBB\xBFREGEDIT4\n", 1,
       "a REGEDIT4 file is Windows-1252 text, but this one has a Unicode byte-order mark"},
      // Sections.
      {"other root", ok + "[HKEY_CURRENT_USER\\X]\n", 5, "only keys below HKEY_LOCAL_MACHINE are supported"},
      {"root lookalike", ok + "[HKEY_LOCAL_MACHINEX\\X]\n", 5,
       "only keys below HKEY_LOCAL_MACHINE are supported"},
      {"section without ]", ok + "[HKEY_LOCAL_MACHINE\\X\n", 5, "a key section must end with ']'"},
      {"a section does not go on", ok + "[HKEY_LOCAL_MACHINE\\A\\\nB]\n", 5,
       "a key section must end with ']'"},
      {"empty key name", ok + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 5,
       "bad key path (an empty name, or a name over 255 characters)"},
      {"trailing separator", ok + "[HKEY_LOCAL_MACHINE\\A\\]\n", 5,
       "bad key path (an empty name, or a name over 255 characters)"},
      {"key name too long", ok + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 5,
       "bad key path (an empty name, or a name over 255 characters)"},
      {"key path too deep", ok + DeepSection(513), 5, "key path deeper than 512 levels"},
      {"deleting too deep", ok + "[-" + DeepSection(513).substr(1), 5, "key path deeper than 512 levels"},
      {"deleting the root", ok + "[-HKEY_LOCAL_MACHINE]\n", 5, "HKEY_LOCAL_MACHINE itself cannot be deleted"},
      // Values.
      {"value after a deletion", ok + "\"v\"=dword:1\n", 5, "a value outside a key section"},
      {"value before any section", "REGEDIT4\n\"v\"=dword:1\n", 2, "a value outside a key section"},
      {"dword too long", ok5 + "\"v\"=dword:123456789\n", 6, "bad dword (1 to 8 hex digits)"},
      {"dword not hex", ok5 + "\"v\"=dword:12g4\n", 6, "bad dword (1 to 8 hex digits)"},
      {"bad hex byte", ok5 + "\"v\"=hex:01,zz\n", 6, "bad hex byte 'zz'"},
      {"hex byte too wide", ok5 + "\"v\"=hex:123\n", 6, "bad hex byte '123'"},
      {"bad hex type", ok5 + "\"v\"=hex(q):00\n", 6, "bad hex(type): prefix"},
      {"unterminated string", ok5 + "\"v\"=\"abc\n", 6, "unterminated quoted string"},
      {"unknown escape", ok5 + "\"v\"=\"a\\nb\"\n", 6,
       "unknown escape in a quoted string (only \\\\ and \\\" are allowed)"},
      {"text after the string", ok5 + "\"v\"=\"a\" b\n", 6, "unexpected text after the quoted string"},
      {"no =", ok5 + "\"v\" dword:1\n", 6, "expected '=' after the value name"},
      {"unknown data", ok5 + "\"v\"=qword:1\n", 6,
       "bad value data (expected \"text\", dword:, hex:, hex(type): or -)"},
      {"stray line", ok5 + "v=1\n", 6, "not a key section, a value or a comment"},
      {"value name too long", ok5 + "\"" + std::string(16384, 'n') + "\"=dword:1\n", 6,
       "value name over 16383 characters"},
      // Continued lines.
      {"error in a continued line", ok5 + "\"v\"=hex:01,\\\n  02,\\\n  xx\n", 6, "bad hex byte 'xx'"},
      {"line after a continuation", ok5 + "\"v\"=hex:01,\\\n  02\nbad\n", 8,
       "not a key section, a value or a comment"},
      {"ends inside a continuation", ok5 + "\"v\"=hex:01,\\\n", 6, open_end},
      {"ends inside a continuation, no last newline", ok5 + "\"v\"=hex:01,\\", 6, open_end},
      {"ends after a continued line", ok5 + "\"v\"=hex:01,\\\n  02,\\\n", 6, open_end},
      {"ends after a trailing comma", ok5 + "\"v\"=hex:01,02,", 6, cut_short},
      {"trailing comma before the next value", ok5 + "\"v\"=hex(7):61,00,\n\"w\"=dword:1\n", 6, cut_short},
      {"continued into an empty line", ok5 + "\"v\"=hex:01,\\\n\n\"w\"=dword:1\n", 6, cut_short},
      {"'\\' ending a line inside a string", ok5 + "\"v\"=\"abc\\\ndef\"\n", 6, open_string},
      {"'\\' ending a line inside a name", ok5 + "\"na\\\nme\"=dword:1\n", 6, open_string},
      {"escaped '\\' ending a line inside a string", ok5 + "\"v\"=\"abc\\\\\\\ndef\"\n", 6, open_string},
      // Characters the registry's names and strings cannot hold.
      {"NUL in a value name", ok5 + "\"a" + nul + "b\"=dword:1\n", 6, "a NUL character"},
      {"NUL in string data", ok5 + "\"v\"=\"a" + nul + "b\"\n", 6, "a NUL character"},
      {"NUL in a key name", ok5 + "[HKEY_LOCAL_MACHINE\\A" + nul + "B]\n", 6, "a NUL character"},
      {"NUL in a REGEDIT4 file", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"" + nul + "\"\n", 6,
       "a NUL character"},
      {"NUL in a UTF-16 file", Utf16le(ok16 + u"\"v\"=\"a" + std::u16string(1, u'\0') + u"\"\r\n"), 6,
       "a NUL character"},
      {"UTF-8 continuation byte alone", ok5 + "\"v\"=\"a\x80\"\n", 6, "invalid UTF-8 (80)"},
      {"UTF-8 overlong form", ok5 + "\"v\"=\"\xC0\xAF\"\n", 6, "invalid UTF-8 (c0)"},
      {"UTF-8 encoded surrogate", ok5 + "\"v\"=\"\xED\xA0\x80\"\n", 6, "invalid UTF-8 (ed a0)"},
      {"UTF-8 above U+10FFFF", ok5 + "\"v\"=\"\xF4\x90\x80\x80\"\n", 6, "invalid UTF-8 (f4 90)"},
      {"UTF-8 cut by a line break", ok5 + "\"v\"=\"\xE2\x82\n\"\n", 6, "invalid UTF-8 (e2 82 0a)"},
      {"UTF-8 cut by the end", ok5 + "\"v\"=\"\xE2\x82", 6, "invalid UTF-8 (e2 82)"},
      {"Windows-1252 in a version 5 file", ok5 + "\"Gr\xFC\xDF\"=dword:1\n", 6, "invalid UTF-8 (fc)"},
      {"UTF-16 high surrogate alone",
       Utf16le(ok16 + u"\"v\"=\"\xD83D"
                      u"a\"\r\n"),
       6, "an unpaired surrogate (U+D83D)"},
      {"UTF-16 low surrogate alone", Utf16le(ok16 + u"\"\xDE00\"=dword:1\r\n"), 6,
       "an unpaired surrogate (U+DE00)"},
      {"UTF-16 surrogate at the end", Utf16le(ok16 + u"\"v\"=\"\xD83D"), 6, "an unpaired surrogate (U+D83D)"},
      {"odd-sized UTF-16", std::string("\xFF\xFE\x52\x00\x45", 5), 1,
       "the UTF-16 text ends in half a character"},
      {"UTF-16LE without its mark", Utf16le(ok16).substr(2), 1, unmarked},
      {"UTF-16BE without its mark", Utf16be(ok16), 1, unmarked},
      {"REGEDIT4 as UTF-16LE without its mark", Utf16le(host::Widen(ok)).substr(2), 1, unmarked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(host::ImportRegText(c.text, &error));
    EXPECT_EQ(error, "line " + std::to_string(c.line) + ": " + c.why);
    // Compared with == inside EXPECT_TRUE so that a failure prints the short message and not both
    // exports.
    EXPECT_TRUE(host::ExportRegText() == before) << "the registry changed";
    EXPECT_FALSE(host::ImportRegText(c.text));  // without an error string too
  }
}

TEST_F(RegFile, Regedit4FilesAreWindows1252) {
  // The bytes 80 to 9F are where Windows-1252 differs from Latin-1: 80 is the euro sign and 99 the
  // trade mark sign. Copying bytes straight to code units would pass for E9 but fail for these.
  const std::string text =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Ansi\\Caf\xE9]\r\n"
      "\"Pr\xE9is\"=\"\x80 5, \x84quoted\x93, \x99, \x8C\x9C, \x9F\xFF, \x81\"\r\n"
      "\"Utf8\"=\"\xC3\xBC\"\r\n";  // UTF-8 bytes in such a file are two characters each
  std::string error;
  ASSERT_TRUE(host::ImportRegText(text, &error)) << error;
  // Byte 81 has no character in Windows-1252; the test pins that it becomes U+0081 instead of
  // failing the import.
  EXPECT_EQ(Get(u"Ansi\\Café", u"Préis").data, SzBytes(u"€ 5, „quoted“, ™, Œœ, Ÿÿ, \u0081"));
  EXPECT_EQ(Get(u"Ansi\\Café", u"Utf8").data, SzBytes(u"Ã¼"));
}

TEST_F(RegFile, FilesInUtf8Utf8BomAndUtf16le) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Enc]\r\n\"Wert\"=\"äöü €\"\r\n"
      "\"Bin\"=hex:01,\\\r\n  02\r\n";
  // Widen turns the UTF-8 text into UTF-16 units, from which the third file is made, so the three
  // files differ in encoding alone.
  std::u16string wide = host::Widen(text);
  std::string utf16le = "\xFF\xFE";
  for (char16_t c : wide) {
    utf16le.push_back(static_cast<char>(c & 0xFF));
    utf16le.push_back(static_cast<char>(c >> 8));
  }
  const struct {
    const char* what;
    std::string bytes;
  } files[] = {
      {"utf8", text},
      {"utf8bom", "\xEF\xBB\xBF" + text},
      {"utf16le", utf16le},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    // Without this, the values from the previous encoding would still be there and the checks
    // would pass even if this import did nothing.
    host::ClearRegistry();
    std::string error;
    ASSERT_TRUE(host::ImportRegFile(TempFile(f.what, f.bytes), &error)) << error;
    EXPECT_EQ(Get(u"Enc", u"Wert").data, SzBytes(u"äöü €"));
    EXPECT_EQ(Get(u"Enc", u"Bin").data, (std::vector<BYTE>{1, 2}));
  }

  // Export to a file and back.
  const std::string saved = ::testing::TempDir() + "regfile_" + std::to_string(getpid()) + "_saved.reg";
  // Registered before the export, so that the file is removed even if an assertion below fails.
  files_.push_back(saved);
  ASSERT_TRUE(host::ExportRegFile(saved));
  const std::string exported = host::ExportRegText();
  host::ClearRegistry();
  std::string error;
  ASSERT_TRUE(host::ImportRegFile(saved, &error)) << error;
  EXPECT_EQ(host::ExportRegText(), exported);

  EXPECT_FALSE(host::ImportRegFile(::testing::TempDir() + "no/such/file.reg", &error));
  // The message must name the path; the rest of its wording is pinned in the next test.
  EXPECT_NE(error.find("no/such/file.reg"), std::string::npos);
  EXPECT_FALSE(host::ExportRegFile(::testing::TempDir() + "no/such/dir/out.reg"));
}

// Only a regular file of at most 64 MiB is read: a device or a pipe would be read for ever (or
// block), a folder cannot be read at all.
TEST_F(RegFile, OnlyRegularFilesUpToTheCapAreRead) {
  const std::string fifo = ::testing::TempDir() + "regfile_" + std::to_string(getpid()) + "_fifo.reg";
  // No process writes to this pipe, so a plain blocking open for reading would hang the test. The
  // check has to recognise the type without waiting for data.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  // One byte over the cap, without the disk space: a sparse file.
  const std::string big = TempFile("big", "");
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(host::kMaxRegFileBytes + 1)), 0);
  const std::string too_big = big + ": larger than 64 MiB, the most a registry file may hold";
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {::testing::TempDir(), ::testing::TempDir() + ": not a regular file"},
      {fifo, fifo + ": not a regular file"},
      {big, too_big},
      {::testing::TempDir() + "no/such/file.reg", "cannot open " + ::testing::TempDir() + "no/such/file.reg"},
  };
  // Gives the export some content, so that a registry emptied by a failed import would be noticed.
  Set(u"Keep", u"V", REG_DWORD, DwordBytes(1));
  const std::string before = host::ExportRegText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(host::CheckRegFile(c.path, &error));
    EXPECT_EQ(error, c.why);
    // Emptied so that the next comparison sees the message written by ImportRegFile and not the
    // one left by CheckRegFile; both must report the same reason.
    error.clear();
    EXPECT_FALSE(host::ImportRegFile(c.path, &error));
    EXPECT_EQ(error, c.why);
    EXPECT_TRUE(host::ExportRegText() == before) << "the registry changed";
  }
  std::string error;
  // The counterpart to the refusals: a real registry file passes the same check.
  EXPECT_TRUE(host::CheckRegFile(lyntest::PlatformRegPath(), &error)) << error;
}

TEST_F(RegFile, NamesHoldingTheFormatsOwnCharactersRoundTrip) {
  // Characters that mean something in the text format, around and inside names.
  const struct {
    // Backslashes separate keys, so one path may nest several odd names, as in -dash, ;semi and
    // =eq.
    std::u16string path;
    // A value named "@" must not turn into the default value, and one named "-" or "=" must not be
    // read as syntax. U+0085 passes too; the line breaks that the export refuses are U+000A and
    // U+000D.
    std::u16string name;
  } names[] = {
      {u"Names\\]", u"@"},
      {u"Names\\ spaced \\\t tabbed\t", u" lead and trail "},
      {u"Names\\-dash\\;semi\\=eq", u";not a comment"},
      {u"Names\\quote\"d\\[bracketed]", u"\"quoted\""},
      {u"Names\\[", u"ends in a backslash\\"},
      {u"Names\\𝄞 clef", u"𝄞"},
      {u"Names\\ctl\x01\x1F", u"ctl\x01\x7F\x85"},
      {u"Names\\x", u"="},
      {u"Names\\x", u"-"},
  };
  DWORD n = 0;
  // Each value gets its own number, so a mix-up of names is noticed: "=" and "-" share the key
  // Names\x and hold 8 and 9.
  for (const auto& v : names) Set(v.path, v.name.c_str(), REG_DWORD, DwordBytes(++n));
  std::string error;
  const std::string text = host::ExportRegText(u"", &error);
  ASSERT_NE(text, "") << error;
  host::ClearRegistry();
  ASSERT_TRUE(host::ImportRegText(text, &error)) << error;
  // Restarted so that the second pass over the table counts out the same numbers as the first.
  n = 0;
  for (const auto& v : names) {
    SCOPED_TRACE(host::Narrow(v.path + u" / " + v.name));
    EXPECT_EQ(Get(v.path, v.name.c_str()).data, DwordBytes(++n));
  }
  EXPECT_EQ(host::ExportRegText(), text);
}

TEST_F(RegFile, ExportRefusesNamesTheTextCannotCarry) {
  // Names that would split a line or have no valid UTF-8 form. The error must say where the name
  // is and show the character as its code, and with several bad characters it gives the first:
  // "a\r\n" reports U+000D.
  const struct {
    const char* what;
    std::u16string path;
    std::u16string name;  // of a value below path
    std::string error;
  } cases[] = {
      {"line feed in a key name", u"Ok\\Bad\nKey", u"v",
       "cannot export HKEY_LOCAL_MACHINE\\Ok\\Bad<U+000A>Key: a key name with a line break (U+000A) cannot "
       "be "
       "written in a .reg file"},
      {"carriage return in a key name", u"Ok\\\r", u"v",
       "cannot export HKEY_LOCAL_MACHINE\\Ok\\<U+000D>: a key name with a line break (U+000D) cannot be "
       "written "
       "in a .reg file"},
      {"high surrogate alone in a key name",
       u"Ok\\a\xD834"
       u"b",
       u"v",
       "cannot export HKEY_LOCAL_MACHINE\\Ok\\a<U+D834>b: a key name with an unpaired surrogate (U+D834) "
       "cannot be written in a .reg file"},
      {"low surrogate alone in a key name", u"Ok\\\xDD1E", u"v",
       "cannot export HKEY_LOCAL_MACHINE\\Ok\\<U+DD1E>: a key name with an unpaired surrogate (U+DD1E) "
       "cannot "
       "be written in a .reg file"},
      {"line feed in a value name", u"Ok\\Fine", u"a\nb",
       "cannot export the value \"a<U+000A>b\" of HKEY_LOCAL_MACHINE\\Ok\\Fine: a value name with a line "
       "break "
       "(U+000A) cannot be written in a .reg file"},
      {"carriage return in a value name", u"Ok", u"a\r\n",
       "cannot export the value \"a<U+000D><U+000A>\" of HKEY_LOCAL_MACHINE\\Ok: a value name with a line "
       "break (U+000D) cannot be written in a .reg file"},
      {"surrogate alone in a value name", u"Ok", u"\xD834",
       "cannot export the value \"<U+D834>\" of HKEY_LOCAL_MACHINE\\Ok: a value name with an unpaired "
       "surrogate "
       "(U+D834) cannot be written in a .reg file"},
  };
  const std::string file = TempFile("refused", "");
  // TempFile serves to get a path that TearDown cleans up. The file itself must go, or the check
  // for a written file below would find this one.
  std::remove(file.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::ClearRegistry();
    // Exportable values stand before and after the bad name, so an export that returned what it
    // had written up to that point, or skipped the bad entry, would not give the empty string
    // expected below.
    Set(u"Ok", u"before", REG_DWORD, DwordBytes(1));
    Set(c.path, c.name.c_str(), REG_SZ, SzBytes(u"data"));
    Set(u"Other", u"fine", REG_DWORD, DwordBytes(2));
    std::string error;
    EXPECT_EQ(host::ExportRegText(u"", &error), "");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(host::ExportRegText(u"ok", &error), "") << "a sub tree that holds the name";
    EXPECT_EQ(error, c.error);
    error.clear();
    EXPECT_FALSE(host::ExportRegFile(file, u"", &error));
    EXPECT_EQ(error, c.error);
    // Opening the path for reading succeeds as soon as a file exists, even an empty one, so the
    // refusal has to come before the output file is created.
    EXPECT_FALSE(std::ifstream(file).good()) << "a refused export wrote a file";
    EXPECT_FALSE(host::ExportRegFile(file));  // without an error string too
    // Keys beside it are still written.
    const std::string other = host::ExportRegText(u"Other", &error);
    EXPECT_NE(other.find("\"fine\"=dword:00000002"), std::string::npos) << other;
    // The string still held the refusal of the file export, so this also shows that a successful
    // export clears it.
    EXPECT_EQ(error, "");
  }
}

// Leaves the registry as the base fixture set it up, in contrast to RegFile, which empties it.
class PlatformImage : public lyntest::PlatformTest {};

TEST_F(PlatformImage, HoldsTheSerialDriversDeviceKey) {
  // The fixture imported platform.reg.
  const std::u16string key = u"Drivers\\USB\\ClientDrivers\\LYN_7x0";
  EXPECT_EQ(Get(key, u"Dll").data, SzBytes(u"liblyncom.so"));
  EXPECT_EQ(Get(key, u"Prefix").data, SzBytes(u"COM"));
  const Read iface = Get(key, u"Interface");
  EXPECT_EQ(iface.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(iface.data, DwordBytes(0));
  EXPECT_EQ(Get(key, u"Index").rc, ERROR_FILE_NOT_FOUND);  // names take a free index
  // Importing it again changes nothing.
  const std::string before = host::ExportRegText();
  std::string error;
  ASSERT_TRUE(host::ImportRegFile(lyntest::PlatformRegPath(), &error)) << error;
  // Equal text also means that importing over existing values neither moved nor doubled an entry.
  EXPECT_EQ(host::ExportRegText(), before);
}

}  // namespace
