// The one formatter behind wsprintfW, StringCchPrintfW and NKDbgPrintfW.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "fixture.h"
#include "host/host.h"
#include "platform.h"

namespace {

// Every printer's output for one format and argument list, so that a table row checks them all.
struct Printed {
  std::u16string wsprintf;
  // Counts characters without the terminator.
  int wsprintf_result;
  std::u16string cch;
  HRESULT cch_result;
  // Left empty by PrintAll and filled in by ROW.
  std::u16string debug;
};

// Walks the same arguments once per printer. A va_list cannot be reused after a function has read
// from it, so each call gets its own copy and ap itself is never consumed.
Printed PrintAll(const WCHAR* fmt, ...) {
  Printed p;
  // Larger than the 1024 characters wvsprintfW can produce, and also the capacity given to
  // StringCchVPrintfW.
  WCHAR buf[1100];
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  p.wsprintf_result = wvsprintfW(buf, fmt, copy);
  va_end(copy);
  // Saved now because the next printer writes into the same buffer.
  p.wsprintf = buf;
  va_copy(copy, ap);
  p.cch_result = StringCchVPrintfW(buf, 1100, fmt, copy);
  va_end(copy);
  p.cch = buf;
  va_end(ap);
  return p;
}

// NKDbgPrintfW is variadic only, so the debug leg of a row prints the same arguments itself.
#define ROW(expect, ...)                                                        \
  [&] {                                                                         \
    Printed row_printed = PrintAll(__VA_ARGS__);                                \
    host::ClearDebugMessages();                                                 \
    NKDbgPrintfW(__VA_ARGS__);                                                  \
    auto row_messages = host::DebugMessages();                                  \
    row_printed.debug = row_messages.empty() ? u"<none>" : row_messages.back(); \
    return std::pair<std::u16string, Printed>(expect, row_printed);             \
  }()

class Formatter : public lyntest::PlatformTest {
 protected:
  // Expects one text from all three printers. The lengths must agree too: "[   42]" has to return
  // 7. A row must fit the buffer, since S_OK is required and a cut result would report an error.
  void Check(const std::pair<std::u16string, Printed>& row, int line) {
    // Failures below would otherwise point only at this helper, so the trace adds the row's own
    // line and expected text.
    SCOPED_TRACE(testing::Message() << "row at line " << line << ": " << host::Narrow(row.first));
    EXPECT_EQ(host::Narrow(row.second.wsprintf), host::Narrow(row.first));
    EXPECT_EQ(row.second.wsprintf_result, static_cast<int>(row.first.size()));
    EXPECT_EQ(row.second.cch, row.first);
    EXPECT_EQ(row.second.cch_result, S_OK);
    EXPECT_EQ(row.second.debug, row.first);
  }
};

// ROW expands the arguments twice, once for PrintAll and once for NKDbgPrintfW, so they must not
// have side effects. __LINE__ gives the line of the row in the test.
#define CHECK_ROW(expect, ...) Check(ROW(expect, __VA_ARGS__), __LINE__)

TEST_F(Formatter, TheSystemsOwnMessages) {
  const int port = 0;
  CHECK_ROW(u"=>USBDeviceAttach:5\n", u"=>USBDeviceAttach:%d\n", 5);
  CHECK_ROW(u"<=USBInstallDriver:1 ok\n", u"<=USBInstallDriver:%x ok\n", 1u);
  CHECK_ROW(u"Driver name:liblyncom.so ...liblyncom.so\n", u"Driver name:%s ...%s\n", u"liblyncom.so",
            u"liblyncom.so");
  CHECK_ROW(u"EventCHar .....Port 0 Len =64 \n", u"EventCHar .....Port %d Len =%d \n", port, 64);
  CHECK_ROW(u"Read len=512 Port 0 \n", u"Read len=%d Port %x \n", 512, port);
  CHECK_ROW(u"Bulk Error 1 len:-1\n", u"Bulk Error 1 len:%d\n", -1);
  // The 0x prefixes are plain text in the format. %x itself adds neither prefix nor padding, so
  // zero comes out as a single digit.
  CHECK_ROW(u">LYN_IOControl(0x51414445, 0x1b02d0, 4, 0x0)\n", u">LYN_IOControl(0x%x, 0x%x, %d, 0x%x)\n",
            0x51414445u, DWORD{0x1B02D0}, 4, 0u);
  CHECK_ROW(u"Invalid buad rate 12345\n", u"Invalid buad rate %d\n", 12345);
  CHECK_ROW(u"Port is Available 1\r\n", u"Port is Available %x\r\n", 1u);
  CHECK_ROW(u"LNYCOM:==>COM_IOCTL COM:0\n", u"LNYCOM:==>COM_IOCTL COM:%d\n", port);
  // The 0 stands before the percent sign and is literal text, not a flag: 7 gives 07, and 12 would
  // give 012.
  CHECK_ROW(u"Drivers\\Active\\07", u"Drivers\\Active\\0%d", 7);
  CHECK_ROW(u"COM3:  Lynex nkown", u"%s  Lynex nkown", u"COM3:");
}

TEST_F(Formatter, FlagsWidthAndPrecision) {
  CHECK_ROW(u"[   42]", u"[%5d]", 42);
  CHECK_ROW(u"[42   ]", u"[%-5d]", 42);
  CHECK_ROW(u"[00042]", u"[%05d]", 42);
  // The sign counts towards the width, leaving room for only two padding zeros.
  CHECK_ROW(u"[-0042]", u"[%05d]", -42);
  CHECK_ROW(u"[+42]", u"[%+d]", 42);
  CHECK_ROW(u"[ 42]", u"[% d]", 42);
  CHECK_ROW(u"[-42]", u"[%+d]", -42);
  CHECK_ROW(u"[0x2a]", u"[%#x]", 42u);
  CHECK_ROW(u"[0X2A]", u"[%#X]", 42u);
  // Zero gets no 0x prefix even with the # flag.
  CHECK_ROW(u"[0]", u"[%#x]", 0u);
  // The prefix is part of the width of 6, so four places remain for the digits and their zeros.
  CHECK_ROW(u"[0x002a]", u"[%#06x]", 42u);
  CHECK_ROW(u"[042]", u"[%.3d]", 42);
  // Precision is applied first and makes 042, then the width adds five spaces to reach 8.
  CHECK_ROW(u"[     042]", u"[%8.3d]", 42);
  CHECK_ROW(u"[042     ]", u"[%-8.3d]", 42);
  CHECK_ROW(u"[     042]", u"[%08.3d]", 42);  // a precision turns the '0' flag off
  // A zero value with zero precision prints no digits at all.
  CHECK_ROW(u"[]", u"[%.0d]", 0);
  // The star takes its width from the argument list, ahead of the value to print.
  CHECK_ROW(u"[   42]", u"[%*d]", 5, 42);
  CHECK_ROW(u"[42   ]", u"[%-*d]", 5, 42);
  CHECK_ROW(u"[42   ]", u"[%*d]", -5, 42);  // a negative width means left-justified
  CHECK_ROW(u"[007]", u"[%.*d]", 3, 7);
  CHECK_ROW(u"[7]", u"[%.*d]", -3, 7);  // a negative precision counts as none
  CHECK_ROW(u"[  abc]", u"[%5s]", u"abc");
  CHECK_ROW(u"[abc  ]", u"[%-5s]", u"abc");
  CHECK_ROW(u"[ab]", u"[%.2s]", u"abc");
  // The precision cuts the string to one character before the width pads it to five.
  CHECK_ROW(u"[    a]", u"[%5.1s]", u"abc");
  CHECK_ROW(u"[  A]", u"[%3c]", u'A');
}

TEST_F(Formatter, ConversionsAndSizes) {
  // The magnitude of INT_MIN does not fit in an int, so a plain negation would overflow.
  CHECK_ROW(u"-2147483648", u"%d", INT_MIN);
  CHECK_ROW(u"2147483647", u"%i", INT_MAX);
  CHECK_ROW(u"4294967295", u"%u", 0xFFFFFFFFu);
  CHECK_ROW(u"deadbeef DEADBEEF", u"%x %X", 0xDEADBEEFu, 0xDEADBEEFu);
  // The l size means the 32-bit LONG and DWORD here, also on hosts whose long has 64 bits.
  // 0xFFFFFFFB is 4294967291 unsigned, and the same bits read as signed are -5.
  CHECK_ROW(u"-5 4294967291 fffffffb", u"%ld %lu %lx", LONG{-5}, DWORD{0xFFFFFFFB}, DWORD{0xFFFFFFFB});
  // The h size keeps the low 16 bits: 65535 becomes -1 when signed, 65541 becomes 5, and 0x12345
  // loses its leading 1.
  CHECK_ROW(u"-1 5 2345", u"%hd %hu %hx", 65535, 65536 + 5, 0x12345);
  CHECK_ROW(u"-9223372036854775808", u"%lld", INT64_MIN);
  CHECK_ROW(u"18446744073709551615", u"%llu", UINT64_MAX);
  // The second value also shows that I64 consumed a full 64-bit argument.
  CHECK_ROW(u"123456789abc -5", u"%I64x %I64d", 0x123456789ABCULL, -5LL);
  CHECK_ROW(u"7", u"%I32d", 7);
  CHECK_ROW(u"100%", u"%d%%", 100);
  CHECK_ROW(u"A\u00E9", u"%c%c", u'A', u'\u00E9');
  CHECK_ROW(u"narrow wide wide", u"%hs %ls %s", "narrow", u"wide", u"wide");
  // Capital S and C take narrow text, the opposite of the lower-case forms.
  CHECK_ROW(u"narrow N", u"%S %C", "narrow", 'N');
  CHECK_ROW(u"x", u"%hc", 'x');
  // Narrow strings are decoded as UTF-8, so the bytes C3 A9 come out as one character.
  CHECK_ROW(u"caf\u00E9 \u20AC\U0001F600", u"%hs %s", "caf\xC3\xA9", u"\u20AC\U0001F600");
  // The casts give each null the pointer type that its conversion reads from the argument list.
  CHECK_ROW(u"[(null)] [(null)]", u"[%s] [%hs]", static_cast<const WCHAR*>(nullptr),
            static_cast<const char*>(nullptr));
}

TEST_F(Formatter, PointersArePrintedAtFullHostWidth) {
  int object = 0;
  void* p = &object;
  WCHAR expect[40];
  const auto v = reinterpret_cast<std::uintptr_t>(p);
  // Independent of the formatter: the hex digits, most significant first.
  int n = 0;
  // With 8-byte pointers the shift runs from 60 down to 0 in steps of 4, which yields 16 digits
  // including leading zeros.
  for (int shift = static_cast<int>(sizeof(void*) * 8) - 4; shift >= 0; shift -= 4) {
    expect[n++] = u"0123456789ABCDEF"[(v >> shift) & 0xF];
  }
  expect[n] = 0;
  ASSERT_EQ(n, static_cast<int>(2 * sizeof(void*)));
  CHECK_ROW(std::u16string(expect), u"%p", p);
  // A null pointer prints as zeros at full width, without a prefix. The 1 that follows shows that
  // %p consumed exactly one pointer.
  std::u16string nullRow(2 * sizeof(void*), u'0');
  nullRow += u" 1";
  CHECK_ROW(nullRow, u"%p %d", static_cast<void*>(nullptr), 1);
}

TEST_F(Formatter, UnknownAndCutDirectivesAreCopiedThrough) {
  // An unknown conversion must not consume an argument, otherwise %d would not receive the 1.
  CHECK_ROW(u"%q 1", u"%q %d", 1);
  // The width is copied along with the unknown letter.
  CHECK_ROW(u"%5q 1", u"%5q %d", 1);
  // %n writes nothing and takes no argument.
  CHECK_ROW(u"%n7", u"%n%d", 7);
  // Floating point is not supported, so %f is treated like any unknown letter and takes no
  // argument.
  CHECK_ROW(u"%f 2", u"%f %d", 2);
  CHECK_ROW(u"50%", u"50%");
  // A directive cut off by the end of the format is copied as far as it goes, including its flags,
  // width and dot.
  CHECK_ROW(u"x%-", u"x%-");
  CHECK_ROW(u"x%5.", u"x%5.");
}

// The limit counts the terminator: a driver's WCHAR[1024] holds any output. The buffer is a
// heap block of exactly that size, so the sanitizer build reports a write past it.
TEST_F(Formatter, WsprintfFillsAtMost1024CharactersWithTheTerminator) {
  constexpr size_t kMaxCch = 1024;
  const std::u16string long_arg(1500, u'a');
  // "%2000d" is cut inside its padding, so the result is 1023 spaces and the digit is never
  // reached. "%.1023s" is the longest text that fits whole, and "%.1022s" leaves one element
  // unused.
  const struct {
    const WCHAR* format;
    bool numeric;  // the argument is the int 1, else the long string
    size_t expect_len;
  } cases[] = {
      {u"%s", false, kMaxCch - 1},      {u"%2000d", true, kMaxCch - 1},   {u"%.1024s", false, kMaxCch - 1},
      {u"%.1023s", false, kMaxCch - 1}, {u"%.1022s", false, kMaxCch - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host::Narrow(c.format));
    auto out = std::make_unique<WCHAR[]>(kMaxCch);
    for (size_t i = 0; i < kMaxCch; ++i) out[i] = u'#';
    const int n =
        c.numeric ? wsprintfW(out.get(), c.format, 1) : wsprintfW(out.get(), c.format, long_arg.c_str());
    // The result is the number of characters stored, not the length the full text would have had.
    EXPECT_EQ(static_cast<size_t>(n), c.expect_len);
    EXPECT_EQ(out[c.expect_len], 0);
    // True only for the 1022 row: its terminator is at index 1022, and index 1023 must keep its
    // marker.
    if (c.expect_len + 1 < kMaxCch) {
      EXPECT_EQ(out[c.expect_len + 1], u'#');  // nothing past the terminator
    }
  }

  // NKDbgPrintfW has the same limit.
  NKDbgPrintfW(u"%s", long_arg.c_str());
  auto m = host::DebugMessages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), std::u16string(kMaxCch - 1, u'a'));
}

