#include "wire/json_read.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <utility>

namespace qd::wire {

std::optional<boost::json::object> readTable(std::string_view text) {
  try {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::json::error_code ec;
    // parse() takes one value with white space around it and reports anything after it as
    // an error. The object it builds keeps the last value of a repeated key.
    boost::json::value value =
        boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);
    if (ec) return std::nullopt;
    if (value.is_null()) return boost::json::object();
    if (auto* object = value.if_object()) return std::move(*object);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::string stringField(const boost::json::object& table, std::string_view key) {
  const boost::json::value* value = table.if_contains(key);
  if (value == nullptr) return {};
  if (const auto* s = value->if_string()) return std::string(s->data(), s->size());
  return {};
}

double numberField(const boost::json::object& table, std::string_view key) {
  const boost::json::value* value = table.if_contains(key);
  if (value == nullptr) return 0;
  switch (value->kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value->get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value->get_uint64());
    case boost::json::kind::double_:
      return value->get_double();
    default:
      return 0;
  }
}

bool boolField(const boost::json::object& table, std::string_view key) {
  const boost::json::value* value = table.if_contains(key);
  if (value == nullptr) return false;
  if (const bool* b = value->if_bool()) return *b;
  return false;
}

std::optional<std::map<std::string, std::string>> readStringTable(std::string_view text) {
  try {
    std::optional<boost::json::object> table = readTable(text);
    if (!table) return std::nullopt;
    std::map<std::string, std::string> result;
    for (const auto& entry : *table) {
      const boost::json::value& value = entry.value();
      std::string str;
      if (const auto* s = value.if_string()) {
        str.assign(s->data(), s->size());
      } else if (!value.is_null()) {
        return std::nullopt;
      }
      result.insert_or_assign(std::string(entry.key().data(), entry.key().size()), std::move(str));
    }
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qd::wire
