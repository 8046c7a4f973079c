// JSON reading for messages that arrive from outside. Every reader is total: malformed input
// gives "absent" (std::nullopt), never an exception.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qd::wire {

// Reads one JSON object (white space around it allowed, nothing else after it). The literal
// null reads as an empty object; any other non-object, or malformed JSON, gives nullopt.
// Invalid UTF-8 inside strings is accepted as it stands. For a key given twice the last
// value counts.
std::optional<boost::json::object> readTable(std::string_view text);

// Lenient field access on a table: a value of the wrong JSON type counts as absent.
std::string stringField(const boost::json::object& table, std::string_view key);  // else ""
double numberField(const boost::json::object& table, std::string_view key);       // else 0
bool boolField(const boost::json::object& table, std::string_view key);           // else false

// Reads the first reply to a customer hello: an object whose every value is a string or
// null (null reads as ""). Anything else gives nullopt.
std::optional<std::map<std::string, std::string>> readStringTable(std::string_view text);

}  // namespace qd::wire
