#include "discovery/public_relay.h"

#include "discovery/relay_page_scan.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#ifndef QUARNELL_SUPPORT_SITE
#error "QUARNELL_SUPPORT_SITE (the support site's base address) must be set by the build"
#endif

namespace qd::discovery {

const std::string_view supportSite = QUARNELL_SUPPORT_SITE;

namespace {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct HeaderListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

struct PageBody {
  std::string bytes;
  bool full = false;  // maxRelayPageBytes reached: the transfer was stopped on purpose
};

// libcurl's write callback. Stops the transfer as soon as the cut is reached, so that nothing
// beyond it is read (a server that keeps sending, or stalls, after it costs nothing more).
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<PageBody*>(user);
  const size_t n = size * count;
  body->bytes.append(data, std::min(n, maxRelayPageBytes - body->bytes.size()));
  if (body->bytes.size() < maxRelayPageBytes) return n;
  body->full = true;
  return 0;  // n > 0 here, so this ends the transfer with CURLE_WRITE_ERROR
}

// curl_global_init is not safe to race with other threads' use of libcurl, so it runs once,
// before the first handle; the library stays initialised for the life of the process.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::string withDeskQuery(const std::string& page) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return page + (page.find('?') == std::string::npos ? "?" : "&") +
         "desk=" + std::to_string(seconds);
}

Error curlError(CURLcode rc, const char* detail) {
  return Error{std::string("relay page: ") + (detail[0] != '\0' ? detail : curl_easy_strerror(rc))};
}

}  // namespace

std::vector<std::string> relayPages(std::string_view siteURL) {
  const std::string site(siteURL);
  return {site + "/raise-a-ticket/", site + "/wp-json/wp/v2/pages/101?_fields=content"};
}

Result<std::string> readRelayFrom(const std::string& page, const PageClient& client) {
  if (!curlReady()) return Error{"relay page: HTTP client unavailable"};
  CurlHandle curl(curl_easy_init());
  if (!curl) return Error{"relay page: HTTP client unavailable"};
  HeaderList headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (!headers) return Error{"relay page: out of memory"};

  const std::string url = withDeskQuery(page);
  PageBody body;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // Proxies come from the environment, libcurl's default, which is left alone here.
  const CURLcode set[] = {
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail),
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()),
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L),
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeLimit.count())),
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),  // called from many threads; no SIGALRM
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody),
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body),
      client.caFile.empty() ? CURLE_OK : curl_easy_setopt(c, CURLOPT_CAINFO, client.caFile.c_str()),
  };
  for (CURLcode rc : set) {
    if (rc != CURLE_OK) return curlError(rc, detail);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.full)) return curlError(rc, detail);
  return scanRelayPage(body.bytes);
}

Result<std::string> readRelayPage(const std::vector<std::string>& pages, const PageClient& client) {
  for (const auto& page : pages) {
    auto found = readRelayFrom(page, client);
    if (found.ok()) return found;
  }
  return Error{"relay address missing"};
}

PublicRelay::PublicRelay(std::vector<std::string> pages, PageClient client)
    : relayPages_(std::move(pages)), client_(std::move(client)) {}

std::string PublicRelay::address() {
  std::call_once(relayOnce, [this] {
    auto found = readRelayPage(relayPages_, client_);
    if (!found.ok()) return;
    std::lock_guard lock(relayURLMu);
    relayURL = std::move(found).value();
  });
  std::lock_guard lock(relayURLMu);
  return relayURL;
}

std::string publicRelay() {
  static PublicRelay relay(relayPages(supportSite));
  return relay.address();
}

}  // namespace qd::discovery
