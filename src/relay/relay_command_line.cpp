/*
 * Turns the relay's arguments into a RelayCommandLine, or into an error that names the mistake.
 * Options with a value are looked up in a table whose entries check and store it; rules that
 * involve several options wait until all arguments are read. The cluster key's file is not opened
 * while parsing: only its path is kept, and readClusterKey reads and checks the key in a separate
 * call.
 */
#include "relay/relay_command_line.h"

#include "relay/hop_link.h"

#include <fstream>
#include <sstream>
#include <string_view>

namespace qd::relay {

namespace {

// The options that take a value, and where the value goes; an error text when it is wrong.
struct ValueOption {
  std::string_view name;
  // Returns nullopt when the value was stored. The parser puts the option's name before an error
  // text, so the text leaves it out.
  std::optional<std::string> (*store)(RelayCommandLine&, std::string);
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. An option added here also needs its line in relayUsage().
constexpr ValueOption kValueOptions[] = {
    {"--listen",
     [](RelayCommandLine& c, std::string v) -> std::optional<std::string> {
       // Taken as it stands: a malformed address is not noticed here.
       c.listen = std::move(v);
       return std::nullopt;
     }},
    {"--metrics",
     [](RelayCommandLine& c, std::string v) -> std::optional<std::string> {
       c.metrics = std::move(v);
       return std::nullopt;
     }},
    {"--redis",
     [](RelayCommandLine& c, std::string v) -> std::optional<std::string> {
       c.redis = net::splitHostAndPort(v);
       if (!c.redis) return "not HOST:PORT: " + v;
       return std::nullopt;
     }},
    {"--advertise",
     [](RelayCommandLine& c, std::string v) -> std::optional<std::string> {
       // Parsed only as a check; what is kept is the text itself.
       if (!parseWebSocketAddress(v)) return "not ws://HOST:PORT: " + v;
       c.advertise = std::move(v);
       return std::nullopt;
     }},
    {"--cluster-key-file",
     [](RelayCommandLine& c, std::string v) -> std::optional<std::string> {
       c.clusterKeyFile = std::move(v);
       return std::nullopt;
     }},
    {"--trust-proxy",
     [](RelayCommandLine& c, std::string v) -> std::optional<std::string> {
       auto ranges = net::AddressRanges::parse(v);
       if (!ranges) return ranges.error();
       // Assigns the whole list, so a repeated --trust-proxy replaces the earlier ranges and does
       // not add to them.
       c.trustProxy = std::move(*ranges);
       return std::nullopt;
     }},
};

}  // namespace

Result<RelayCommandLine> parseRelayCommandLine(std::span<const char* const> args) {
  RelayCommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help and version return at once: later arguments go unread and the cluster rules below are
    // skipped. A mistake before them is still reported.
    if (arg == "--help" || arg == "-h") {
      out.action = RelayCommandLine::Action::help;
      return out;
    }
    if (arg == "--version") {
      out.action = RelayCommandLine::Action::version;
      return out;
    }
    if (arg == "--quiet") {
      out.quiet = true;
      continue;
    }
    const ValueOption* option = nullptr;
    std::optional<std::string> value;
    for (const ValueOption& o : kValueOptions) {
      if (arg == o.name) {
        option = &o;
        // Takes the next argument whatever it looks like: "--listen --quiet" makes "--quiet" the
        // address. With no next argument, `value` stays unset and is reported below.
        if (i + 1 < args.size()) value = args[++i];
      } else if (arg.starts_with(o.name) && arg.size() > o.name.size() &&
                 arg[o.name.size()] == '=') {
        // The '=' must come right after the name, so "--listener=1" does not pass for --listen.
        // Further '=' signs belong to the value.
        option = &o;
        value = std::string(arg.substr(o.name.size() + 1));
      }
      if (option) break;
    }
    if (!option) return Error{"unknown option " + std::string(arg)};
    if (!value || value->empty()) return Error{std::string(option->name) + " needs a value"};
    if (auto wrong = option->store(out, std::move(*value)))
      return Error{std::string(option->name) + ": " + *wrong};
  }
  // Checked after the loop so that the order of the options does not matter.
  if (out.redis && !out.clusterKeyFile) return Error{"--redis needs --cluster-key-file"};
  if (!out.redis && (out.advertise || out.clusterKeyFile))
    return Error{out.advertise ? "--advertise needs --redis" : "--cluster-key-file needs --redis"};
  if (out.redis && !out.advertise) {
    // The other nodes cannot reach "every address": the node must say which one is its own.
    const std::string host = out.listen.substr(0, out.listen.rfind(':'));
    // Cutting at the last colon keeps an IPv6 host whole: "[::]:8765" gives "[::]", and ":8765"
    // gives an empty host. The default --listen is caught here too.
    if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::")
      return Error{"--redis with --listen on every address needs --advertise"};
  }
  return out;
}

Result<std::string> readClusterKey(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error{"cannot read the cluster key file " + path};
  std::ostringstream text;
  text << file.rdbuf();
  std::string key = text.str();
  constexpr std::string_view kSpace = " \t\r\n";
  // For a file of white space alone, the search finds nothing and returns npos, so this erases
  // everything. The next line's npos + 1 then wraps to 0, which is harmless on an empty string,
  // and the length check rejects the key.
  key.erase(0, key.find_first_not_of(kSpace));
  key.erase(key.find_last_not_of(kSpace) + 1);
  // Measured after trimming, so padding does not count. The message gives the path and the
  // minimum, never the key's text.
  if (key.size() < kMinClusterKeyBytes)
    return Error{"the cluster key in " + path + " is shorter than " +
                 std::to_string(kMinClusterKeyBytes) + " characters"};
  return key;
}

// The default address and the 16 characters are written out here, so they must be changed along
// with RelayCommandLine::listen and kMinClusterKeyBytes.
std::string relayUsage() {
  return "usage: quarnell-relay [options]\n"
         "  --listen HOST:PORT        where customers and technicians connect\n"
         "                            (default 0.0.0.0:8765; port 0 picks a free one)\n"
         "  --metrics HOST:PORT       serve GET /metrics (Prometheus) and GET /healthz there\n"
         "  --trust-proxy CIDR[,...]  connections from these addresses begin with a PROXY\n"
         "                            header (v1 or v2), whose client address counts\n"
         "  --redis HOST:PORT         be a node of the cluster whose directory is this Redis\n"
         "  --advertise ws://HOST:PORT  where the cluster's other nodes reach this one\n"
         "                            (default: ws:// and the --listen address)\n"
         "  --cluster-key-file PATH   the key the cluster's nodes share (16 characters or\n"
         "                            more; needed with --redis)\n"
         "  --quiet                   log errors only, no event lines\n"
         "  --version                 print the version and exit\n"
         "  --help                    print this and exit\n";
}

}  // namespace qd::relay
