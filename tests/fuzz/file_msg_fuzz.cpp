// The strict reader of the file messages ("file-begin", "file-chunk", "file-done") and their
// writer.
//
// Properties: a text accepted as a file message is a readable table as well; what the writer
// makes of any record reads back to that record (strings that are not valid UTF-8 come back
// with U+FFFD, after which a second pass changes nothing); the writer's text holds all six
// keys and no raw "<", ">" or "&". Records are made both from accepted texts and straight from
// the input bytes, so that every 64-bit number and every byte string reaches the writer.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "wire/file_msg.h"
#include "wire/json_read.h"

namespace {

using qd::fuzz::validUtf8;
using qd::wire::fileMsg;

void checkString(const std::string& original, const std::string& back) {
  FUZZ_CHECK(validUtf8(back));
  if (validUtf8(original)) FUZZ_CHECK(back == original);
}

void checkWriteRead(const fileMsg& msg) {
  const std::string text = qd::wire::writeFileMsg(msg);
  FUZZ_CHECK(text.find_first_of("<>&\n") == std::string::npos);
  for (const char* key :
       {"\"type\":", "\"id\":", "\"name\":", "\"size\":", "\"i\":", "\"data\":"}) {
    FUZZ_CHECK(text.find(key) != std::string::npos);
  }
  const auto back = qd::wire::readFileMsg(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->Size == msg.Size && back->I == msg.I);
  checkString(msg.Type, back->Type);
  checkString(msg.ID, back->ID);
  checkString(msg.Name, back->Name);
  checkString(msg.Data, back->Data);
  // A second pass changes nothing more (the first one has already replaced invalid UTF-8).
  const auto again = qd::wire::readFileMsg(qd::wire::writeFileMsg(*back));
  FUZZ_CHECK(again && again->Type == back->Type && again->ID == back->ID &&
             again->Name == back->Name && again->Data == back->Data);
}

std::int64_t int64From(std::string_view bytes) {
  std::uint64_t u = 0;
  std::memcpy(&u, bytes.data(), std::min(bytes.size(), sizeof u));
  return static_cast<std::int64_t>(u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);

  const auto msg = qd::wire::readFileMsg(input);
  if (msg) {
    FUZZ_CHECK(qd::wire::readTable(input).has_value());
    checkWriteRead(*msg);
  }

  // A record straight from the bytes: two 8-byte numbers, then four strings cut at NUL.
  if (size >= 16) {
    const auto fields = qd::fuzz::splitFields(input.substr(16), '\0', 4);
    fileMsg made;
    made.Size = int64From(input.substr(0, 8));
    made.I = int64From(input.substr(8, 8));
    made.Type = std::string(fields[0]);
    if (fields.size() > 1) made.ID = std::string(fields[1]);
    if (fields.size() > 2) made.Name = std::string(fields[2]);
    if (fields.size() > 3) made.Data = std::string(fields[3]);
    checkWriteRead(made);
  }
  return 0;
}
