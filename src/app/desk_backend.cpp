#include "app/desk_backend.h"

#include "agent/help_session.h"
#include "agent/help_state.h"
#include "discovery/public_relay.h"

namespace qd::app {

void DeskBackend::startHelp(std::string server) {
  agent_.startHelp(std::move(server));
}

void DeskBackend::stopHelp() {
  agent_.stopHelp();
}

console::HelpSnapshot DeskBackend::snapshot() {
  auto view = agent_.state().view();
  return {std::move(view.code), std::move(view.status), view.phase};
}

std::string DeskBackend::publicRelay() {
  return discovery::publicRelay();
}

boost::asio::awaitable<std::string> DeskBackend::sendLocalFile(std::string name,
                                                               files::FileReader read,
                                                               std::int64_t size) {
  // Tied to the session of this moment: its statuses never outlast that session.
  const files::OutgoingLink link = agent_.outgoingLink();
  co_return co_await files::sendLocalFile(link, std::move(name), std::move(read), size);
}

}  // namespace qd::app
