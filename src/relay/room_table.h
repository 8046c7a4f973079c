// The relay's rooms: one customer and at most one technician under a code. Every change to
// the table, and every notice that must keep its order relative to those changes, happens
// under relayMu; notices are only enqueued there, never written while it is held.
#pragma once

#include "relay/code.h"
#include "relay/peer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qd::relay {

struct room {
  std::shared_ptr<Peer> customer;  // set when the room is made, never changed
  std::shared_ptr<Peer> tech;      // the current technician, or null
  bool open = true;                // in the table still: false once the customer has left
  // Counts the changes of `tech` and `open`, made under relayMu like them. A side that has
  // looked its peer up needs to look again only once this has moved on.
  std::atomic<std::uint32_t> changes{0};
  // Payload bytes forwarded each way, added by the forwarding of each side.
  std::atomic<std::uint64_t> bytesToTech{0};
  std::atomic<std::uint64_t> bytesToCustomer{0};
};

class RoomTable {
 public:
  struct Entered {
    std::string code;
    std::shared_ptr<room> joined;
  };

  // Makes a room for `customer` under a fresh code. nullopt when no free code was found.
  std::optional<Entered> enterCustomer(std::shared_ptr<Peer> customer, const RandomSource& random);
  // Makes a room for `customer` under `code`, claimed beforehand in a cluster's directory.
  // nullopt when a room here has the code already.
  std::optional<Entered> enterCustomerUnder(const std::string& code,
                                            std::shared_ptr<Peer> customer);

  // Makes `tech` the technician of the room under `code`, in place of any earlier one (left in
  // `replaced`, when given), and enqueues "joined" to the customer with `joinedDone` signalled
  // once it is written. Returns the room, or null when no room has the code.
  std::shared_ptr<room> join(const std::string& code, std::shared_ptr<Peer> tech,
                             std::shared_ptr<WriteDone> joinedDone,
                             std::shared_ptr<Peer>* replaced = nullptr);

  // Enqueues "ok" to `tech` once "joined" has reached the customer, unless the room has
  // closed meanwhile: its technician has then been sent "left", and nothing may follow that.
  // False when the room had closed.
  bool confirmJoin(const std::shared_ptr<room>& joined, Peer& tech);

  // The other side in `joined` while the room is open: the technician for the customer, the
  // customer for the technician (null otherwise). It reads the room itself rather than looking
  // its code up.
  std::shared_ptr<Peer> techOf(const std::shared_ptr<room>& joined);
  std::shared_ptr<Peer> customerOf(const std::shared_ptr<room>& joined);

  // The customer of the room under `code` now, or null.
  std::shared_ptr<Peer> customerUnder(const std::string& code);

  // The customer's exit: "left" to the room's technician, and the room removed.
  void customerExit(const std::string& code, const std::shared_ptr<room>& joined);

  // The technician's exit: when `tech` is still the room's technician, it is cleared and
  // the customer is sent "left". A replaced technician's exit does nothing.
  void techExit(const std::string& code, const Peer* tech);

  std::size_t size();

  struct Counts {
    std::size_t rooms = 0;
    std::size_t withTech = 0;  // rooms that have a technician now
  };
  Counts counts();

 private:
  std::mutex relayMu;
  std::unordered_map<std::string, std::shared_ptr<room>> rooms;  // guarded by relayMu
  std::size_t withTech_ = 0;                                     // guarded by relayMu
};

}  // namespace qd::relay
