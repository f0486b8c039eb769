// The utility's small rules, read straight from its logic: the notification token, interface
// texts and list positions, model labels, and the names and paths it builds.
#include <gtest/gtest.h>

#include "host/host.h"
#include "lyncfg.h"

namespace lyncfgtest {
namespace {

TEST(RulesTest, TheNotificationTokenIsTheFirstWordInAnyCaseCutAt259) {
  const std::u16string long_word(300, u'x');
  const std::u16string token = u"AppRunToHandleNotification";
  struct Case {
    std::u16string line;
    bool token;
    size_t rest;  // where the word ended
  };
  // The token has 26 characters, so the word with an added x ends at 27. The last line's word has
  // 286 characters and is cut at 259, and a leading space ends an empty word at 0.
  const Case cases[] = {
      {token + u" 7", true, token.size()},
      {u"apprunTOhandlenotification 12", true, token.size()},
      {token, true, token.size()},
      {token + u"\t3", true, token.size()},  // any character up to 0x20 ends the word
      {token + u"x 7", false, token.size() + 1},
      {u"AppRunToHandle 7", false, 14},
      {u" " + token, false, 0},
      {long_word, false, 259},
      {token + std::u16string(260, u'y'), false, 259},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::Narrow(c.line.substr(0, 40)));
    LPCWSTR rest = nullptr;
    EXPECT_EQ(IsNotificationToken(c.line.c_str(), &rest) != FALSE, c.token);
    // The distance from the start of the line is compared, which also shows that the end of the
    // word is reported when the word is not the token.
    EXPECT_EQ(static_cast<size_t>(rest - c.line.c_str()), c.rest);
  }
}

// The match is exact in case, length and spacing. A text that is not recognised gives 0, the same
// value as RS-232, so a caller cannot tell the two apart by the result.
TEST(RulesTest, OnlyTheExactTextsOfOneToThreeGiveThoseValues) {
  struct Case {
    const char16_t* text;
    DWORD value;
  };
  const Case cases[] = {
      {u"RS-232", 0}, {u"RS-485 2W", 1}, {u"RS-422", 2}, {u"RS-485 4W", 3},
      {u"rs-422", 0}, {u"RS-485", 0},    {u"", 0},       {u"RS-422 ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(InterfaceFromText(c.text), c.value) << host::Narrow(c.text);
}

TEST(RulesTest, AValuesListPositionFollowsTheModelsRestriction) {
  struct Case {
    DWORD value;
    DWORD model;
    int position;
  };
  // The Lynex 740 list has no RS-232, so values 1 to 3 sit at positions 0 to 2 and value 3 gives
  // 2. The Lynex 720 list has a single entry, so value 3 gives 0. For the other models here,
  // unknown ones included, the position equals the value.
  const Case cases[] = {
      {0, lynex::kLynex720, 0},
      {3, lynex::kLynex720, 0},
      {1, lynex::kLynex740, 0},
      {3, lynex::kLynex740, 2},
      {2, lynex::kLynex760, 2},
      {3, lynex::kLynex760I, 3},
      {1, 0, 1},
      {3, 0x1234, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InterfacePosition(c.value, c.model), c.position) << c.value << " on " << std::hex << c.model;
}

TEST(RulesTest, ModelLabels) {
  struct Case {
    DWORD model;
    const char* label;
  };
  // A model that is not recognised puts the port name first, and 0x0762 shows that a number close
  // to a known one is not enough.
  const Case cases[] = {
      {0x0720, "Lynex 720 --COM3:"},  {0x0740, "Lynex 740 --COM3:"}, {0x0760, "Lynex 760 --COM3:"},
      {0x0761, "Lynex 760I --COM3:"}, {0, "COM3:  Lynex nkown"},     {0x0762, "COM3:  Lynex nkown"},
  };
  for (const Case& c : cases) {
    WCHAR label[kMessageChars];
    ModelLabel(c.model, u"COM3:", label, kMessageChars);
    EXPECT_EQ(host::Narrow(label), c.label) << std::hex << c.model;
  }
}

TEST(RulesTest, ActiveKeyPathsAndPortPathsFitTheirBuffers) {
  struct Key {
    int number;
    const char* path;
  };
  const Key keys[] = {{1, "Drivers\\Active\\01"},
                      {9, "Drivers\\Active\\09"},
                      {10, "Drivers\\Active\\10"},
                      {255, "Drivers\\Active\\255"},
                      {999, "Drivers\\Active\\999"}};
  for (const Key& k : keys) {
    WCHAR path[MAX_PATH];
    ASSERT_TRUE(ActiveKeyPath(k.number, path, MAX_PATH));
    EXPECT_EQ(host::Narrow(path), k.path);
  }
  // Drivers\Active\99 is 17 characters and needs 18 with the terminator, so it just fits; 100
  // needs one more.
  WCHAR small[18];
  EXPECT_TRUE(ActiveKeyPath(99, small, 18));
  EXPECT_FALSE(ActiveKeyPath(100, small, 18)) << "a path that does not fit is not built";

  struct Port {
    std::u16string name;
    const char* path;  // nullptr: refused
  };
  // The port's colon does not go into the path. The name of 64 characters would easily fit in
  // MAX_PATH, so its refusal comes from the limit on the name and not from the buffer.
  const Port ports[] = {
      {u"COM3:", "$device/COM3"},
      {u"LYN12:", "$device/LYN12"},
      {u"", "$device/"},
      {std::u16string(64, u'N'), nullptr},  // longer than a port record's name
  };
  for (const Port& p : ports) {
    WCHAR path[MAX_PATH];
    const BOOL built = PortDevicePath(p.name.c_str(), path, MAX_PATH);
    EXPECT_EQ(built != FALSE, p.path != nullptr) << host::Narrow(p.name);
    // Both are tested so that a wrong result, already recorded above, does not lead to comparing
    // an unbuilt path or a null text.
    if (built && p.path) {
      EXPECT_EQ(host::Narrow(path), p.path);
    }
  }
  WCHAR tiny[12];
  EXPECT_FALSE(PortDevicePath(u"COM12:", tiny, 12)) << "\"$device/COM12\" needs 14";
}

}  // namespace
}  // namespace lyncfgtest
