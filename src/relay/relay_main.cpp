// quarnell-relay: the session relay alone, for a support organisation's own server.
//   quarnell-relay [--listen HOST:PORT]     (default 0.0.0.0:8765; port 0 picks a free one)
#include "platform/console_output.h"
#include "relay/relay_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
int usage(FILE* out) {
  std::fprintf(out, "usage: quarnell-relay [--listen HOST:PORT]   (default 0.0.0.0:8765)\n");
  return out == stdout ? 0 : 2;
}
}  // namespace

int main(int argc, char** argv) {
  qd::platform::writeStdoutAsBytes();
  std::string listenAddr = "0.0.0.0:8765";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--listen") && i + 1 < argc) {
      listenAddr = argv[++i];
    } else if (!std::strncmp(argv[i], "--listen=", 9)) {
      listenAddr = argv[i] + 9;
    } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      return usage(stdout);
    } else {
      return usage(stderr);
    }
  }
  boost::system::error_code ec;
  auto service = qd::relay::RelayService::listen(listenAddr, ec);
  if (!service) {
    std::fprintf(stderr, "quarnell-relay: cannot listen on %s: %s\n", listenAddr.c_str(),
                 ec.message().c_str());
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
