// The .reg text format: import, export, round trips, errors, file encodings, platform.reg.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reg_helpers.h"

namespace {

using namespace regtest;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

class RegFile : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    host::ClearRegistry();
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    PlatformTest::TearDown();
  }
  std::string TempFile(const std::string& tag, const std::string& bytes) {
    const std::string path =
        ::testing::TempDir() + "regfile_" + std::to_string(getpid()) + "_" + tag + ".reg";
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }
  std::vector<std::string> files_;
};

TEST_F(RegFile, ExportWritesRegeditText) {
  Set(u"Golden", nullptr, REG_SZ, SzBytes(u"def"));
  Set(u"Golden", u"Na\"me", REG_SZ, SzBytes(u"a \"q\" \\ b"));
  Set(u"Golden", u"Num", REG_DWORD, DwordBytes(42));
  Set(u"Golden", u"Multi", REG_MULTI_SZ, Bytes(u"a\0bc\0", 12));
  std::vector<BYTE> blob;
  for (BYTE b = 0; b < 30; ++b) blob.push_back(b);
  Set(u"Golden", u"Blob", REG_BINARY, blob);
  Set(u"Golden", u"Exp", REG_EXPAND_SZ, SzBytes(u"%"));
  Set(u"Golden", u"Raw", REG_SZ, Bytes(u"a", 2));     // no terminator: kept as bytes
  Set(u"Golden", u"Line", REG_SZ, SzBytes(u"a\nb"));  // a line break cannot go in quotes
  Set(u"Golden\\Sub", u"Q", REG_BINARY, {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05});
  Set(u"Golden\\Sub", u"Q", REG_DWORD, Bytes("\x01\x02", 2));  // a dword of the wrong size
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Golden\\Empty", 0, nullptr, 0, 0, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);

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
  EXPECT_EQ(host::ExportRegText(u"Golden\\Missing"), kHeader);
}

TEST_F(RegFile, LongBinaryWrapsWithinEightyColumns) {
  std::vector<BYTE> blob(1000);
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
  EXPECT_GT(continued, 30);
  host::ClearRegistry();
  std::string error;
  ASSERT_TRUE(host::ImportRegText(text, &error)) << error;
  EXPECT_EQ(Get(u"W", u"A rather long value name to push the first line").data, blob);
}

TEST_F(RegFile, RoundTripKeepsEveryValueByteForByte) {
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
    SCOPED_TRACE(host::Narrow(v.path + u" / " + v.name));
    const Read r = Get(v.path, v.name.c_str());
    ASSERT_EQ(r.rc, ERROR_SUCCESS);
    EXPECT_EQ(r.type, v.type);
    EXPECT_EQ(r.data, v.data);
  }
  EXPECT_EQ(host::ExportRegText(), first);
  // Non-ASCII text is written as UTF-8 characters, not escaped.
  EXPECT_NE(first.find("\"Text\"=\"Grüße, ☃ and 𝄞\""), std::string::npos) << first;
  EXPECT_NE(first.find("[HKEY_LOCAL_MACHINE\\Round\\Ključ ünder]"), std::string::npos);
}

TEST_F(RegFile, ImportUnderstandsTheWholeFormat) {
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
      "\"Ünï\"=\"çödé\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Imp\\Doomed\\Child]\r\n"
      "\"x\"=dword:0\r\n"
      "[-HKEY_LOCAL_MACHINE\\Imp\\Doomed]\r\n"
      "[-HKEY_LOCAL_MACHINE\\Imp\\NeverWas]\r\n"
      "[hkey_local_machine\\Imp]\r\n"
      "\"Top\"=\"\"\r\n";
  std::string error = "untouched";
  ASSERT_TRUE(host::ImportRegText(text, &error)) << error;
  EXPECT_EQ(error, "");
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
      {u"Ünï", REG_SZ, SzBytes(u"çödé")},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(host::Narrow(e.name));
    const Read r = Get(u"Imp\\Sub", e.name);
    ASSERT_EQ(r.rc, ERROR_SUCCESS);
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.data, e.data);
  }
  EXPECT_EQ(Get(u"Imp\\Sub", u"Gone").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(KeyExists(u"Imp\\Doomed"));
  EXPECT_EQ(Get(u"Imp", u"Top").data, SzBytes(u""));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Imp\\Sub", 0, 0, &k), ERROR_SUCCESS);
  const std::vector<std::u16string> names = ValueNames(k);
  RegCloseKey(k);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"Str", u"Dw", u"DwUpper", u"Bin", u"Multi", u"Exp",
                                                u"None", u"Q", u"Twice", u"Ünï"}));
}

