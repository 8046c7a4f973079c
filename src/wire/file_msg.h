// The file-transfer record that carries "file-begin", "file-chunk" and "file-done" in either
// direction, with its writer and its strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd::wire {

// Fields cross the wire, hence the upper-case names. Keys: "type", "id", "name", "size",
// "i", "data".
struct fileMsg {
  std::string Type;
  std::string ID;
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t I = 0;
  std::string Data;  // Base64, standard alphabet, padded
};

// All six keys in field order, escaped like every other message, no line feed.
std::string writeFileMsg(const fileMsg& msg);

// Strict reading: a missing key or null leaves the field at "" or 0; a value of the wrong
// JSON type (an integer written with a fraction or exponent, or outside 64-bit signed range,
// included) rejects the whole message with nullopt, as does text that is not an object.
// The literal null reads as an all-empty record.
std::optional<fileMsg> readFileMsg(std::string_view text);

}  // namespace qd::wire
