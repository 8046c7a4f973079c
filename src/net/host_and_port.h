// "HOST:PORT" as the relay's options and a cluster's addresses write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd::net {

struct HostAndPort {
  std::string host;  // a name or an address (IPv6 without its brackets)
  std::uint16_t port = 0;
};

// A host that is not empty, then ":" and a port of 1-65535 in digits; brackets around the host
// (an IPv6 address) are taken off. nullopt for anything else.
std::optional<HostAndPort> splitHostAndPort(std::string_view text);

}  // namespace qd::net
