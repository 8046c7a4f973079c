#include "discovery/public_relay.h"

#include "testing/page_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace qd::discovery {
namespace {

using qd::testing::PageServer;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

constexpr const char* proxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

const std::string firstPage = "/raise-a-ticket/";
const std::string secondPage = "/wp-json/wp/v2/pages/101";

class RelayPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's own proxy settings must not reach the local server.
    for (const char* name : proxyVariables) unsetenv(name);
    server = PageServer::start();
    ASSERT_TRUE(server) << "the test page server (python3, openssl) did not start";
    client.caFile = server->caFile();
  }
  void TearDown() override {
    for (const char* name : proxyVariables) unsetenv(name);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<PageServer> server;
  PageClient client;
};

long long unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(RelayPagesTest, FirstPageOverHttpsYieldsAndTheSecondIsNeverRequested) {
  server->page(firstPage, 200, R"(<main><div data-relay=" wss://relay.example.net/ws  "></div>)");
  server->page(secondPage, 200, R"({"content":"desk-relay: ws://second<"})");

  const long long before = unixNow();
  const auto got = readRelayPage(relayPages(server->httpsURL()), client);
  const long long after = unixNow();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "wss://relay.example.net/ws");

  const auto requests = server->requests();
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].scheme, "https");
  EXPECT_THAT(requests[0].requestLine, MatchesRegex("GET /raise-a-ticket/\\?desk=[0-9]+ HTTP/.*"));
  EXPECT_EQ(requests[0].cacheControl, "no-cache");
  const long long desk = std::stoll(requests[0].target.substr(requests[0].target.find('=') + 1));
  EXPECT_GE(desk, before);
  EXPECT_LE(desk, after);
}

TEST_F(RelayPagesTest, SecondPageIsTriedWithItsOwnQueryWhenTheFirstYieldsNothing) {
  server->page(firstPage, 200, R"(<div data-relay="https://not-a-relay.example/">)");
  server->page(secondPage, 200,
               R"({"content":{"rendered":"<div data-relay=\"wss:\/\/json.example\/r\"><\/div>"}})");

  const auto got = readRelayPage(relayPages(server->httpsURL()), client);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "wss://json.example/r");
  const auto requests = server->requests();
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_THAT(requests[0].target, MatchesRegex("/raise-a-ticket/\\?desk=[0-9]+"));
  EXPECT_THAT(requests[1].target,
              MatchesRegex("/wp-json/wp/v2/pages/101\\?_fields=content&desk=[0-9]+"));
  EXPECT_EQ(requests[1].cacheControl, "no-cache");
}

TEST_F(RelayPagesTest, AnyStatusIsScannedAndRedirectsAreFollowed) {
  const struct {
    int status;
    std::string options;
  } cases[] = {{404, ""}, {500, ""}, {503, "location=/elsewhere"}, {200, ""}};
  for (const auto& c : cases) {
    server->page("/status", c.status, "<p>desk-relay: ws://status.example:8765</p>", c.options);
    const auto got = readRelayFrom(server->httpURL() + "/status", client);
    EXPECT_TRUE(got.ok() && *got == "ws://status.example:8765")
        << c.status << ": " << (got.ok() ? *got : got.error());
  }

  // An HTTPS page that moves to another path and then to the plain listener.
  server->page("/moved", 301, "", "location=" + server->httpURL() + "/final?x=1");
  server->page("/final", 200, R"(<b data-relay="ws://final.example">)");
  server->page(firstPage, 302, R"(<b data-relay="ws://not-this.example">)", "location=/moved");
  const auto got = readRelayPage(relayPages(server->httpsURL()), client);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "ws://final.example");
  const auto requests = server->requests();
  ASSERT_THAT(requests, SizeIs(7));
  EXPECT_EQ(requests[4].scheme + " " + requests[4].target.substr(0, firstPage.size()),
            "https " + firstPage);
  EXPECT_EQ(requests[5].scheme + " " + requests[5].target, "https /moved");
  EXPECT_EQ(requests[6].scheme + " " + requests[6].target, "http /final?x=1");
  EXPECT_EQ(requests[6].cacheControl, "no-cache");
}

TEST_F(RelayPagesTest, EndlessRedirectsFailThePage) {
  server->page(firstPage, 302, "", "location=/loop");
  server->page("/loop", 302, "", "location=/loop");
  server->page(secondPage, 200, "desk-relay: ws://after-loop<");

  const auto got = readRelayPage(relayPages(server->httpURL()), client);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "ws://after-loop");
  // The first page, ten redirects followed, the second page.
  EXPECT_THAT(server->requests(), SizeIs(12));
}

