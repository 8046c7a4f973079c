#include "console/request_guard.h"

#include "base/ascii_text.h"

namespace qd::console {

namespace {
// "127.0.0.1:PORT" or "localhost:PORT", letter case ignored.
bool namesConsole(std::string_view hostAndPort, std::uint16_t port) {
  std::string h = toLowerAscii(hostAndPort);
  std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}
}  // namespace

std::optional<std::string> refuseRequest(const RequestOrigin& request, std::uint16_t consolePort) {
  if (!request.host || !namesConsole(*request.host, consolePort)) {
    return "Forbidden: this console answers only requests addressed to itself.";
  }
  if (!request.path.starts_with("/api/")) return std::nullopt;
  if (request.origin) {
    std::string o = toLowerAscii(*request.origin);
    if (!o.starts_with("http://") || !namesConsole(std::string_view(o).substr(7), consolePort)) {
      return "Forbidden: cross-site request.";
    }
  }
  if (request.secFetchSite) {
    std::string site = toLowerAscii(*request.secFetchSite);
    if (site != "same-origin" && site != "none") return "Forbidden: cross-site request.";
  }
  return std::nullopt;
}

}  // namespace qd::console
