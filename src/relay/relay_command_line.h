// quarnell-relay's command line: what it asks for, and the text of --help.
#pragma once

#include "base/result.h"
#include "net/address_ranges.h"
#include "net/host_and_port.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace qd::relay {

struct RelayCommandLine {
  enum class Action { serve, help, version };
  Action action = Action::serve;
  std::string listen = "0.0.0.0:8765";  // where customers and technicians connect
  std::optional<std::string> metrics;   // the listener of /metrics and /healthz, if any
  net::AddressRanges trustProxy;        // proxies that send a PROXY header
  bool quiet = false;                   // no event lines; errors still go out
  // A node of a cluster: its Redis, where the other nodes reach it (by default ws:// and the
  // address it listens on), and the file of the key that the cluster's nodes share.
  std::optional<net::HostAndPort> redis;
  std::optional<std::string> advertise;
  std::optional<std::string> clusterKeyFile;
};

// Reads the arguments after the program's name. Each option that takes a value accepts it as
// the next argument or after "=" ("--listen=HOST:PORT"); a repeated option's last value counts.
// The error names what is wrong ("unknown option --foo", "--listen needs a value",
// "--trust-proxy: not an address range: 10.0.0.1/8").
Result<RelayCommandLine> parseRelayCommandLine(std::span<const char* const> args);

// The usage text that --help prints: every option with its default.
std::string relayUsage();

// The key that a cluster's nodes share, from its file: the file's text less the white space
// around it, at least kMinClusterKeyBytes long.
inline constexpr std::size_t kMinClusterKeyBytes = 16;
Result<std::string> readClusterKey(const std::string& path);

}  // namespace qd::relay
