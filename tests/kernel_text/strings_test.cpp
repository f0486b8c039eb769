// The wide-string routines.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform.h"

namespace {

int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(WideStrings, LengthCopyConcatenate) {
  EXPECT_EQ(wcslen(u""), 0u);
  EXPECT_EQ(wcslen(u"COM3:"), 5u);
  EXPECT_EQ(wcsnlen(u"COM3:", 3), 3u);
  EXPECT_EQ(wcsnlen(u"COM3:", 10), 5u);

  WCHAR buf[16];
  EXPECT_EQ(wcscpy(buf, u"LYN"), buf);
  EXPECT_EQ(std::u16string(buf), u"LYN");
  EXPECT_EQ(wcscat(buf, u"_USB"), buf);
  EXPECT_EQ(std::u16string(buf), u"LYN_USB");

  // wcsncpy pads with terminators up to count, and does not terminate a cut copy.
  for (auto& c : buf) c = u'#';
  wcsncpy(buf, u"ab", 5);
  EXPECT_EQ(std::u16string(buf, 6), std::u16string(u"ab\0\0\0#", 6));
  wcsncpy(buf, u"abcdef", 3);
  EXPECT_EQ(std::u16string(buf, 4), std::u16string(u"abc\0", 4));
}

TEST(WideStrings, SearchRoutines) {
  const WCHAR* s = u"Drivers\\Active\\12";
  EXPECT_EQ(wcschr(s, u'\\'), s + 7);
  EXPECT_EQ(wcschr(s, u'x'), nullptr);
  EXPECT_EQ(wcschr(s, 0), s + wcslen(s));  // the terminator is part of the string
  WCHAR mutable_s[] = u"COM3:";
  WCHAR* colon = wcschr(mutable_s, u':');
  ASSERT_NE(colon, nullptr);
  *colon = 0;
  EXPECT_EQ(std::u16string(mutable_s), u"COM3");

  EXPECT_EQ(wcsstr(s, u"Active"), s + 8);
  EXPECT_EQ(wcsstr(s, u""), s);
  EXPECT_EQ(wcsstr(s, u"Activex"), nullptr);
  const WCHAR* t = u"aaab";
  EXPECT_EQ(wcsstr(t, u"aab"), t + 1);
}

struct CompareCase {
  const WCHAR* a;
  const WCHAR* b;
  size_t n;   // for the counted forms
  int cmp;    // sign of wcscmp
  int ncmp;   // sign of wcsncmp(n)
  int icmp;   // sign of _wcsicmp
  int nicmp;  // sign of _wcsnicmp(n)
};

TEST(WideStrings, CompareTable) {
  const CompareCase cases[] = {
      {u"abc", u"abc", 3, 0, 0, 0, 0},
      {u"abc", u"abd", 2, -1, 0, -1, 0},
      {u"ab", u"abc", 5, -1, -1, -1, -1},
      {u"COM3:", u"com3:", 5, -1, -1, 0, 0},
      {u"Drivers\\Active", u"DRIVERS\\ACTIVEX", 14, 1, 1, -1, 0},
      // Latin-1 letters fold; the multiplication and division signs are not letters.
      {u"\u00C0\u00C9\u00CE\u00DE", u"\u00E0\u00E9\u00EE\u00FE", 4, -1, -1, 0, 0},
      {u"\u00D7", u"\u00F7", 1, -1, -1, -1, -1},
      // Folding goes to lower case, so 'Z' sorts after 'a' without case but before with it.
      {u"Z", u"a", 1, -1, -1, 1, 1},
      {u"_", u"a", 1, -1, -1, -1, -1},
      // Characters compare as unsigned 16-bit values.
      {u"\uFFFF", u"a", 1, 1, 1, 1, 1},
      {u"", u"", 0, 0, 0, 0, 0},
      {u"x", u"y", 0, -1, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(Sign(wcscmp(c.a, c.b)), c.cmp);
    EXPECT_EQ(Sign(wcsncmp(c.a, c.b, c.n)), c.ncmp);
    EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.icmp);
    EXPECT_EQ(Sign(_wcsnicmp(c.a, c.b, c.n)), c.nicmp);
    // Swapping the operands flips the sign.
    EXPECT_EQ(Sign(_wcsicmp(c.b, c.a)), -c.icmp);
  }
}

TEST(WideStrings, CaseMapping) {
  const struct {
    WCHAR c, upper, lower;
  } cases[] = {
      {u'a', u'A', u'a'},
      {u'Z', u'Z', u'z'},
      {u'0', u'0', u'0'},
      {u'\u00E9', u'\u00C9', u'\u00E9'},
      {u'\u00C9', u'\u00C9', u'\u00E9'},
      {u'\u00D7', u'\u00D7', u'\u00D7'},
      {u'\u00F7', u'\u00F7', u'\u00F7'},
      {u'\u00DF', u'\u00DF', u'\u00DF'},
      {u'\u00FF', u'\u00FF', u'\u00FF'},
      {u'\u0100', u'\u0100', u'\u0100'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(towupper(c.c), c.upper) << static_cast<int>(c.c);
    EXPECT_EQ(towlower(c.c), c.lower) << static_cast<int>(c.c);
  }
}

TEST(WideStrings, WtolTable) {
  const struct {
    const WCHAR* text;
    LONG value;
  } cases[] = {
      {u"123", 123},
      {u"  -45x", -45},
      {u"+7", 7},
      {u"\t\n\v\f\r 8", 8},
      {u"", 0},
      {u"abc", 0},
      {u"-", 0},
      {u" +-3", 0},
      {u"12 34", 12},
      {u"0x10", 0},
      {u"007", 7},
      {u"2147483647", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      // Out of range saturates instead of overflowing.
      {u"2147483648", INT32_MAX},
      {u"-2147483649", INT32_MIN},
      {u"99999999999999999999999", INT32_MAX},
      {u"-99999999999999999999999", INT32_MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_wtol(c.text), c.value) << std::string(c.text, c.text + wcslen(c.text));
  EXPECT_EQ(_wtol(nullptr), 0);
}

TEST(SafeStrings, CopyCatLength) {
  WCHAR buf[8];
  for (auto& c : buf) c = u'#';
  EXPECT_EQ(StringCchCopyW(buf, 8, u"COM3:"), S_OK);
  EXPECT_EQ(std::u16string(buf), u"COM3:");
  EXPECT_EQ(StringCchCatW(buf, 8, u"12"), S_OK);
  EXPECT_EQ(std::u16string(buf), u"COM3:12");
  // Cut to the capacity, terminated, and reported.
  EXPECT_EQ(StringCchCatW(buf, 8, u"X"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buf), u"COM3:12");

  WCHAR small[5];
  for (auto& c : small) c = u'#';
  EXPECT_EQ(StringCchCopyW(small, 4, u"Drivers"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"Dri");
  EXPECT_EQ(small[4], u'#');
  EXPECT_EQ(StringCchCopyW(small, 4, u"abc"), S_OK);  // exact fit
  EXPECT_EQ(StringCchCopyW(small, 0, u"abc"), E_INVALIDARG);
  EXPECT_EQ(StringCchCopyW(nullptr, 4, u"abc"), E_INVALIDARG);
  EXPECT_EQ(StringCchCopyW(small, size_t{STRSAFE_MAX_CCH} + 1, u"abc"), E_INVALIDARG);

  // A destination without a terminator inside its capacity is refused, not overrun.
  WCHAR unterminated[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(StringCchCatW(unterminated, 4, u"e"), E_INVALIDARG);
  EXPECT_EQ(unterminated[3], u'd');

  size_t len = 99;
  EXPECT_EQ(StringCchLengthW(u"COM3:", 10, &len), S_OK);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(StringCchLengthW(u"COM3:", 5, &len), E_INVALIDARG);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(StringCchLengthW(u"COM3:", 6, nullptr), S_OK);
  EXPECT_EQ(StringCchLengthW(nullptr, 6, &len), E_INVALIDARG);
}

}  // namespace
