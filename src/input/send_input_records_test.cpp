#include "input/send_input_records.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

namespace qd {
namespace {

struct Mouse {
  std::int32_t dx, dy;
  std::uint32_t flags;
  std::int32_t data = 0;
  bool operator==(const Mouse&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Mouse& m) {
  return out << "{" << m.dx << "," << m.dy << " flags 0x" << std::hex << m.flags << std::dec
             << " data " << m.data << "}";
}

std::vector<Mouse> plain(const std::vector<mouseInput>& events) {
  std::vector<Mouse> out;
  for (const mouseInput& e : events) {
    EXPECT_EQ(e.Type, inputMouse);
    EXPECT_EQ(e.Pad | e.Time | e.Pad2, 0u);
    EXPECT_EQ(e.Extra, 0u);
    out.push_back({e.Dx, e.Dy, e.Flags, std::int32_t(e.Data)});
  }
  return out;
}

constexpr auto left = MouseButton::left;
constexpr auto right = MouseButton::right;
constexpr auto press = ButtonAction::press;
constexpr auto release = ButtonAction::release;
constexpr auto click = ButtonAction::click;

TEST(SendInputRecords, MouseEventsOnAFullHdScreen) {
  struct Case {
    MouseEvent event;
    std::vector<Mouse> want;
  } cases[] = {
      {{{960, 270}, left, click}, {{32767, 16383, 0x8003}, {32767, 16383, 0x8005}}},
      {{{1919, 0}, left, press}, {{65500, 0, 0x8003}}},
      {{{1920, 1080}, left, release}, {{65535, 65535, 0x8005}}},
      {{{0, 0}, right, click}, {{0, 0, 0x8009}, {0, 0, 0x8011}}},
      {{{0, 0}, right, press}, {{0, 0, 0x8009}}},
      {{{0, 0}, right, release}, {{0, 0, 0x8011}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain(mouseEvents(c.event, 1920, 1080)), c.want)
        << c.event.at.x << "," << c.event.at.y << " button " << int(c.event.button) << " action "
        << int(c.event.action);
  }
  // A screen size below 1 counts as 1; an absurd position does not trap.
  EXPECT_EQ(plain(mouseEvents({{1, 1}, left, press}, 0, -3)),
            (std::vector<Mouse>{{65535, 65535, 0x8003}}));
  EXPECT_EQ(mouseEvents({{INT64_MAX, INT64_MIN}, left, click}, 1920, 1080).size(), 2u);
}

TEST(SendInputRecords, PointerMovesWithoutAButton) {
  EXPECT_EQ(plain(pointerEvents({960, 270}, 1920, 1080)),
            (std::vector<Mouse>{{32767, 16383, 0x8001}}));
  EXPECT_EQ(plain(pointerEvents({1366, 0}, 1366, 768)), (std::vector<Mouse>{{65535, 0, 0x8001}}));
}

TEST(SendInputRecords, WheelMovesThenScrollsVerticallyThenHorizontally) {
  const ScreenPoint at{960, 270};
  struct Case {
    int dx, dy;
    std::vector<Mouse> want;
  } cases[] = {
      // dy > 0 scrolls down: a negative movement on Windows.
      {0, 3, {{32767, 16383, 0x8001}, {32767, 16383, 0x8800, -360}}},
      {0, -1, {{32767, 16383, 0x8001}, {32767, 16383, 0x8800, 120}}},
      // dx > 0 scrolls right: a positive movement.
      {2, 0, {{32767, 16383, 0x8001}, {32767, 16383, 0x9000, 240}}},
      {-50, 0, {{32767, 16383, 0x8001}, {32767, 16383, 0x9000, -6000}}},
      {-1,
       50,
       {{32767, 16383, 0x8001}, {32767, 16383, 0x8800, -6000}, {32767, 16383, 0x9000, -120}}},
      {0, 0, {}},
      // Beyond the 32-bit range the movement stops at its ends.
      {INT_MAX,
       INT_MIN,
       {{32767, 16383, 0x8001},
        {32767, 16383, 0x8800, INT32_MAX},
        {32767, 16383, 0x9000, INT32_MAX}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain(wheelEvents({at, c.dx, c.dy}, 1920, 1080)), c.want)
        << "dx " << c.dx << " dy " << c.dy;
  }
}

struct Key {
  std::uint16_t vk, scan;
  std::uint32_t flags;
  bool operator==(const Key&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Key& k) {
  return out << "{vk 0x" << std::hex << k.vk << " scan 0x" << k.scan << " flags " << k.flags
             << std::dec << "}";
}

std::vector<Key> plain(const std::vector<keyInput>& events) {
  std::vector<Key> out;
  for (const keyInput& e : events) {
    EXPECT_EQ(e.Type, inputKeyboard);
    EXPECT_EQ(e.Pad | e.Time | e.Pad2, 0u);
    EXPECT_EQ(e.Extra, 0u);
    for (std::uint8_t b : e.Rest) EXPECT_EQ(b, 0);
    out.push_back({e.Vk, e.Scan, e.Flags});
  }
  return out;
}

// A US layout's answers for a few characters, and a record of what was asked.
struct FakeLayout {
  std::string asked;
  CharToVirtualKey lookUp() {
    return [this](char16_t c) -> std::optional<CharacterKey> {
      asked += char(c < 0x80 ? c : '?');
      if (c >= 'a' && c <= 'z') return CharacterKey{std::uint16_t(c - 'a' + 'A'), false};
      if (c >= 'A' && c <= 'Z') return CharacterKey{std::uint16_t(c), true};
      if (c == '+') return CharacterKey{0xbb, true};  // Shift and the "=" key
      if (c == '=') return CharacterKey{0xbb, false};
      return std::nullopt;  // é, €, Ω: no key of their own
    };
  }
};

// Down and up of a virtual key, as records.
Key down(std::uint16_t vk) {
  return {vk, 0, 0};
}
Key up(std::uint16_t vk) {
  return {vk, 0, 2};
}
// A character typed as itself.
Key unicodeDown(std::uint16_t unit) {
  return {0, unit, 4};
}
Key unicodeUp(std::uint16_t unit) {
  return {0, unit, 6};
}

constexpr Modifiers none{};
constexpr Modifiers ctrl{.ctrl = true};
constexpr Modifiers shift{.shift = true};
constexpr Modifiers meta{.meta = true};
constexpr Modifiers all{.ctrl = true, .alt = true, .shift = true, .meta = true};

TEST(SendInputRecords, KeysWithoutModifiers) {
  struct Case {
    KeyIdentity key;
    std::vector<Key> want;
  } cases[] = {
      {SpecialKey::enter, {down(0x0d), up(0x0d)}},
      {SpecialKey::tab, {down(0x09), up(0x09)}},
      {SpecialKey::backspace, {down(0x08), up(0x08)}},
      {SpecialKey::esc, {down(0x1b), up(0x1b)}},
      {SpecialKey::space, {down(0x20), up(0x20)}},
      {SpecialKey::left, {down(0x25), up(0x25)}},
      {SpecialKey::up, {down(0x26), up(0x26)}},
      {SpecialKey::right, {down(0x27), up(0x27)}},
      {SpecialKey::down, {down(0x28), up(0x28)}},
      {SpecialKey::deleteKey, {down(0x2e), up(0x2e)}},
      {SpecialKey::home, {down(0x24), up(0x24)}},
      {SpecialKey::end, {down(0x23), up(0x23)}},
      {SpecialKey::pageUp, {down(0x21), up(0x21)}},
      {SpecialKey::pageDown, {down(0x22), up(0x22)}},
      {SpecialKey::insert, {down(0x2d), up(0x2d)}},
      {SpecialKey::f1, {down(0x70), up(0x70)}},
      {SpecialKey::f12, {down(0x7b), up(0x7b)}},
      // Characters are typed as themselves, whatever the layout: the layout is not asked.
      {U'e', {unicodeDown('e'), unicodeUp('e')}},
      {U'C', {unicodeDown('C'), unicodeUp('C')}},
      {U'\u00e9', {unicodeDown(0xe9), unicodeUp(0xe9)}},
      {U'\u20ac', {unicodeDown(0x20ac), unicodeUp(0x20ac)}},
      {U'\U0001F600',
       {unicodeDown(0xd83d), unicodeUp(0xd83d), unicodeDown(0xde00), unicodeUp(0xde00)}},
      {U'\U0010FFFF',
       {unicodeDown(0xdbff), unicodeUp(0xdbff), unicodeDown(0xdfff), unicodeUp(0xdfff)}},
      {char32_t(0x110000), {}},
      {std::monostate{}, {}},
  };
  for (const Case& c : cases) {
    FakeLayout layout;
    EXPECT_EQ(plain(keyEvents({c.key, none}, layout.lookUp())), c.want) << "key #" << (&c - cases);
    EXPECT_EQ(layout.asked, "");
  }
}

TEST(SendInputRecords, EveryFunctionKeyHasItsOwnVirtualKey) {
  for (int i = 0; i < 12; ++i) {
    const auto key = SpecialKey(int(SpecialKey::f1) + i);
    EXPECT_EQ(plain(keyEvents({key, none}, {})),
              (std::vector<Key>{down(std::uint16_t(0x70 + i)), up(std::uint16_t(0x70 + i))}))
        << "F" << i + 1;
  }
}

TEST(SendInputRecords, ModifiersAreHeldAroundTheKeyAndReleasedInReverse) {
  struct Case {
    KeyEvent event;
    std::vector<Key> want;
    const char* asked = "";
  } cases[] = {
      // Ctrl+C: the letter goes as its key, so that programs see the shortcut.
      {{U'c', ctrl}, {down(0x11), down('C'), up('C'), up(0x11)}, "c"},
      // Ctrl+Shift+T, as our viewer sends it: a lower case letter with Shift.
      {{U't', {.ctrl = true, .shift = true}},
       {down(0x11), down(0x10), down('T'), up('T'), up(0x10), up(0x11)},
       "t"},
      // Win+R.
      {{U'r', meta}, {down(0x5b), down('R'), up('R'), up(0x5b)}, "r"},
      // Every modifier: pressed ctrl, alt, shift, meta.
      {{U'x', all},
       {down(0x11), down(0x12), down(0x10), down(0x5b), down('X'), up('X'), up(0x5b), up(0x10),
        up(0x12), up(0x11)},
       "x"},
      // A character that needs Shift on this layout gets it, in Shift's place among the others.
      {{U'+', {.ctrl = true, .meta = true}},
       {down(0x11), down(0x10), down(0x5b), down(0xbb), up(0xbb), up(0x5b), up(0x10), up(0x11)},
       "+"},
      {{U'+', {.ctrl = true, .shift = true}},
       {down(0x11), down(0x10), down(0xbb), up(0xbb), up(0x10), up(0x11)},
       "+"},
      {{U'C', ctrl}, {down(0x11), down(0x10), down('C'), up('C'), up(0x10), up(0x11)}, "C"},
      {{U'=', ctrl}, {down(0x11), down(0xbb), up(0xbb), up(0x11)}, "="},
      // No key gives it: typed as itself within the modifiers.
      {{U'\u20ac', ctrl}, {down(0x11), unicodeDown(0x20ac), unicodeUp(0x20ac), up(0x11)}, "?"},
      // Beyond U+FFFF there is no key to ask about.
      {{U'\U0001F600', {.alt = true}},
       {down(0x12), unicodeDown(0xd83d), unicodeUp(0xd83d), unicodeDown(0xde00), unicodeUp(0xde00),
        up(0x12)}},
      // Special keys: Shift+Tab, Ctrl+Alt+Delete, Alt+F4.
      {{SpecialKey::tab, shift}, {down(0x10), down(0x09), up(0x09), up(0x10)}},
      {{SpecialKey::deleteKey, {.ctrl = true, .alt = true}},
       {down(0x11), down(0x12), down(0x2e), up(0x2e), up(0x12), up(0x11)}},
      {{SpecialKey::f4, {.alt = true}}, {down(0x12), down(0x73), up(0x73), up(0x12)}},
      // The modifiers alone: the Windows key opens the Start menu.
      {{std::monostate{}, meta}, {down(0x5b), up(0x5b)}},
      {{std::monostate{}, all},
       {down(0x11), down(0x12), down(0x10), down(0x5b), up(0x5b), up(0x10), up(0x12), up(0x11)}},
      // No character at all: nothing is pressed, not even the modifiers.
      {{char32_t(0x110000), ctrl}, {}},
  };
  for (const Case& c : cases) {
    FakeLayout layout;
    EXPECT_EQ(plain(keyEvents(c.event, layout.lookUp())), c.want) << "case #" << (&c - cases);
    EXPECT_EQ(layout.asked, c.asked) << "case #" << (&c - cases);
  }
}

TEST(SendInputRecords, WithoutALayoutAShortcutsCharacterIsTypedAsItself) {
  EXPECT_EQ(plain(keyEvents({U'c', ctrl}, {})),
            (std::vector<Key>{down(0x11), unicodeDown('c'), unicodeUp('c'), up(0x11)}));
}

}  // namespace
}  // namespace qd
