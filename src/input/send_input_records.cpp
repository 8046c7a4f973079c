#include "platform/windows/send_input_records.h"

#include <optional>

#include "input/input_rules.h"

namespace qd {
namespace {

std::uint16_t virtualKey(SpecialKey key) {
  switch (key) {
    case SpecialKey::enter:
      return 13;  // VK_RETURN
    case SpecialKey::tab:
      return 9;  // VK_TAB
    case SpecialKey::backspace:
      return 8;  // VK_BACK
    case SpecialKey::esc:
      return 27;  // VK_ESCAPE
    case SpecialKey::space:
      return 32;  // VK_SPACE
    case SpecialKey::left:
      return 37;  // VK_LEFT
    case SpecialKey::up:
      return 38;  // VK_UP
    case SpecialKey::right:
      return 39;  // VK_RIGHT
    case SpecialKey::down:
      return 40;  // VK_DOWN
    case SpecialKey::deleteKey:
      return 46;  // VK_DELETE
  }
  return 0;
}

// position × 65535 ÷ size. An absurd position, whose product leaves the 64-bit range or whose
// result leaves the 32-bit range, wraps instead of overflowing: its result is unspecified.
std::int32_t normalized(std::int64_t position, std::int64_t size) {
  const auto product = std::int64_t(std::uint64_t(position) * 65535u);
  return std::int32_t(product / size);
}

keyInput keyEvent(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  keyInput event;
  event.Vk = vk;
  event.Scan = scan;
  event.Flags = flags;
  return event;
}

}  // namespace

std::vector<mouseInput> mouseEvents(std::int64_t x, std::int64_t y, std::string_view button,
                                    std::string_view action, std::int64_t screenW,
                                    std::int64_t screenH) {
  if (screenW < 1) screenW = 1;
  if (screenH < 1) screenH = 1;
  const bool right = mouseButtonNamed(button) == MouseButton::right;
  const std::uint32_t down = mouseAbsolute | mouseMove | (right ? mouseRightDown : mouseLeftDown);
  const std::uint32_t up = mouseAbsolute | mouseMove | (right ? mouseRightUp : mouseLeftUp);
  std::vector<std::uint32_t> flags;
  switch (buttonActionNamed(action)) {
    case ButtonAction::press:
      flags = {down};
      break;
    case ButtonAction::release:
      flags = {up};
      break;
    case ButtonAction::click:
      flags = {down, up};
      break;
  }
  std::vector<mouseInput> events;
  for (std::uint32_t f : flags) {
    mouseInput event;
    event.Dx = normalized(x, screenW);
    event.Dy = normalized(y, screenH);
    event.Flags = f;
    events.push_back(event);
  }
  return events;
}

std::vector<keyInput> keyEvents(std::string_view name, bool special) {
  if (special) {
    std::optional<SpecialKey> key = specialKeyNamed(name);
    if (!key) return {};
    return {keyEvent(virtualKey(*key), 0, 0), keyEvent(virtualKey(*key), 0, keyUp)};
  }
  std::optional<char32_t> cp = firstCharacter(name);
  if (!cp) return {};
  std::vector<std::uint16_t> units;
  if (*cp < 0x10000) {
    units = {std::uint16_t(*cp)};
  } else {
    units = {std::uint16_t(0xd800 + ((*cp - 0x10000) >> 10)),
             std::uint16_t(0xdc00 + ((*cp - 0x10000) & 0x3ff))};
  }
  std::vector<keyInput> events;
  for (std::uint16_t unit : units) {
    events.push_back(keyEvent(0, unit, keyUnicode));
    events.push_back(keyEvent(0, unit, keyUnicode | keyUp));
  }
  return events;
}

}  // namespace qd
