// The client end of a hop: the WebSocket a node of a cluster opens to the node that holds a
// room, on behalf of one technician. It is a relay Connection that writes as a client.
#pragma once

#include "net/host_and_port.h"
#include "relay/connection.h"
#include "relay/relay.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qd::relay {

using WebSocketAddress = net::HostAndPort;

// "ws://HOST:PORT" (IPv6 in brackets) read whole; nullopt for anything else (another scheme, a
// path, no port, port 0).
std::optional<WebSocketAddress> parseWebSocketAddress(std::string_view url);

// Connects to the relay at `to` on `ex` (a strand or a loop run by one thread), upgrades to a
// WebSocket and sends `hello`, all within `timeout`. The connection is started (its writer
// runs), has no read deadline, and holds every byte read past the upgrade's answer. An error
// and null when any step fails or the answer is not the upgrade's.
boost::asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<Connection>>> openHop(
    boost::asio::any_io_executor ex, WebSocketAddress to, std::string hello,
    const RelayOptions& options, std::chrono::steady_clock::duration timeout);

}  // namespace qd::relay
