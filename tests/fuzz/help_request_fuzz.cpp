// The console's reading of a help request body ({"server": "..."}, the member name in any
// letter case, only the first JSON value read).
//
// Properties: reading never throws; once a body has given a server, nothing appended after it
// changes that server (only the first value counts); a request written with any server text,
// under a member name in mixed case and after other members, gives that text back.
#include <cstdint>
#include <string>

#include "console/help_request.h"
#include "fuzz_support.h"
#include "wire/json_write.h"

namespace {
using qd::fuzz::validUtf8;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);
  // The input is a body, optionally followed by a NUL and text to append after it.
  const auto fields = qd::fuzz::splitFields(input, '\0', 2);
  const std::string_view body = fields[0];

  const std::string server = qd::console::readHelpServer(body);
  if (fields.size() == 2) {
    const std::string longer = std::string(body) + std::string(fields[1]);
    const std::string again = qd::console::readHelpServer(longer);
    if (!server.empty()) FUZZ_CHECK(again == server);
  }
  (void)qd::console::readHelpServer(input);

  // The page's request, with the input as the server field.
  std::string request = "{\"relay\":1,\"SeRvEr\":";
  qd::wire::appendQuoted(request, input);
  request += ",\"other\":[null,{\"server\":2}]}";
  const std::string back = qd::console::readHelpServer(request);
  FUZZ_CHECK(validUtf8(back));
  if (validUtf8(input)) FUZZ_CHECK(back == input);
  FUZZ_CHECK(qd::console::readHelpServer(request + "garbage{") == back);
  return 0;
}
