#include "wire/control.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qd::wire {
namespace {

using namespace std::string_view_literals;

// A readable form of a read message, for failure reports.
std::string describe(const Control& control) {
  std::ostringstream out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        const auto at = [&](const Fraction& f) { out << " at " << f.x << "," << f.y; };
        if constexpr (std::is_same_v<T, Ignored>) {
          out << "ignored";
        } else if constexpr (std::is_same_v<T, Mouse>) {
          out << "mouse";
          at(m.at);
          out << " button " << int(m.button) << " action " << int(m.action);
        } else if constexpr (std::is_same_v<T, Pointer>) {
          out << "pointer";
          at(m.at);
        } else if constexpr (std::is_same_v<T, Wheel>) {
          out << "wheel";
          at(m.at);
          out << " dx " << m.dx << " dy " << m.dy;
        } else if constexpr (std::is_same_v<T, Key>) {
          out << "key ";
          if (auto* s = std::get_if<SpecialKey>(&m.event.key)) out << "special " << int(*s);
          if (auto* c = std::get_if<char32_t>(&m.event.key)) {
            out << "U+" << std::hex << std::uint32_t(*c) << std::dec;
          }
          if (std::holds_alternative<std::monostate>(m.event.key)) out << "none";
          const Modifiers& mods = m.event.modifiers;
          out << " ctrl " << mods.ctrl << " alt " << mods.alt << " shift " << mods.shift << " meta "
              << mods.meta;
        } else if constexpr (std::is_same_v<T, Peer>) {
          out << "peer " << (m.status == Peer::Status::joined ? "joined" : "left");
        } else {
          out << "file";
        }
      },
      control);
  return out.str();
}

Control key(KeyIdentity k, Modifiers mods = {}) {
  return Key{KeyEvent{k, mods}};
}

struct Case {
  std::string_view payload;
  Control want;
};

void expectReads(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const Control got = readControl(c.payload);
    EXPECT_TRUE(got == c.want) << c.payload << "\n  got:  " << describe(got)
                               << "\n  want: " << describe(c.want);
  }
}

TEST(ReadControl, MouseAndPointer) {
  expectReads({
      {R"({"type":"mouse","x":0.5,"y":0.25,"button":"left","action":"click"})",
       Mouse{{0.5, 0.25}, MouseButton::left, ButtonAction::click}},
      {R"({"type":"mouse","x":1,"y":0,"button":"right","action":"down"})",
       Mouse{{1, 0}, MouseButton::right, ButtonAction::press}},
      {R"({"action":"up","type":"mouse","button":"right","y":0.75})",
       Mouse{{0, 0.75}, MouseButton::right, ButtonAction::release}},
      // Fields of the wrong type or with other values: 0, the left button, a click.
      {R"({"type":"mouse","x":"0.5","y":null,"button":"Right","action":"Down"})",
       Mouse{{0, 0}, MouseButton::left, ButtonAction::click}},
      {R"({"type":"mouse","button":3,"action":true})", Mouse{}},
      {R"({"type":"mouse","x":-2.5,"y":1e308})", Mouse{{-2.5, 1e308}}},
      {R"({"type":"pointer","x":0.125,"y":0.5})", Pointer{{0.125, 0.5}}},
      {R"({"type":"pointer","x":[1],"button":"right","action":"down"})", Pointer{}},
  });
}

TEST(ReadControl, WheelNotchesAreWholeAndBounded) {
  expectReads({
      {R"({"type":"wheel","x":0.5,"y":0.25,"dx":0,"dy":3})", Wheel{{0.5, 0.25}, 0, 3}},
      {R"({"type":"wheel","dx":-2,"dy":-1})", Wheel{{}, -2, -1}},
      {R"({"type":"wheel","dx":2.9,"dy":-2.9})", Wheel{{}, 2, -2}},
      {R"({"type":"wheel","dx":51,"dy":-1e300})", Wheel{{}, 50, -50}},
      {R"({"type":"wheel","dx":18446744073709551615,"dy":-9223372036854775808})",
       Wheel{{}, 50, -50}},
      {R"({"type":"wheel","dx":"3","dy":1})", Wheel{{}, 0, 1}},
      // Nothing to scroll.
      {R"({"type":"wheel","x":0.5,"y":0.5,"dx":0,"dy":0})", Ignored{}},
      {R"({"type":"wheel","dx":0.9,"dy":-0.9})", Ignored{}},
      {R"({"type":"wheel","dy":"3"})", Ignored{}},
      {R"({"type":"wheel"})", Ignored{}},
  });
}

TEST(ReadControl, Keys) {
  expectReads({
      {R"({"type":"key","key":"a","special":false})", key(U'a')},
      {R"({"type":"key","key":"a"})", key(U'a')},
      {R"({"type":"key","key":"ab"})", key(U'a')},
      {R"({"type":"key","key":"\u00e9t\u00e9"})", key(U'\u00e9')},
      {R"({"type":"key","key":"\ud83d\ude00"})", key(U'\U0001F600')},
      {R"({"type":"key","key":"enter","special":true})", key(SpecialKey::enter)},
      {R"({"type":"key","key":"delete","special":true})", key(SpecialKey::deleteKey)},
      {R"({"type":"key","key":"pagedown","special":true})", key(SpecialKey::pageDown)},
      {R"({"type":"key","key":"f12","special":true})", key(SpecialKey::f12)},
      // "special" that is not the boolean true: the first character.
      {R"({"type":"key","key":"enter","special":"true"})", key(U'e')},
      {R"({"type":"key","key":"enter","special":1})", key(U'e')},
      // Nothing to type.
      {R"({"type":"key","key":"F5","special":true})", Ignored{}},
      {R"({"type":"key","key":"","special":true})", Ignored{}},
      {R"({"type":"key","key":""})", Ignored{}},
      {R"({"type":"key","key":7})", Ignored{}},
      {R"({"type":"key"})", Ignored{}},
      {"{\"type\":\"key\",\"key\":\"\xc3\"}", Ignored{}},
      // Modifiers belong to shortcuts only.
      {R"({"type":"key","key":"c","ctrl":true})", key(U'c')},
  });
}

