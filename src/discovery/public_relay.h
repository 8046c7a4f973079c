// Where the agent finds its relay: the support site publishes the address of the relay it runs
// on two pages; the agent reads it once per run and otherwise uses the local relay address,
// which makes the help session run the relay in-process. Pages are fetched with libcurl.
//
// Everything here that fetches blocks the calling thread (up to 20 s per page): call it on a
// thread of its own, never on an I/O thread.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qd::discovery {

// The relay address in use until the pages yield another one.
inline constexpr std::string_view localRelayURL = "ws://127.0.0.1:8765";

// Body bytes read from one page; anything beyond is neither read nor scanned.
inline constexpr std::size_t maxRelayPageBytes = 2'000'000;

// The support site's base address ("https://host", no trailing slash), fixed when the program
// is built (CMake cache variable QUARNELL_SUPPORT_SITE), so an organisation brands its own build.
extern const std::string_view supportSite;

// The relay pages of the site at `siteURL`, in the order they are tried:
// "<siteURL>/raise-a-ticket/", then "<siteURL>/wp-json/wp/v2/pages/101?_fields=content".
std::vector<std::string> relayPages(std::string_view siteURL);

// How pages are fetched. The defaults are the program's; tests shorten the time limit and trust
// a certificate authority of their own. Certificates are always verified.
struct PageClient {
  std::chrono::milliseconds timeLimit = std::chrono::seconds(20);  // whole request, per page
  std::string caFile;  // extra PEM bundle to trust in place of the system's; empty: system's
};

// Fetches `page` with "desk=<unix seconds>" added to its query and the header
// "Cache-Control: no-cache", following up to 10 redirects, through the proxy that the usual
// environment variables name (http_proxy, https_proxy, no_proxy, ...), within the time limit.
// The status is not looked at: any response body, error pages included, is scanned with
// scanRelayPage (relay_page_scan.h) up to maxRelayPageBytes. Returns the address, or an error
// for a malformed URL, a failed request (lookup, connect, TLS, time limit, redirects, broken
// response) or a page without an address ("relay address missing"). Thread-safe; blocking.
Result<std::string> readRelayFrom(const std::string& page, const PageClient& client = {});

// The address from the first of `pages` that yields one; later pages are not requested.
// When every page fails, the error "relay address missing" (the single errors are dropped).
// Blocking, one page after the other.
Result<std::string> readRelayPage(const std::vector<std::string>& pages = relayPages(supportSite),
                                  const PageClient& client = {});

// The relay address of one run: fetched from `pages` at most once, on the first call, and kept.
// Thread-safe. The first caller fetches; callers arriving meanwhile wait for that fetch; every
// later call answers at once. A failed fetch is never retried and leaves localRelayURL.
class PublicRelay {
 public:
  explicit PublicRelay(std::vector<std::string> pages, PageClient client = {});
  PublicRelay(const PublicRelay&) = delete;
  PublicRelay& operator=(const PublicRelay&) = delete;

  // The relay address. Never fails. Blocks during the one fetch (up to twice the time limit).
  std::string address();

 private:
  const std::vector<std::string> relayPages_;
  const PageClient client_;
  std::once_flag relayOnce;
  std::mutex relayURLMu;
  std::string relayURL{localRelayURL};  // guarded by relayURLMu
};

// The program's relay address, from the relay pages of supportSite (one PublicRelay for the
// process). Never fails; blocks while the fetch runs, so call it off the I/O threads.
std::string publicRelay();

}  // namespace qd::discovery
