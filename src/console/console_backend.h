// What the console needs of the rest of the program: the help session, the help state and
// the relay address. The agent provides the real one; tests provide their own.
#pragma once

#include "base/help_phase.h"
#include "files/outgoing.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace qd::console {

struct HelpSnapshot {
  std::string code;    // may be "" (no session yet) or "------"
  std::string status;  // may be ""
  HelpPhase phase = HelpPhase::idle;
};

class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;

  // Starts a help session with the relay address `server`, unless one runs. Returns at once.
  virtual void startHelp(std::string server) = 0;
  // Stops any help session; code "------", status "Stopped.".
  virtual void stopHelp() = 0;
  // Code, status text and phase, read together in one hold of the help state's lock.
  virtual HelpSnapshot snapshot() = 0;
  // The relay address to use. May block for as long as the one fetch of the run takes: the
  // console calls it off its I/O threads.
  virtual std::string publicRelay() = 0;
  // Sends a file to the technician through the session's writer; "" or the error.
  virtual boost::asio::awaitable<std::string> sendLocalFile(std::string name,
                                                            files::FileReader read,
                                                            std::int64_t size) = 0;
};

}  // namespace qd::console
