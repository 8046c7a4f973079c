// Relay addresses as the help session dials them: the parts of a "ws://" or "wss://" URL, and
// the proxy (if any) that the usual environment variables choose for it.
#pragma once

#include "base/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qd::agent {

struct RelayURL {
  bool secure = false;     // "wss://"
  std::string host;        // name or address, without IPv6 brackets
  std::string port;        // decimal; 80 or 443 when the URL names none
  std::string target;      // path and query, "/" at least; the fragment is dropped
  std::string hostHeader;  // the URL's host and port as written, for the Host field
};

// Parses "ws://host[:port][/path][?query]" or the same with "wss://" (scheme in any case,
// user information ignored). Any other scheme, an empty host or a bad port gives an error.
Result<RelayURL> parseRelayURL(std::string_view url);

// An HTTP proxy to tunnel through with CONNECT.
struct ProxyEndpoint {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." for a proxy URL with user information, else ""
};

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup systemEnvironment();

// The proxy for `url`: HTTPS_PROXY / https_proxy for "wss://", HTTP_PROXY / http_proxy for
// "ws://" (the upper-case name first), unless NO_PROXY / no_proxy exempts the host ("*", a
// domain and its subdomains, ".domain" for subdomains only, an address, a CIDR block, each
// with an optional port). "localhost" and loopback addresses never go through a proxy.
// nullopt means a direct connection; an error means the proxy setting cannot be used (a
// scheme other than "http", no host), and the dial then fails.
Result<std::optional<ProxyEndpoint>> proxyFor(const RelayURL& url, const EnvLookup& env);

}  // namespace qd::agent
