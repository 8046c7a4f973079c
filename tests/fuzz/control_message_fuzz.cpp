// The agent's one reading of every control message from the relay (wire::readControl): the
// technician's mouse, pointer, wheel, key and shortcut messages, the relay's peer notices and
// file messages, from any text at all.
//
// Properties: reading never throws; a text that is not a JSON object (or null) is ignored; a
// "type" beginning with "file-" is a file message and nothing else is; wheel notches are whole,
// within the bound and never both 0; a typed character is a Unicode scalar value whose UTF-8
// begins the "key" text; a key message holds no modifiers, and only a shortcut with a modifier
// may have no key. Messages written with the input as their key text, and with whole numbers
// taken from it as notches, modifiers and places, read back to exactly those values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "fuzz_support.h"
#include "wire/control.h"
#include "wire/json_read.h"
#include "wire/json_write.h"

namespace {

using namespace qd;
using qd::fuzz::utf8Of;
using qd::fuzz::validUtf8;

// What holds for any message read, whatever its text.
void checkShape(std::string_view input, const wire::Control& control) {
  const auto table = wire::readTable(input);
  if (!table) {
    FUZZ_CHECK(std::holds_alternative<wire::Ignored>(control));
    return;
  }
  const std::string type = wire::stringField(*table, "type");
  FUZZ_CHECK(std::holds_alternative<wire::File>(control) == type.starts_with("file-"));

  if (const auto* wheel = std::get_if<wire::Wheel>(&control)) {
    FUZZ_CHECK(type == "wheel");
    FUZZ_CHECK(wheel->dx != 0 || wheel->dy != 0);
    FUZZ_CHECK(std::abs(wheel->dx) <= wire::kMaxWheelNotches);
    FUZZ_CHECK(std::abs(wheel->dy) <= wire::kMaxWheelNotches);
  } else if (const auto* key = std::get_if<wire::Key>(&control)) {
    FUZZ_CHECK(type == "key" || type == "shortcut");
    const KeyEvent& event = key->event;
    if (type == "key") FUZZ_CHECK(!event.modifiers.any());
    const std::string text = wire::stringField(*table, "key");
    if (std::holds_alternative<std::monostate>(event.key)) {
      FUZZ_CHECK(type == "shortcut" && text.empty() && event.modifiers.any());
    } else if (const auto* c = std::get_if<char32_t>(&event.key)) {
      FUZZ_CHECK(*c <= 0x10FFFF && !(*c >= 0xD800 && *c <= 0xDFFF));
      FUZZ_CHECK(text.starts_with(utf8Of(*c)));
    } else {
      FUZZ_CHECK(wire::specialKeyNamed(text) == std::get<SpecialKey>(event.key));
    }
  } else if (std::holds_alternative<wire::Mouse>(control)) {
    FUZZ_CHECK(type == "mouse");
  } else if (std::holds_alternative<wire::Pointer>(control)) {
    FUZZ_CHECK(type == "pointer");
  } else if (std::holds_alternative<wire::Peer>(control)) {
    FUZZ_CHECK(type == "peer");
  }
}

// A message of `type` with `key` as its key text (escaped as every sender escapes it) and the
// raw JSON members `extra` ("" or `"name":value,...`).
std::string messageWith(std::string_view type, std::string_view key, const std::string& extra) {
  const std::string written = wire::writeSortedObject({{"key", key}, {"type", type}});
  return extra.empty() ? written : "{" + extra + "," + written.substr(1);
}

// Key and shortcut messages around the input as key text read back to its first character, or
// to the special key it names.
void checkKeyRoundTrip(std::string_view text, unsigned bits) {
  if (!validUtf8(text)) return;  // the writer would replace the bad bytes
  const bool special = (bits & 16) != 0;
  const Modifiers modifiers{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
  const auto flag = [](const char* name, bool on) {
    return std::string("\"") + name + "\":" + (on ? "true" : "false");
  };
  const std::string specialMember = flag("special", special);

  std::optional<KeyIdentity> want;
  if (special) {
    if (auto key = wire::specialKeyNamed(text)) want = KeyIdentity(*key);
  } else if (auto c = wire::firstCharacter(text)) {
    want = KeyIdentity(*c);
  }

  const wire::Control key = wire::readControl(messageWith("key", text, specialMember));
  if (want) {
    FUZZ_CHECK(key == wire::Control(wire::Key{KeyEvent{*want, {}}}));
  } else {
    FUZZ_CHECK(std::holds_alternative<wire::Ignored>(key));
  }

  const std::string members = specialMember + "," + flag("ctrl", modifiers.ctrl) + "," +
                              flag("alt", modifiers.alt) + "," + flag("shift", modifiers.shift) +
                              "," + flag("meta", modifiers.meta);
  const wire::Control shortcut = wire::readControl(messageWith("shortcut", text, members));
  if (text.empty()) want = KeyIdentity(std::monostate{});
  if (want && (modifiers.any() || !text.empty())) {
    FUZZ_CHECK(shortcut == wire::Control(wire::Key{KeyEvent{*want, modifiers}}));
  } else {
    FUZZ_CHECK(std::holds_alternative<wire::Ignored>(shortcut));
  }
}

// Wheel and pointer messages with whole numbers taken from the input read back to them, the
// notches within the bound.
void checkNumbers(std::string_view input) {
  std::int64_t n[4] = {};
  std::memcpy(n, input.data(), std::min(input.size(), sizeof n));
  // Numbers of up to 2^53 are exact as doubles; larger ones are kept to that range.
  for (std::int64_t& v : n) v = std::clamp<std::int64_t>(v, -(1LL << 53), 1LL << 53);
  const std::string text = "{\"type\":\"wheel\",\"x\":" + std::to_string(n[0]) +
                           ",\"y\":" + std::to_string(n[1]) + ",\"dx\":" + std::to_string(n[2]) +
                           ",\"dy\":" + std::to_string(n[3]) + "}";
  const wire::Control control = wire::readControl(text);
  const auto bound = [](std::int64_t v) {
    return int(std::clamp<std::int64_t>(v, -wire::kMaxWheelNotches, wire::kMaxWheelNotches));
  };
  const wire::Fraction at{double(n[0]), double(n[1])};
  if (n[2] == 0 && n[3] == 0) {
    FUZZ_CHECK(std::holds_alternative<wire::Ignored>(control));
  } else {
    FUZZ_CHECK(control == wire::Control(wire::Wheel{at, bound(n[2]), bound(n[3])}));
  }
  const std::string pointer = "{\"type\":\"pointer\",\"x\":" + std::to_string(n[0]) +
                              ",\"y\":" + std::to_string(n[1]) + "}";
  FUZZ_CHECK(wire::readControl(pointer) == wire::Control(wire::Pointer{at}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);
  checkShape(input, wire::readControl(input));
  const unsigned bits = input.empty() ? 0 : static_cast<unsigned char>(input.back());
  checkKeyRoundTrip(input, bits);
  checkKeyRoundTrip(input.substr(0, input.empty() ? 0 : input.size() - 1), bits);
  checkNumbers(input);
  return 0;
}
