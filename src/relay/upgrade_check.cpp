#include "relay/upgrade_check.h"

#include "base/ascii_text.h"
#include "relay/websocket_accept.h"

namespace qd::relay {

namespace http = boost::beast::http;

namespace {
constexpr UpgradeRefusal kBadRequest{400, "Bad Request\n"};
constexpr UpgradeRefusal kMethodNotAllowed{405, "Method Not Allowed\n"};

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
}  // namespace

bool headerHasToken(const http::fields& fields, std::string_view name, std::string_view token) {
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = it->value();
    while (true) {
      auto comma = value.find(',');
      if (equalsIgnoringAsciiCase(trimBlanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isValidChallengeKey(std::string_view key) {
  // 16 bytes are 22 Base64 characters and two padding characters. The last character's
  // unused low bits are not checked, as lenient decoders accept them.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!isBase64Char(c)) return false;
  }
  return true;
}

std::optional<UpgradeRefusal> checkUpgrade(const http::request_header<>& req) {
  if (!headerHasToken(req, "Connection", "upgrade")) return kBadRequest;
  if (!headerHasToken(req, "Upgrade", "websocket")) return kBadRequest;
  if (req.method() != http::verb::get) return kMethodNotAllowed;
  if (!headerHasToken(req, "Sec-Websocket-Version", "13")) return kBadRequest;
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || !isValidChallengeKey(key->value())) return kBadRequest;
  return std::nullopt;
}

std::string upgradeAnswer(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         websocketAccept(key) + "\r\n\r\n";
}

http::response<http::string_body> refusalResponse(const UpgradeRefusal& refusal, unsigned version,
                                                  bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(refusal.status), version};
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("Sec-Websocket-Version", "13");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(refusal.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

}  // namespace qd::relay
