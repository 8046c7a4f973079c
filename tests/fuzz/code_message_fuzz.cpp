// The agent's reading of the relay's first reply (the code message): an object of string or
// null values whose "type" is "code". The reply text comes from the relay, so anything may
// arrive, the relay's error messages included.
//
// Properties: the reply is taken exactly when it is an object of strings and nulls with "type"
// "code", and its code is the "code" member as the lenient reader sees it; every message that
// the relay writes itself (code message, peer notices, error messages) and the customer hello
// read back to their fields, whatever text they carry.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "wire/json_read.h"
#include "wire/messages.h"

namespace {

using qd::fuzz::validUtf8;

// The agent's rule, as its session reads the first reply.
std::optional<std::string> codeOf(std::string_view reply) {
  auto table = qd::wire::readStringTable(reply);
  if (!table || (*table)["type"] != "code") return std::nullopt;
  return (*table)["code"];
}

void checkMessage(const std::string& text, std::string_view key, std::string_view value,
                  std::string_view type) {
  FUZZ_CHECK(text.ends_with("}\n"));
  FUZZ_CHECK(text.find('\n') == text.size() - 1);
  const auto table = qd::wire::readStringTable(text);
  FUZZ_CHECK(table && table->size() == 2);
  FUZZ_CHECK(table->at("type") == type);
  FUZZ_CHECK(table->contains(std::string(key)));
  if (validUtf8(value)) FUZZ_CHECK(table->at(std::string(key)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);

  const std::optional<std::string> code = codeOf(input);
  const auto table = qd::wire::readTable(input);
  if (code) {
    FUZZ_CHECK(table.has_value());
    FUZZ_CHECK(qd::wire::stringField(*table, "type") == "code");
    FUZZ_CHECK(qd::wire::stringField(*table, "code") == *code);
    for (const auto& member : *table) {
      FUZZ_CHECK(member.value().is_string() || member.value().is_null());
    }
  } else if (table && qd::wire::stringField(*table, "type") == "code") {
    // Refused although its type says code: some member is neither a string nor null.
    bool other = false;
    for (const auto& member : *table) {
      other = other || !(member.value().is_string() || member.value().is_null());
    }
    FUZZ_CHECK(other);
  }

  // The relay's own messages with the input as their text.
  const std::string text(input);
  checkMessage(qd::wire::codeMessage(text), "code", text, "code");
  const auto again = codeOf(qd::wire::codeMessage(text));
  FUZZ_CHECK(again.has_value());
  if (validUtf8(text)) FUZZ_CHECK(*again == text);
  checkMessage(qd::wire::peerNotice(text), "status", text, "peer");
  checkMessage(qd::wire::errorMessage(text), "message", text, "error");
  FUZZ_CHECK(!codeOf(qd::wire::errorMessage(text)));
  FUZZ_CHECK(!codeOf(qd::wire::peerNotice(text)));
  FUZZ_CHECK(qd::wire::readStringTable(qd::wire::customerHello())->at("role") == "customer");
  return 0;
}
