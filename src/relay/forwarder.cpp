#include "relay/forwarder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qd::relay {

namespace asio = boost::asio;
using boost::system::error_code;

Forwarder::Forwarder(RoomTable& rooms, std::shared_ptr<Connection> conn,
                     std::shared_ptr<room> joined, Direction direction,
                     RelayMetrics::ForwardSlot* counts)
    : rooms_(&rooms),
      conn_(std::move(conn)),
      joined_(std::move(joined)),
      direction_(direction),
      counts_(counts),
      roomBytes_(direction == Direction::toTech ? &joined_->bytesToTech
                                                : &joined_->bytesToCustomer),
      texts_(nullptr),
      written_(std::make_shared<WriteDone>(conn_->executor(), 1)),
      finished_(std::make_shared<WriteDone>(conn_->executor(), 1)),
      // One behind the room, so that the first batch looks the peer up.
      seenChanges_(joined_->changes.load(std::memory_order_acquire) - 1) {}

Forwarder::Forwarder(std::shared_ptr<Connection> conn, std::shared_ptr<Peer> peer,
                     Direction direction, RelayMetrics::ForwardSlot* counts, ForwardedText* texts)
    : rooms_(nullptr),
      conn_(std::move(conn)),
      direction_(direction),
      counts_(counts),
      roomBytes_(nullptr),
      texts_(texts),
      written_(std::make_shared<WriteDone>(conn_->executor(), 1)),
      finished_(std::make_shared<WriteDone>(conn_->executor(), 1)),
      peer_(std::move(peer)),
      peerOnThisLoop_(peer_->executor() == conn_->executor()) {}

asio::awaitable<void> Forwarder::run() {
  step();
  co_await finished_->async_receive(asio::as_tuple(asio::use_awaitable));
}

void Forwarder::finish() {
  peer_.reset();
  finished_->try_send(error_code());
}

void Forwarder::refreshPeer() {
  if (!joined_) return;  // a fixed peer
  const std::uint32_t now = joined_->changes.load(std::memory_order_acquire);
  if (now == seenChanges_) return;
  seenChanges_ = now;
  peer_ = direction_ == Direction::toTech ? rooms_->techOf(joined_) : rooms_->customerOf(joined_);
  peerOnThisLoop_ = peer_ && peer_->executor() == conn_->executor();
}

void Forwarder::step() {
  for (;;) {
    error_code ec;
    const Connection::Take took = conn_->take(batch_, Connection::kMaxReadBatch, ec);
    if (took == Connection::Take::failed) return finish();
    if (took == Connection::Take::wait) {
      conn_->waitReadable([self = shared_from_this()](error_code wec) {
        if (wec) return self->finish();
        self->step();
      });
      return;
    }
    refreshPeer();
    if (!peer_) continue;  // nobody to forward to: dropped
    // Every message that one read brought goes to the peer at once, written straight from the
    // connection's read buffer; that buffer is reused only once the last of them is written.
    out_.clear();
    std::uint64_t bytes = 0;
    for (const auto& m : batch_) {
      bytes += m.bytes.size();
      if (texts_ && !m.binary) texts_->forwarded(m.bytes);
      Outgoing o;
      o.bytes = asio::buffer(m.bytes.data(), m.bytes.size());
      o.opcode = m.binary ? Opcode::binary : Opcode::text;
      out_.push_back(std::move(o));
    }
    out_.back().done = written_;
    if (counts_) counts_->add(direction_, batch_.size(), bytes);
    if (roomBytes_) roomBytes_->fetch_add(bytes, std::memory_order_relaxed);
    // A peer on this loop (the room's other side, always, once joined) is written to at once
    // when its outbox is idle: no turn of the event loop for its writer, none to hear back.
    if (peerOnThisLoop_) {
      if (peer_->send(out_)) continue;
    } else {
      for (auto& o : out_) peer_->enqueue(std::move(o));
    }
    // Written or dropped with an error: either way the next batch may be read.
    written_->async_receive([self = shared_from_this()](error_code) { self->step(); });
    return;
  }
}

}  // namespace qd::relay
