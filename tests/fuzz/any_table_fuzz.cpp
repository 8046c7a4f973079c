// The lenient JSON reader of every control message and hello (readTable with its field
// accessors) with the name rules of wire/control.h, read the way the control messages and the
// relay's hello step read them, and the escaping writer that every sender shares.
//
// Properties: reading never throws; readStringTable agrees with readTable; a key text yields a
// first character only when it starts with well-formed UTF-8, and that character is its prefix;
// whatever the writer produces reads back to the same strings (invalid UTF-8 aside, which the
// writer replaces) and holds no raw "<", ">", "&", control character or U+2028/U+2029.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "wire/control.h"
#include "wire/json_read.h"
#include "wire/json_write.h"

namespace {

using qd::fuzz::utf8Of;
using qd::fuzz::validUtf8;

void checkFirstCharacter(std::string_view key) {
  const std::optional<char32_t> cp = qd::wire::firstCharacter(key);
  if (cp) {
    FUZZ_CHECK(*cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF));
    FUZZ_CHECK(key.starts_with(utf8Of(*cp)));
  } else {
    for (std::size_t len = 1; len <= 4 && len <= key.size(); ++len) {
      FUZZ_CHECK(!validUtf8(key.substr(0, len)));
    }
  }
}

// What a writer put out: safe to embed in a page and a valid line of JSON.
void checkWritten(std::string_view out) {
  FUZZ_CHECK(out.ends_with("}\n"));
  FUZZ_CHECK(validUtf8(out));
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string_view::npos);
}

// Writes the pairs, reads them back and compares what the writer keeps as it is. A key given
// twice keeps its last value; the keys are compared only when all of them are valid UTF-8 (an
// invalid one becomes U+FFFD and may then equal another).
void checkRoundTrip(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string_view, std::string_view>> fields(pairs.begin(), pairs.end());
  const std::string out = qd::wire::writeSortedObject(fields);
  checkWritten(out);
  const auto back = qd::wire::readStringTable(out);
  FUZZ_CHECK(back.has_value());
  bool keysValid = true;
  std::map<std::string, std::string> expected;
  for (const auto& [key, value] : pairs) {
    keysValid = keysValid && validUtf8(key);
    expected[key] = value;
  }
  for (const auto& [key, value] : *back) FUZZ_CHECK(validUtf8(key) && validUtf8(value));
  if (!keysValid) return;
  FUZZ_CHECK(back->size() == expected.size());
  for (const auto& [key, value] : expected) {
    const auto it = back->find(key);
    FUZZ_CHECK(it != back->end());
    if (validUtf8(value)) FUZZ_CHECK(it->second == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);

  const auto table = qd::wire::readTable(input);
  const auto strings = qd::wire::readStringTable(input);
  if (!table) {
    FUZZ_CHECK(!strings);
  } else {
    bool allStrings = true;
    for (const auto& member : *table) {
      allStrings = allStrings && (member.value().is_string() || member.value().is_null());
    }
    FUZZ_CHECK(strings.has_value() == allStrings);
    if (strings) {
      FUZZ_CHECK(strings->size() == table->size());
      for (const auto& [key, value] : *strings) {
        FUZZ_CHECK(qd::wire::stringField(*table, key) == value);
      }
    }

    // The fields as the control reader and the relay read them.
    const std::string type = qd::wire::stringField(*table, "type");
    (void)qd::wire::stringField(*table, "role");
    (void)qd::wire::stringField(*table, "code");
    const double x = qd::wire::numberField(*table, "x");
    const double y = qd::wire::numberField(*table, "y");
    (void)std::isfinite(x + y);
    (void)qd::wire::mouseButtonNamed(qd::wire::stringField(*table, "button"));
    (void)qd::wire::buttonActionNamed(qd::wire::stringField(*table, "action"));
    const std::string key = qd::wire::stringField(*table, "key");
    if (qd::wire::boolField(*table, "special")) {
      (void)qd::wire::specialKeyNamed(key);
    } else {
      checkFirstCharacter(key);
    }

    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& member : *table) {
      if (const auto* s = member.value().if_string()) {
        pairs.emplace_back(std::string(member.key()), std::string(s->data(), s->size()));
      }
    }
    checkRoundTrip(pairs);
  }

  // The raw input as a key and as a value, to reach the writer with any bytes at all.
  checkFirstCharacter(input);
  checkRoundTrip({{"v", std::string(input)}, {std::string(input), "k"}});
  return 0;
}
