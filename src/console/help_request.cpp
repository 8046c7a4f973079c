#include "console/help_request.h"

#include "base/ascii_text.h"

#include <boost/json/stream_parser.hpp>

namespace qd::console {

std::string readHelpServer(std::string_view body) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value.
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return {};
  if (!parser.done()) parser.finish(ec);  // a number at the end of the body ends with it
  if (ec || !parser.done()) return {};
  boost::json::value value = parser.release();
  const auto* object = value.if_object();
  if (!object) return {};
  std::string server;
  for (const auto& member : *object) {
    if (!equalsIgnoringAsciiCase(member.key(), "server")) continue;
    const auto* text = member.value().if_string();
    server = text ? std::string(*text) : std::string();
  }
  return server;
}

}  // namespace qd::console
