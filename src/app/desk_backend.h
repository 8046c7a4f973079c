// The console's view of the program: the help agent it serves, that agent's help state and the
// public relay address.
#pragma once

#include "console/console_backend.h"

namespace qd::agent {
class HelpAgent;
}

namespace qd::app {

class DeskBackend : public console::ConsoleBackend {
 public:
  // `agent` must outlive the backend.
  explicit DeskBackend(agent::HelpAgent& agent) : agent_(agent) {}

  void startHelp(std::string server) override;
  void stopHelp() override;
  console::HelpSnapshot snapshot() override;
  std::string publicRelay() override;
  boost::asio::awaitable<std::string> sendLocalFile(std::string name, files::FileReader read,
                                                    std::int64_t size) override;

 private:
  agent::HelpAgent& agent_;
};

}  // namespace qd::app
