#include "input/input_rules.h"

#include <array>
#include <utility>

namespace qd {

MouseButton mouseButtonNamed(std::string_view button) noexcept {
  return button == "right" ? MouseButton::right : MouseButton::left;
}

ButtonAction buttonActionNamed(std::string_view action) noexcept {
  if (action == "down") return ButtonAction::press;
  if (action == "up") return ButtonAction::release;
  return ButtonAction::click;
}

std::optional<SpecialKey> specialKeyNamed(std::string_view name) noexcept {
  static constexpr std::array<std::pair<std::string_view, SpecialKey>, 10> kNames{{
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

}  // namespace qd
