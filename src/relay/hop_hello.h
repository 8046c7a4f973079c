// The hello that opens a hop: the WebSocket a node of a cluster opens to the node that holds a
// room, for a technician who reached the cluster through another node. It names the room's
// code and the technician's address, and proves that a node of the same cluster wrote it:
//
//   {"client":"203.0.113.7:51234","code":"123456","proof":"<64 hex>","role":"hop","time":"<s>"}
//
// The proof is HMAC-SHA256, keyed with the cluster's shared key, of the code, the client and the
// time (Unix seconds). A node takes a hop hello whose proof holds and whose time is within
// kHopHelloLifetime of its own clock; anyone else's hello with role "hop" is refused.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qd::relay {

inline constexpr std::string_view kHopRole = "hop";
inline constexpr std::chrono::seconds kHopHelloLifetime{60};

std::string hopHello(std::string_view key, std::string_view code, std::string_view client,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct HopClaim {
  std::string code;
  std::string client;
};

// What a hop hello (already parsed, role "hop") vouches for, when its proof holds under `key`
// and it is fresh; nullopt otherwise, and always when `key` is empty.
std::optional<HopClaim> checkHopHello(
    std::string_view key, const boost::json::object& hello,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qd::relay