TEST_F(RelayPagesTest, OnlyTheFirstTwoMillionBytesAreReadAndScanned) {
  const std::string marker = "desk-relay:ws://cut.example<";
  const struct {
    std::string name;
    std::string body;
    std::string options;
    bool found;
  } cases[] = {
      {"marker ends at the last byte read",
       std::string(maxRelayPageBytes - marker.size(), ' ') + marker, "", true},
      {"terminator is the first byte beyond",
       std::string(maxRelayPageBytes - marker.size() + 1, ' ') + marker, "", false},
      // The server announces more and then stalls: only a client that stops at the cut
      // finishes within the time limit.
      {"nothing read past the cut", marker + std::string(maxRelayPageBytes - marker.size(), ' '),
       "stall", true},
  };
  client.timeLimit = std::chrono::seconds(10);
  for (const auto& c : cases) {
    server->page("/big", 200, c.body, c.options);
    const auto got = readRelayFrom(server->httpsURL() + "/big", client);
    if (c.found) {
      EXPECT_TRUE(got.ok() && *got == "ws://cut.example") << c.name << ": " << got.error();
    } else {
      EXPECT_EQ(got.error(), "relay address missing") << c.name;
    }
  }
}

TEST_F(RelayPagesTest, FailedRequestsFailThePage) {
  server->page("/slow", 200, "desk-relay: ws://too-late.example<", "stall");
  server->page("/ok", 200, "desk-relay: ws://ok.example<");
  client.timeLimit = std::chrono::seconds(1);

  // The time limit covers the reading of the body: a marker read before it passes is lost.
  auto got = readRelayFrom(server->httpURL() + "/slow", client);
  EXPECT_FALSE(got.ok());
  EXPECT_NE(got.error(), "relay address missing");
  got = readRelayPage({server->httpURL() + "/slow", server->httpURL() + "/ok"}, client);
  EXPECT_TRUE(got.ok() && *got == "ws://ok.example") << got.error();

  // Certificates are verified: without the test authority the HTTPS page fails.
  got = readRelayFrom(server->httpsURL() + "/ok", PageClient{});
  EXPECT_FALSE(got.ok());

  const std::vector<std::string> badPages = {"not a url", "ftp://127.0.0.1/ok",
                                             "http://127.0.0.1:0/ok", server->httpURL() + ":x/ok"};
  for (const auto& page : badPages) {
    got = readRelayFrom(page, client);
    EXPECT_FALSE(got.ok()) << page;
    EXPECT_NE(got.error(), "relay address missing") << page;
  }
  got = readRelayPage({}, client);
  EXPECT_EQ(got.error(), "relay address missing");
}

TEST_F(RelayPagesTest, ProxyFromTheEnvironmentIsUsed) {
  // The page server answers as a proxy; the site's name need not resolve.
  server->page(firstPage, 200, R"(<i data-relay="ws://via-proxy.example">)");
  setenv("http_proxy", server->httpURL().c_str(), 1);

  const auto got = readRelayPage(relayPages("http://support.invalid"), client);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "ws://via-proxy.example");
  const auto requests = server->requests();
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_THAT(requests[0].requestLine,
              MatchesRegex("GET http://support\\.invalid/raise-a-ticket/\\?desk=[0-9]+ HTTP/.*"));
  EXPECT_EQ(requests[0].cacheControl, "no-cache");

  // no_proxy exempts the site: the request then goes straight to a name that does not resolve.
  setenv("no_proxy", "support.invalid", 1);
  client.timeLimit = std::chrono::seconds(5);
  EXPECT_FALSE(readRelayFrom("http://support.invalid/raise-a-ticket/", client).ok());
  EXPECT_THAT(server->requests(), SizeIs(1));
}

// The address of a run, fetched by the first of several callers at once and then kept.
TEST_F(RelayPagesTest, AddressIsFetchedOncePerRunWhateverTheOutcome) {
  const struct {
    std::string name;
    std::string firstBody;
    std::string secondBody;
    std::string want;
    size_t requests;
  } cases[] = {
      {"first page yields", "data-relay=\"wss://run.example\"", "desk-relay: ws://no<",
       "wss://run.example", 1},
      {"second page yields", "nothing here", "desk-relay: ws://second.example<",
       "ws://second.example", 2},
      {"both fail", "nothing here", "nor here", std::string(localRelayURL), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = PageServer::start();
    ASSERT_TRUE(fresh);
    fresh->page(firstPage, 200, c.firstBody);
    fresh->page(secondPage, 404, c.secondBody);
    client.caFile = fresh->caFile();
    PublicRelay relay(relayPages(fresh->httpsURL()), client);

    std::vector<std::string> answers(4);
    std::vector<std::thread> callers;
    for (auto& answer : answers) callers.emplace_back([&] { answer = relay.address(); });
    for (auto& t : callers) t.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, c.want);
    EXPECT_THAT(fresh->requests(), SizeIs(c.requests));

    // Later calls answer from what the one fetch left, even once the pages would yield.
    fresh->page(firstPage, 200, "data-relay=\"ws://later.example\"");
    EXPECT_EQ(relay.address(), c.want);
    EXPECT_EQ(relay.address(), c.want);
    EXPECT_THAT(fresh->requests(), SizeIs(c.requests));
  }
}

}  // namespace
}  // namespace qd::discovery
