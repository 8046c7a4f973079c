// quarnell-relay: the session relay alone, for a support organisation's own server.
//   quarnell-relay [--listen HOST:PORT] [--metrics HOST:PORT] [--trust-proxy CIDR,...] [--quiet]
//                  [--redis HOST:PORT --cluster-key-file PATH [--advertise ws://HOST:PORT]]
#include "platform/console_output.h"
#include "relay/relay_command_line.h"
#include "relay/relay_service.h"
#include "relay/relay_version.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

int main(int argc, char** argv) {
  qd::platform::writeStdoutAsBytes();
  using qd::relay::RelayCommandLine;
  auto options = qd::relay::parseRelayCommandLine(std::span<const char* const>(
      const_cast<const char* const*>(argv) + 1, std::size_t(argc > 0 ? argc - 1 : 0)));
  if (!options) {
    std::fprintf(stderr, "quarnell-relay: %s\n%s", options.error().c_str(),
                 qd::relay::relayUsage().c_str());
    return 2;
  }
  if (options->action == RelayCommandLine::Action::help) {
    std::fputs(qd::relay::relayUsage().c_str(), stdout);
    return 0;
  }
  if (options->action == RelayCommandLine::Action::version) {
    std::printf("quarnell-relay %.*s\n", int(qd::relay::kRelayVersion.size()),
                qd::relay::kRelayVersion.data());
    return 0;
  }
  std::string clusterKey;
  if (options->clusterKeyFile) {
    auto key = qd::relay::readClusterKey(*options->clusterKeyFile);
    if (!key) {
      std::fprintf(stderr, "quarnell-relay: %s\n", key.error().c_str());
      return 2;
    }
    clusterKey = std::move(*key);
  }
  std::string error;
  auto service = qd::relay::RelayService::start(*options, std::move(clusterKey), error);
  if (!service) {
    std::fprintf(stderr, "quarnell-relay: %s\n", error.c_str());
    return 1;
  }
  std::printf("quarnell-relay listening on %s\n",
              qd::relay::endpointText(service->endpoint()).c_str());
  std::fflush(stdout);
  const int status = service->run();
  // The service is left as it is (see RelayService::run): nothing is left to save.
  std::fflush(nullptr);
  std::_Exit(status);
}