TEST_F(Formatter, StringCchIsBoundedByTheCaller) {
  // The full text has 21 characters, so it needs a capacity of 22. With 21 the newline is lost to
  // the terminator, and with 1 only the terminator is written.
  const struct {
    size_t cch;
    HRESULT result;
    std::u16string text;
  } cases[] = {
      {8, STRSAFE_E_INSUFFICIENT_BUFFER, u"Read le"},
      {1, STRSAFE_E_INSUFFICIENT_BUFFER, u""},
      {21, STRSAFE_E_INSUFFICIENT_BUFFER, u"Read len=512 Port 3 "},
      {22, S_OK, u"Read len=512 Port 3 \n"},  // exact fit
      {100, S_OK, u"Read len=512 Port 3 \n"},
  };
  for (const auto& c : cases) {
    WCHAR out[128];
    for (auto& ch : out) ch = u'#';
    EXPECT_EQ(StringCchPrintfW(out, c.cch, u"Read len=%d Port %x \n", 512, 3u), c.result) << c.cch;
    EXPECT_EQ(std::u16string(out), c.text) << c.cch;
    // The first element past the stated capacity must be untouched. The array has 128 elements, so
    // the index is valid even for a capacity of 100.
    EXPECT_EQ(out[c.cch], u'#') << c.cch;
  }

  // A width far beyond the buffer is cut at once, not padded to the end.
  WCHAR out[16];
  EXPECT_EQ(StringCchPrintfW(out, 16, u"%2147483647d", 1), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(out), std::u16string(15, u' '));
  // This width is too large even for 64 bits, so reading it must not overflow into a small or
  // negative number.
  EXPECT_EQ(StringCchPrintfW(out, 16, u"%99999999999999999999d", 1), STRSAFE_E_INSUFFICIENT_BUFFER);

  // Refused arguments write nothing past a zero capacity.
  out[0] = u'#';
  EXPECT_EQ(StringCchPrintfW(out, 0, u"x"), E_INVALIDARG);
  EXPECT_EQ(out[0], u'#');
  EXPECT_EQ(StringCchPrintfW(nullptr, 16, u"x"), E_INVALIDARG);
  EXPECT_EQ(StringCchPrintfW(out, size_t{STRSAFE_MAX_CCH} + 1, u"x"), E_INVALIDARG);
  EXPECT_EQ(StringCchPrintfW(out, 16, nullptr), E_INVALIDARG);
  // The marker was still in place after the zero-capacity call, so a later refusal with room for a
  // terminator has left an empty string.
  EXPECT_EQ(out[0], 0);
}

}  // namespace
