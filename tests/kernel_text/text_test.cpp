// UTF-8 <-> UTF-16 conversion.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"

namespace {

TEST(Text, RoundTrips) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"COM3:", u"COM3:"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},  // the last code point
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // embedded NUL kept
      {"x\xC2\x80y\xDF\xBF\xE0\xA0\x80\xF0\x90\x80\x80", u"x\u0080y\u07FF\u0800\U00010000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(host::Narrow(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(host::Narrow(host::Widen(c.utf8)), c.utf8);
  }
}

TEST(Text, IllFormedUtf8BecomesReplacementCharacters) {
  const std::u16string R = u"\uFFFD";
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"\xC3", R},      // cut short at the end
      {"\xE2\x82", R},  // one replacement for the whole cut sequence
      {"\xE2\x82"
       "A",
       R + u"A"},                           // the byte that broke it is decoded afresh
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // an encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xFF\xFE", R + R},
      {"\x80"
       "a",
       R + u"a"},  // a continuation byte alone
      {"a\xF0\x9F\x98", u"a" + R},
  };
  for (const auto& c : cases) EXPECT_EQ(host::Widen(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"\xD800", R},
      {std::u16string(u"\xDC00") + u"x", R + "x"},
      {std::u16string(u"\xDE00\xD83D"), R + R},  // reversed pair
      {std::u16string(u"\xD83D") + u"a", R + "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::Narrow(c.utf16), c.utf8);
}

}  // namespace
