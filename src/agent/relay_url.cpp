#include "agent/relay_url.h"

#include "base/ascii_text.h"

#include "wire/base64.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace qd::agent {

namespace ip = boost::asio::ip;

namespace {

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoul(std::string(port)) <= 65535;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port". False when the form is wrong.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
    auto rest = hostport.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return true;
  }
  auto colon = hostport.find(':');
  if (colon == std::string_view::npos) {
    host = hostport;
    return true;
  }
  if (hostport.find(':', colon + 1) != std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  return true;
}

std::optional<ip::address> parseAddress(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// One NO_PROXY entry against a host (lower case) and port.
bool exempt(std::string_view entry, const std::string& host, const std::string& port,
            const std::optional<ip::address>& hostIP) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) {
    if (!hostIP) return false;
    boost::system::error_code ec;
    std::string e(entry);
    if (hostIP->is_v4()) {
      auto net = ip::make_network_v4(e, ec);
      if (ec) return false;
      auto mask = net.netmask().to_uint();
      return (hostIP->to_v4().to_uint() & mask) == (net.address().to_uint() & mask);
    }
    auto net = ip::make_network_v6(e, ec);
    if (ec) return false;
    return ip::make_network_v6(hostIP->to_v6(), net.prefix_length()).canonical() == net.canonical();
  }
  std::string ehost, eport;
  if (!splitHostPort(entry, ehost, eport)) return false;
  if (!eport.empty() && eport != port) return false;
  if (auto eIP = parseAddress(ehost)) return hostIP && *hostIP == *eIP;
  if (ehost.empty()) return false;
  if (ehost.starts_with("*.")) ehost.erase(0, 1);
  if (ehost.front() == '.') return host.ends_with(ehost);
  return host == ehost || host.ends_with("." + ehost);
}

std::optional<std::string> firstSet(const EnvLookup& env, const char* upper,
                                    const char* lowerName) {
  auto v = env(upper);
  if (!v || v->empty()) v = env(lowerName);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<RelayURL> parseRelayURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Error{"bad relay address"};
  std::string scheme = toLowerAscii(url.substr(0, sep));
  RelayURL out;
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    return Error{"bad relay address"};
  }
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!splitHostPort(authority, out.host, out.port) || out.host.empty()) {
    return Error{"bad relay address"};
  }
  if (out.port.empty()) {
    out.port = out.secure ? "443" : "80";
  } else if (!validPort(out.port)) {
    return Error{"bad relay address"};
  }
  out.hostHeader = authority;
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

EnvLookup systemEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<std::optional<ProxyEndpoint>> proxyFor(const RelayURL& url, const EnvLookup& env) {
  std::optional<ProxyEndpoint> direct;
  std::string host = toLowerAscii(url.host);
  auto hostIP = parseAddress(host);
  if (host == "localhost" || (hostIP && hostIP->is_loopback())) return direct;

  auto setting = url.secure ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                            : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (!setting) return direct;

  if (auto noProxy = firstSet(env, "NO_PROXY", "no_proxy")) {
    std::string_view list(*noProxy);
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string entry = toLowerAscii(trimWhitespace(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty() && exempt(entry, host, url.port, hostIP)) return direct;
    }
  }

  std::string_view proxy = trimWhitespace(*setting);
  auto sep = proxy.find("://");
  if (sep != std::string_view::npos) {
    if (toLowerAscii(proxy.substr(0, sep)) != "http") return Error{"unsupported proxy"};
    proxy.remove_prefix(sep + 3);
  }
  auto authority = proxy.substr(0, proxy.find_first_of("/?#"));
  ProxyEndpoint out;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string user(authority.substr(0, at));
    if (user.find(':') == std::string::npos) user += ':';
    out.authorization = "Basic " + wire::encodeBase64(user);
    authority.remove_prefix(at + 1);
  }
  if (!splitHostPort(authority, out.host, out.port) || out.host.empty()) {
    return Error{"bad proxy address"};
  }
  if (out.port.empty()) {
    out.port = "80";
  } else if (!validPort(out.port)) {
    return Error{"bad proxy address"};
  }
  return std::optional<ProxyEndpoint>(std::move(out));
}

}  // namespace qd::agent
