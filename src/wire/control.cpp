#include "wire/control.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "wire/json_read.h"

namespace qd::wire {
namespace {

using boost::json::object;

Fraction fractionOf(const object& table) {
  return {numberField(table, "x"), numberField(table, "y")};
}

// A notch count: truncated toward zero and kept within ±kMaxWheelNotches.
int notchesOf(const object& table, std::string_view name) {
  const double value = std::trunc(numberField(table, name));
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(value, double(-kMaxWheelNotches), double(kMaxWheelNotches)));
}

// The key of a "key" or "shortcut" message into `key`: a special name when "special" is true,
// else the first character of "key". False when the name is unknown or the text has no
// character. `emptyIsNone`: an empty "key" is no key at all (a shortcut of modifiers alone).
bool keyOf(const object& table, bool emptyIsNone, KeyIdentity& key) {
  const std::string text = stringField(table, "key");
  if (emptyIsNone && text.empty()) {
    key = std::monostate{};
    return true;
  }
  if (boolField(table, "special")) {
    const std::optional<SpecialKey> special = specialKeyNamed(text);
    if (special) key = *special;
    return special.has_value();
  }
  const std::optional<char32_t> character = firstCharacter(text);
  if (character) key = *character;
  return character.has_value();
}

Control readKey(const object& table) {
  KeyIdentity key;
  if (!keyOf(table, false, key)) return Ignored{};
  return Key{KeyEvent{key, {}}};
}

Control readShortcut(const object& table) {
  KeyIdentity key;
  if (!keyOf(table, true, key)) return Ignored{};
  const Modifiers modifiers{boolField(table, "ctrl"), boolField(table, "alt"),
                            boolField(table, "shift"), boolField(table, "meta")};
  if (std::holds_alternative<std::monostate>(key) && !modifiers.any()) return Ignored{};
  return Key{KeyEvent{key, modifiers}};
}

Control readWheel(const object& table) {
  Wheel wheel{fractionOf(table), notchesOf(table, "dx"), notchesOf(table, "dy")};
  if (wheel.dx == 0 && wheel.dy == 0) return Ignored{};
  return wheel;
}

Control readPeer(const object& table) {
  const std::string status = stringField(table, "status");
  if (status == "joined") return Peer{Peer::Status::joined};
  if (status == "left") return Peer{Peer::Status::left};
  return Ignored{};
}

Control readTyped(const object& table) {
  const std::string type = stringField(table, "type");
  if (type.starts_with("file-")) return File{};
  if (type == "mouse") {
    return Mouse{fractionOf(table), mouseButtonNamed(stringField(table, "button")),
                 buttonActionNamed(stringField(table, "action"))};
  }
  if (type == "pointer") return Pointer{fractionOf(table)};
  if (type == "wheel") return readWheel(table);
  if (type == "key") return readKey(table);
  if (type == "shortcut") return readShortcut(table);
  if (type == "peer") return readPeer(table);
  return Ignored{};
}

}  // namespace

Control readControl(std::string_view payload) {
  try {
    std::optional<object> table = readTable(payload);
    if (!table) return Ignored{};
    return readTyped(*table);
  } catch (...) {
    // Out of memory for the message's fields: it is lost like a malformed one.
    return Ignored{};
  }
}

MouseButton mouseButtonNamed(std::string_view button) noexcept {
  return button == "right" ? MouseButton::right : MouseButton::left;
}

ButtonAction buttonActionNamed(std::string_view action) noexcept {
  if (action == "down") return ButtonAction::press;
  if (action == "up") return ButtonAction::release;
  return ButtonAction::click;
}

std::optional<SpecialKey> specialKeyNamed(std::string_view name) noexcept {
  static constexpr std::array<std::pair<std::string_view, SpecialKey>, 27> kNames{{
      {"enter", SpecialKey::enter},
      {"tab", SpecialKey::tab},
      {"backspace", SpecialKey::backspace},
      {"esc", SpecialKey::esc},
      {"space", SpecialKey::space},
      {"left", SpecialKey::left},
      {"up", SpecialKey::up},
      {"right", SpecialKey::right},
      {"down", SpecialKey::down},
      {"delete", SpecialKey::deleteKey},
      {"home", SpecialKey::home},
      {"end", SpecialKey::end},
      {"pageup", SpecialKey::pageUp},
      {"pagedown", SpecialKey::pageDown},
      {"insert", SpecialKey::insert},
      {"f1", SpecialKey::f1},
      {"f2", SpecialKey::f2},
      {"f3", SpecialKey::f3},
      {"f4", SpecialKey::f4},
      {"f5", SpecialKey::f5},
      {"f6", SpecialKey::f6},
      {"f7", SpecialKey::f7},
      {"f8", SpecialKey::f8},
      {"f9", SpecialKey::f9},
      {"f10", SpecialKey::f10},
      {"f11", SpecialKey::f11},
      {"f12", SpecialKey::f12},
  }};
  for (const auto& [n, key] : kNames) {
    if (n == name) return key;
  }
  return std::nullopt;
}

std::optional<char32_t> firstCharacter(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return char32_t(lead);
  std::size_t length;
  char32_t cp;
  char32_t least;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, cp = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, cp = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
    cp = cp << 6 | (byte(i) & 0x3f);
  }
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return cp;
}

}  // namespace qd::wire
