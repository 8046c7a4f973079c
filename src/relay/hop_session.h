// A technician's session over a hop: what the node the technician reached does once the hop
// to the room's own node is open. Both ways are forwarded unchanged, so the technician meets
// every rule of the owner's relay ("ok", "left", replacement, deadlines), and this node adds
// only what the owner can no longer say.
#pragma once

#include "relay/connection.h"
#include "relay/relay.h"
#include "relay/relay_metrics.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace qd::relay {

// How often the hop is pinged: the owner's technician deadline counts whole frames, and the
// technician's own pings end at this node.
inline constexpr std::chrono::seconds kHopPingEvery{20};

// Forwards between `tech` and `hop` (open, on the technician's loop) until the technician's
// connection ends, counting in `counts` unless null. When the hop ends first: after "ok" and
// before "left" (the owner has gone with the room) the technician gets "left"; before "ok" (the
// owner refused or failed) the technician's connection is closed, as after an error.
boost::asio::awaitable<void> forwardOverHop(std::shared_ptr<Connection> tech,
                                            std::shared_ptr<Connection> hop,
                                            const RelayOptions& options,
                                            RelayMetrics::ForwardSlot* counts);

}  // namespace qd::relay
