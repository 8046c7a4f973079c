// The console's view of the program: the program's help agent, its help state and the
// public relay address.
#pragma once

#include "console/console_backend.h"

namespace qd::app {

class DeskBackend : public console::ConsoleBackend {
 public:
  void startHelp(std::string server) override;
  void stopHelp() override;
  console::HelpSnapshot snapshot() override;
  std::string publicRelay() override;
  boost::asio::awaitable<std::string> sendLocalFile(std::string name, files::FileReader read,
                                                    std::int64_t size) override;
};

}  // namespace qd::app
