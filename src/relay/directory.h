// Where the rooms of a cluster of relays are found: which node holds a code, and how many wrong
// codes each address has tried. A relay without one is a cluster of one (its own rooms and
// GuessThrottle). The relay's loops call it from several threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qd::relay {

class Directory {
 public:
  virtual ~Directory() = default;

  enum class Claim {
    claimed,     // the code is this node's until released
    taken,       // a live room of the cluster has it
    unavailable  // the directory cannot be reached: no code can be handed out
  };
  // Claims `code` for a room about to open on this node; kept while the room lives.
  virtual boost::asio::awaitable<Claim> claim(std::string code) = 0;
  // The room under a claimed code has ended. Never waits.
  virtual void release(const std::string& code) = 0;

  struct Guess {
    enum class Verdict {
      here,         // the room is this node's
      elsewhere,    // the room is on the node at `owner` ("ws://HOST:PORT")
      wrongCode,    // no room has the code: a miss was counted against the address
      throttled,    // the address has used up its misses: nothing was looked up
      unavailable,  // the directory cannot be reached: nothing was counted
    };
    Verdict verdict = Verdict::unavailable;
    std::string owner;
  };
  // One technician's guess, judged as GuessThrottle judges it (see guess_throttle.h), over the
  // whole cluster.
  virtual boost::asio::awaitable<Guess> guess(std::string code, std::string addressKey) = 0;

  // Whether the directory can be reached now: a node that cannot hand out codes is not healthy.
  virtual bool reachable() const = 0;
};

}  // namespace qd::relay