TEST_F(RegFile, AnImportErrorNamesItsLineAndChangesNothing) {
  Set(u"Keep", u"V", REG_DWORD, DwordBytes(1));
  const std::string before = host::ExportRegText();
  // Each text first makes valid changes, so a partial import would show.
  const std::string ok = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\New]\n\"a\"=dword:1\n[-HKEY_LOCAL_MACHINE\\Keep]\n";
  const struct {
    const char* what;
    std::string text;
    int line;
  } cases[] = {
      {"empty text", "", 1},
      {"no header", "[HKEY_LOCAL_MACHINE\\New]\n", 1},
      {"wrong header", "\n\nREGEDIT5\n", 3},
      {"other root", ok + "[HKEY_CURRENT_USER\\X]\n", 5},
      {"root lookalike", ok + "[HKEY_LOCAL_MACHINEX\\X]\n", 5},
      {"section without ]", ok + "[HKEY_LOCAL_MACHINE\\X\n", 5},
      {"empty key name", ok + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 5},
      {"trailing separator", ok + "[HKEY_LOCAL_MACHINE\\A\\]\n", 5},
      {"key name too long", ok + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 5},
      {"deleting the root", ok + "[-HKEY_LOCAL_MACHINE]\n", 5},
      {"value after a deletion", ok + "\"v\"=dword:1\n", 5},
      {"value before any section", "REGEDIT4\n\"v\"=dword:1\n", 2},
      {"dword too long", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:123456789\n", 6},
      {"dword not hex", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:12g4\n", 6},
      {"bad hex byte", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:01,zz\n", 6},
      {"hex byte too wide", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:123\n", 6},
      {"bad hex type", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex(q):00\n", 6},
      {"unterminated string", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"abc\n", 6},
      {"unknown escape", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"a\\nb\"\n", 6},
      {"text after the string", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"a\" b\n", 6},
      {"no =", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\" dword:1\n", 6},
      {"unknown data", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=qword:1\n", 6},
      {"stray line", ok + "[HKEY_LOCAL_MACHINE\\X]\nv=1\n", 6},
      {"error in a continued line", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:01,\\\n  02,\\\n  xx\n", 6},
      {"line after a continuation", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:01,\\\n  02\nbad\n", 8},
      {"value name too long", ok + "[HKEY_LOCAL_MACHINE\\X]\n\"" + std::string(16384, 'n') + "\"=dword:1\n",
       6},
      {"odd-sized UTF-16", std::string("\xFF\xFE\x52\x00\x45", 5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(host::ImportRegText(c.text, &error));
    if (c.line > 0) {
      EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << error;
    }
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(host::ExportRegText(), before);
    EXPECT_FALSE(host::ImportRegText(c.text));  // without an error string too
  }
}

TEST_F(RegFile, FilesInUtf8Utf8BomAndUtf16le) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Enc]\r\n\"Wert\"=\"äöü €\"\r\n"
      "\"Bin\"=hex:01,\\\r\n  02\r\n";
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
    host::ClearRegistry();
    std::string error;
    ASSERT_TRUE(host::ImportRegFile(TempFile(f.what, f.bytes), &error)) << error;
    EXPECT_EQ(Get(u"Enc", u"Wert").data, SzBytes(u"äöü €"));
    EXPECT_EQ(Get(u"Enc", u"Bin").data, (std::vector<BYTE>{1, 2}));
  }

  // Export to a file and back.
  const std::string saved = ::testing::TempDir() + "regfile_" + std::to_string(getpid()) + "_saved.reg";
  files_.push_back(saved);
  ASSERT_TRUE(host::ExportRegFile(saved));
  const std::string exported = host::ExportRegText();
  host::ClearRegistry();
  std::string error;
  ASSERT_TRUE(host::ImportRegFile(saved, &error)) << error;
  EXPECT_EQ(host::ExportRegText(), exported);

  EXPECT_FALSE(host::ImportRegFile(::testing::TempDir() + "no/such/file.reg", &error));
  EXPECT_NE(error.find("no/such/file.reg"), std::string::npos);
  EXPECT_FALSE(host::ExportRegFile(::testing::TempDir() + "no/such/dir/out.reg"));
}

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
  EXPECT_EQ(host::ExportRegText(), before);
}

}  // namespace
