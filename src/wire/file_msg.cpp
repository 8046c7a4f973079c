#include "wire/file_msg.h"

#include <boost/json/object.hpp>
#include <charconv>

#include "wire/json_read.h"
#include "wire/json_write.h"

namespace qd::wire {
namespace {

void appendInteger(std::string& out, std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf, end);
}

// A string field: a string, or null for "absent". Anything else is a type error.
bool readString(const boost::json::value& value, std::string& field) {
  if (const auto* s = value.if_string()) {
    field.assign(s->data(), s->size());
    return true;
  }
  return value.is_null();
}

// An integer field: a JSON integer in int64 range, or null for "absent". The parser gives
// int64 for every integer literal in that range ("-0" included), uint64 above it and double
// for anything written with a fraction or an exponent, or below it; those are type errors.
bool readInteger(const boost::json::value& value, std::int64_t& field) {
  if (const auto* n = value.if_int64()) {
    field = *n;
    return true;
  }
  return value.is_null();
}

}  // namespace

std::string writeFileMsg(const fileMsg& msg) {
  std::string out;
  out.reserve(msg.Data.size() + msg.Name.size() + msg.ID.size() + msg.Type.size() + 96);
  out.append("{\"type\":");
  appendQuoted(out, msg.Type);
  out.append(",\"id\":");
  appendQuoted(out, msg.ID);
  out.append(",\"name\":");
  appendQuoted(out, msg.Name);
  out.append(",\"size\":");
  appendInteger(out, msg.Size);
  out.append(",\"i\":");
  appendInteger(out, msg.I);
  out.append(",\"data\":");
  appendQuoted(out, msg.Data);
  out.push_back('}');
  return out;
}

std::optional<fileMsg> readFileMsg(std::string_view text) {
  try {
    std::optional<boost::json::object> table = readTable(text);
    if (!table) return std::nullopt;
    fileMsg msg;
    for (const auto& entry : *table) {
      const boost::json::string_view key = entry.key();
      const boost::json::value& value = entry.value();
      bool ok = true;
      if (key == "type") {
        ok = readString(value, msg.Type);
      } else if (key == "id") {
        ok = readString(value, msg.ID);
      } else if (key == "name") {
        ok = readString(value, msg.Name);
      } else if (key == "data") {
        ok = readString(value, msg.Data);
      } else if (key == "size") {
        ok = readInteger(value, msg.Size);
      } else if (key == "i") {
        ok = readInteger(value, msg.I);
      }
      if (!ok) return std::nullopt;
    }
    return msg;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qd::wire
