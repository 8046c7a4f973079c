// What the room table and the forwarding need of a relay connection: a way to hand it whole
// messages to write, in order, without waiting. The relay's connections implement it; tests
// fake it.
#pragma once

#include "relay/frame_codec.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd::relay {

// Signalled once per message handed over with it: written, or dropped with an error.
using WriteDone = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One message waiting in a connection's outbox.
struct Outgoing {
  std::shared_ptr<const std::string> owned;  // the bytes, when the message owns them
  boost::asio::const_buffer bytes;           // what to write: into `owned`, or a sender's buffer
  Opcode opcode = Opcode::text;              // text, binary, or the relay's pong and close
  std::shared_ptr<WriteDone> done;           // may be null: nobody waits
  std::size_t written = 0;                   // bytes of the frame (header first) already sent

  // A text message the relay writes itself (a notice or an error).
  static Outgoing text(std::string message, std::shared_ptr<WriteDone> done = nullptr);
  void complete(boost::system::error_code ec) const {
    if (done) done->try_send(ec);
  }
};

class Peer {
 public:
  virtual ~Peer() = default;

  // Where this peer's writes run. A caller there may use send().
  virtual boost::asio::any_io_executor executor() const = 0;

  // The address of the client at the other end, for the operator's log ("" when unknown).
  virtual std::string_view address() const { return {}; }

  // Thread-safe and never blocks: the message joins the peer's ordered outbox, or is completed
  // at once with an error when the peer's connection is closed. The outbox has no count limit:
  // every sender waits for what it handed over to be written (a forwarded batch, a notice)
  // before it hands over more, so a receiver that is slow to read slows its senders, and the
  // outbox holds at most one batch per sender.
  virtual void enqueue(Outgoing message) = 0;

  // For a caller on executor(): hands `messages` over in order, after anything queued before.
  // True when nothing is left to wait for: all were written at once, or the connection failed
  // (no `done` is signalled then). False when some wait in the outbox: the last one's `done`
  // is signalled once it is written or dropped.
  virtual bool send(std::vector<Outgoing>& messages) {
    for (auto& m : messages) enqueue(std::move(m));
    return false;
  }
};

}  // namespace qd::relay
