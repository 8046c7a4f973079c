// Which requests the console answers. Binding to loopback does not keep other web sites out:
// any page the person visits can send requests to the console, and DNS rebinding can make
// one look same-origin. So every route answers only requests whose Host names the console
// itself, and the "/api/" routes also refuse requests that a browser marks as coming from
// another site. Requests without browser headers (command-line clients) pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd::console {

struct RequestOrigin {
  std::optional<std::string_view> host;          // the Host header, when present
  std::optional<std::string_view> origin;        // the Origin header, when present
  std::optional<std::string_view> secFetchSite;  // the Sec-Fetch-Site header, when present
  std::string_view path;                         // without the query string
};

// The reason the request is refused (answered 403 with it and a line feed), or nullopt.
std::optional<std::string> refuseRequest(const RequestOrigin& request, std::uint16_t consolePort);

}  // namespace qd::console
