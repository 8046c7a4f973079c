// What the room table needs of a relay connection: a way to hand it a whole message to
// write, in order, without waiting. The relay's connections implement it; tests fake it.
#pragma once

#include "relay/frame_codec.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

namespace qd::relay {

// Signalled once per message handed over with it: written, or dropped with an error.
using WriteDone =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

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

class Connection;

class Peer {
 public:
  virtual ~Peer() = default;
  // The relay connection behind this peer, if it is one.
  virtual Connection* connection() noexcept { return nullptr; }
  // Thread-safe and never blocks: the message joins the connection's ordered outbox, or is
  // completed at once with an error when the connection is closed or not keeping up.
  virtual void enqueue(Outgoing message) = 0;
};

}  // namespace qd::relay
