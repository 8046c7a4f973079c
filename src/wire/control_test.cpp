#include "input/input_rules.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(InputRules, ButtonsAndActionsCompareExactly) {
  EXPECT_EQ(mouseButtonNamed("right"), MouseButton::right);
  for (const char* other : {"Right", "left", "middle", ""}) {
    EXPECT_EQ(mouseButtonNamed(other), MouseButton::left) << other;
  }
  EXPECT_EQ(buttonActionNamed("down"), ButtonAction::press);
  EXPECT_EQ(buttonActionNamed("up"), ButtonAction::release);
  for (const char* other : {"click", "", "Down", "UP", "double"}) {
    EXPECT_EQ(buttonActionNamed(other), ButtonAction::click) << other;
  }
}

TEST(InputRules, SpecialKeyNamesAreExact) {
  EXPECT_EQ(specialKeyNamed("enter"), SpecialKey::enter);
  EXPECT_EQ(specialKeyNamed("delete"), SpecialKey::deleteKey);
  EXPECT_EQ(specialKeyNamed("esc"), SpecialKey::esc);
  for (const char* other : {"Enter", "escape", "", "f1", "enter "}) {
    EXPECT_EQ(specialKeyNamed(other), std::nullopt) << other;
  }
}

TEST(InputRules, FirstCharacterOfUtf8Text) {
  struct Case {
    std::string_view text;
    std::optional<char32_t> want;
  } cases[] = {
      {"a", U'a'},
      {"ab", U'a'},
      {"\xc3\xa9t\xc3\xa9", U'\u00e9'},
      {"\xe2\x82\xac", U'\u20ac'},
      {"\xf0\x9f\x98\x80", U'\U0001F600'},
      {"", std::nullopt},
      {"\xc3", std::nullopt},              // cut short
      {"\x80", std::nullopt},              // a continuation byte first
      {"\xc0\xaf", std::nullopt},          // overlong
      {"\xed\xa0\x80", std::nullopt},      // a surrogate
      {"\xf4\x90\x80\x80", std::nullopt},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(firstCharacter(c.text), c.want) << c.text.size();
}

}  // namespace
}  // namespace qd