TEST(ReadControl, ShortcutsHoldTheirModifiers) {
  const Modifiers ctrl{true, false, false, false};
  expectReads({
      {R"({"type":"shortcut","key":"c","special":false,"ctrl":true,"alt":false,"shift":false,"meta":false})",
       key(U'c', ctrl)},
      {R"({"type":"shortcut","key":"t","ctrl":true,"shift":true})",
       key(U't', {true, false, true, false})},
      {R"({"type":"shortcut","key":"tab","special":true,"alt":true})",
       key(SpecialKey::tab, {false, true, false, false})},
      {R"({"type":"shortcut","key":"f4","special":true,"alt":true,"meta":true})",
       key(SpecialKey::f4, {false, true, false, true})},
      // An empty key: the modifiers alone.
      {R"({"type":"shortcut","key":"","meta":true})",
       key(std::monostate{}, {false, false, false, true})},
      {R"({"type":"shortcut","special":true,"ctrl":true,"shift":true})",
       key(std::monostate{}, {true, false, true, false})},
      // A key with no modifier is still typed.
      {R"({"type":"shortcut","key":"x"})", key(U'x')},
      // Modifiers that are not the boolean true count as false.
      {R"({"type":"shortcut","key":"c","ctrl":"true","alt":1,"shift":null})", key(U'c')},
      // Nothing at all, or a key that names nothing.
      {R"({"type":"shortcut","key":"","ctrl":false})", Ignored{}},
      {R"({"type":"shortcut","ctrl":"true"})", Ignored{}},
      {R"({"type":"shortcut","key":"F5","special":true,"ctrl":true})", Ignored{}},
      {"{\"type\":\"shortcut\",\"key\":\"\x80\",\"ctrl\":true}", Ignored{}},
  });
}

TEST(ReadControl, PeerNoticesAndFiles) {
  expectReads({
      {R"({"status":"joined","type":"peer"})", Peer{Peer::Status::joined}},
      {"{\"status\":\"left\",\"type\":\"peer\"}\n", Peer{Peer::Status::left}},
      {R"({"status":"ok","type":"peer"})", Ignored{}},
      {R"({"status":"Joined","type":"peer"})", Ignored{}},
      {R"({"type":"peer"})", Ignored{}},
      {R"({"type":"file-begin","id":"m4x0abcd","name":"setup.log","size":196609})", File{}},
      {R"({"type":"file-chunk"})", File{}},
      {R"({"type":"file-whatever"})", File{}},
      {R"({"type":"file"})", Ignored{}},
      {R"({"type":"File-begin"})", Ignored{}},
  });
}

TEST(ReadControl, EverythingElseIsIgnored) {
  expectReads({
      {R"({"type":"keepalive"})", Ignored{}},
      {R"({"type":"scroll","dy":3})", Ignored{}},
      {R"({"type":"Mouse","x":0.5})", Ignored{}},
      {R"({"type":1})", Ignored{}},
      {R"({"x":0.5,"y":0.5})", Ignored{}},
      {"{}", Ignored{}},
      {"null", Ignored{}},
      {"[1,2]", Ignored{}},
      {"\"mouse\"", Ignored{}},
      {"not json", Ignored{}},
      {"", Ignored{}},
      {R"({"type":"mouse"} {})", Ignored{}},
      {R"({"type":"mouse")", Ignored{}},
      // A key given twice: the last value counts.
      {R"({"type":"peer","type":"pointer","x":0.5})", Pointer{{0.5, 0}}},
  });
}

TEST(ControlNames, ButtonsAndActionsCompareExactly) {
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

TEST(ControlNames, SpecialKeyNamesAreExact) {
  // Every name, in the order of SpecialKey.
  const std::string_view names[] = {
      "enter",  "tab",  "backspace", "esc",    "space",    "left",   "up",  "right", "down",
      "delete", "home", "end",       "pageup", "pagedown", "insert", "f1",  "f2",    "f3",
      "f4",     "f5",   "f6",        "f7",     "f8",       "f9",     "f10", "f11",   "f12"};
  static_assert(std::size(names) == std::size_t(SpecialKey::f12) + 1);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(specialKeyNamed(names[i]), SpecialKey(i)) << names[i];
  }
  for (std::string_view other : {"Enter"sv, "escape"sv, ""sv, "enter "sv, "F1"sv, "f0"sv, "f13"sv,
                                 "pageUp"sv, "page_down"sv, "del"sv, "f1\0"sv}) {
    EXPECT_EQ(specialKeyNamed(other), std::nullopt) << other;
  }
}

TEST(ControlNames, FirstCharacterOfUtf8Text) {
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
}  // namespace qd::wire
