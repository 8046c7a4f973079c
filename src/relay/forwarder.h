// Forwards what one side of a room sends to the other side, from the sending connection's
// loop, until reading from it fails. The forwarding runs on plain completion handlers rather
// than a coroutine: a message then costs one wake of the event loop and a call, where resuming
// a coroutine for every read costs about as much again as the rest of the relay's own work.
#pragma once

#include "relay/connection.h"
#include "relay/relay_metrics.h"
#include "relay/room_table.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qd::relay {

// Told of each text message a forwarder hands on, before the peer has it.
class ForwardedText {
 public:
  virtual ~ForwardedText() = default;
  virtual void forwarded(std::span<const std::uint8_t> text) = 0;
};

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  // Forwards to the technician of `joined` or to its customer, as the room has it at the time of
  // each batch, and counts the bytes it forwards in the room and, unless null, in `counts`.
  // Make with std::make_shared.
  Forwarder(RoomTable& rooms, std::shared_ptr<Connection> conn, std::shared_ptr<room> joined,
            Direction direction, RelayMetrics::ForwardSlot* counts);
  // Forwards to `peer` alone (one way of a hop between nodes), telling `texts`, unless null.
  Forwarder(std::shared_ptr<Connection> conn, std::shared_ptr<Peer> peer, Direction direction,
            RelayMetrics::ForwardSlot* counts, ForwardedText* texts);

  // Forwards until reading fails. Each batch goes to the peer whole and is written before the
  // next is read, so a slow reader slows its sender. Once only, on the connection's executor.
  boost::asio::awaitable<void> run();

 private:
  // Forwards what can be forwarded without waiting, then starts the wait that comes next.
  void step();
  void finish();
  // Looks the peer up again when the room has changed since the last look.
  void refreshPeer();

  RoomTable* const rooms_;  // null when the peer is fixed
  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<room> joined_;  // null when the peer is fixed
  const Direction direction_;
  RelayMetrics::ForwardSlot* const counts_;
  std::atomic<std::uint64_t>* roomBytes_;  // the room's count of this direction, if in a room
  ForwardedText* const texts_;
  std::vector<Connection::Message> batch_;
  std::vector<Outgoing> out_;
  std::shared_ptr<WriteDone> written_;   // the last message of a batch handed over is written
  std::shared_ptr<WriteDone> finished_;  // reading has failed: run() returns
  // The peer as last looked up, and whether its writes run on this connection's loop.
  std::shared_ptr<Peer> peer_;
  bool peerOnThisLoop_ = false;
  std::uint32_t seenChanges_ = 0;
};

}  // namespace qd::relay
