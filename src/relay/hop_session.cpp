#include "relay/hop_session.h"

#include "net/tuple_token.h"
#include "relay/forwarder.h"
#include "wire/messages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <span>
#include <string>
#include <string_view>

namespace qd::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using net::tuple;

namespace {
// Pings `hop` every kHopPingEvery until `timer` is cancelled.
asio::awaitable<void> pingHop(std::shared_ptr<asio::steady_timer> timer,
                              std::shared_ptr<Connection> hop) {
  for (;;) {
    timer->expires_after(kHopPingEvery);
    auto [ec] = co_await timer->async_wait(tuple);
    if (ec) co_return;
    Outgoing ping = Outgoing::text("");
    ping.opcode = Opcode::ping;
    hop->enqueue(std::move(ping));
  }
}

// Watches the notices that come over a hop to its technician: "ok" (the technician is in the
// room) and "left" (the customer has gone, and nothing may follow).
class HopNotices final : public ForwardedText {
 public:
  void forwarded(std::span<const std::uint8_t> text) override {
    const std::string_view seen(reinterpret_cast<const char*>(text.data()), text.size());
    static const std::string ok = wire::peerNotice("ok");
    static const std::string left = wire::peerNotice("left");
    if (seen == ok) sawOk = true;
    if (seen == left) sawLeft = true;
  }
  bool sawOk = false;
  bool sawLeft = false;
};
}  // namespace

asio::awaitable<void> forwardOverHop(std::shared_ptr<Connection> tech,
                                     std::shared_ptr<Connection> hop, const RelayOptions& options,
                                     RelayMetrics::ForwardSlot* counts) {
  tech->setIdleTimeout(options.techReadTimeout);
  // The owner answers each ping with a pong at least: a hop that goes silent has lost its node.
  hop->setIdleTimeout(options.techReadTimeout);
  auto ex = tech->executor();
  auto notices = std::make_shared<HopNotices>();
  auto up = std::make_shared<Forwarder>(tech, hop, Direction::toCustomer, counts, nullptr);
  auto down = std::make_shared<Forwarder>(hop, tech, Direction::toTech, counts, notices.get());
  auto downDone = std::make_shared<WriteDone>(ex, 1);
  // Both ways run on the technician's loop: no lock for this.
  auto techGone = std::make_shared<bool>(false);
  asio::co_spawn(ex, down->run(), [tech, notices, downDone, techGone](std::exception_ptr) {
    if (*techGone) {
      // The hop ends because the technician went: nothing to tell.
    } else if (!notices->sawOk) {
      tech->close();
    } else if (!notices->sawLeft) {
      tech->enqueue(Outgoing::text(wire::peerNotice("left")));
    }
    downDone->try_send(error_code());
  });
  auto pings = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, pingHop(pings, hop), asio::detached);
  co_await up->run();
  *techGone = true;
  hop->close();
  pings->cancel();
  co_await downDone->async_receive(tuple);
}

}  // namespace qd::relay
