// The checks a request must pass before it is upgraded to a WebSocket connection, with the
// exact refusal for each, tested in this order: Connection lacks "upgrade", Upgrade lacks
// "websocket" (400); method not GET (405); Sec-WebSocket-Version lacks "13" (400);
// Sec-WebSocket-Key not the Base64 form of 16 bytes (400). Tokens compare without case.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qd::relay {

struct UpgradeRefusal {
  unsigned status;        // 400, 405 or 431
  std::string_view body;  // "Bad Request\n", "Method Not Allowed\n", ...
};

std::optional<UpgradeRefusal> checkUpgrade(const boost::beast::http::request_header<>& req);

// The largest request header block read; a larger one is refused with kHeadersTooLarge.
inline constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
inline constexpr UpgradeRefusal kHeadersTooLarge{431, "Request Header Fields Too Large\n"};

// The answer to an upgrade that passed checkUpgrade: status 101 with the headers RFC 6455 asks
// for (Upgrade, Connection, Sec-WebSocket-Accept for `key`) and nothing else.
std::string upgradeAnswer(std::string_view key);

// The refusal as an HTTP response: the status, a plain-text body and the header
// "Sec-Websocket-Version: 13".
boost::beast::http::response<boost::beast::http::string_body> refusalResponse(
    const UpgradeRefusal& refusal, unsigned version, bool keepAlive);

// Whether any of the comma-separated tokens in any `name` header equals `token`, ignoring
// letter case and the spaces and tabs around each token.
bool headerHasToken(const boost::beast::http::fields& fields, std::string_view name,
                    std::string_view token);

// Whether `key` is standard padded Base64 of exactly 16 bytes.
bool isValidChallengeKey(std::string_view key);

}  // namespace qd::relay
