// A local web server for tests of HTTP clients: plain HTTP and HTTPS (with a certificate
// authority made for the run) on 127.0.0.1, pages set by the test, every request recorded.
// It also serves requests addressed to it as a proxy (absolute-form request targets).
// It is tests/testing/page_server.py, run by Debian's python3 as a child process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd::testing {

// One request as the server received it.
struct PageRequest {
  std::string scheme;        // "http" or "https": the listener it arrived on
  std::string requestLine;   // "GET /path?query HTTP/1.1", or the absolute form via a proxy
  std::string target;        // the middle of the request line
  std::string cacheControl;  // the Cache-Control header, "-" when absent
};

class PageServer {
 public:
  // Starts the server in a fresh temporary folder and waits until it listens. Nothing when
  // it cannot be started (no python3 or openssl).
  static std::unique_ptr<PageServer> start();

  ~PageServer();  // ends the server and removes its folder
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string httpURL() const;   // "http://127.0.0.1:PORT"
  std::string httpsURL() const;  // "https://127.0.0.1:PORT"
  // The PEM file of the certificate authority that signed the HTTPS certificate.
  std::string caFile() const;

  // Serves `body` with `status` at `path` (query ignored) from now on, replacing an earlier
  // page there. `options`: "location=URL" adds a Location header; "stall" announces a million
  // bytes more than `body` and then sends nothing more until the client hangs up.
  void page(std::string_view path, int status, std::string_view body,
            std::string_view options = "");

  // Every request so far, in the order they arrived.
  std::vector<PageRequest> requests() const;

 private:
  PageServer() = default;

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  int pages_ = 0;
};

}  // namespace qd::testing
