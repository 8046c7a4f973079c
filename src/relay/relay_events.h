// What the relay tells its operator as it happens: rooms opening and closing, technicians
// coming and going, refusals and errors. quarnell-relay writes them as log lines
// (relay/event_log.h); the relay inside the desk tells nobody.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qd::relay {

// Why the relay turned a connection away or ended it.
enum class Refusal : std::uint8_t {
  badUpgrade,      // not a WebSocket upgrade the relay takes (or a malformed request)
  unknownRole,     // a hello with a role other than customer or tech, or no hello at all
  codeNotFound,    // a technician's code that no live room has
  throttled,       // a technician from an address with too many wrong codes
  messageTooBig,   // a message over the relay's limit (closed with 1009)
  deadline,        // no hello, no frame or no progress of a write within its time
  badProxyHeader,  // a connection from a trusted proxy without a valid PROXY header
  badHop           // a hello with the role of a cluster's hop and no valid proof
};
inline constexpr std::size_t kRefusalKinds = 8;

// The name of a refusal in log lines and metric labels: "bad-upgrade", "code-not-found"...
std::string_view refusalName(Refusal refusal);

// A room's closing figures.
struct RoomFigures {
  std::chrono::steady_clock::duration lifetime{};
  std::uint64_t bytesToTech = 0;      // the customer's messages forwarded, payload bytes
  std::uint64_t bytesToCustomer = 0;  // the technicians' messages forwarded, payload bytes
};

// `room` is the room's tag (a short keyed hash of its code, never the code), `client` the
// address of the connection the event is about ("203.0.113.7:51234"). Called on the relay's
// loops, from several threads at once: implementations are thread-safe and never wait long.
class RelayEvents {
 public:
  virtual ~RelayEvents() = default;
  virtual void roomOpened(std::string_view room, std::string_view client) = 0;
  virtual void roomClosed(std::string_view room, std::string_view client,
                          const RoomFigures& figures) = 0;
  virtual void techJoined(std::string_view room, std::string_view client) = 0;
  // `client` is the technician who was replaced by a later one.
  virtual void techReplaced(std::string_view room, std::string_view client) = 0;
  virtual void techLeft(std::string_view room, std::string_view client) = 0;
  // `room` is empty when the refusal concerns no room.
  virtual void refused(Refusal refusal, std::string_view client, std::string_view room) = 0;
  virtual void error(std::string_view what) = 0;
};

}  // namespace qd::relay
