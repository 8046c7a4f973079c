#include "agent/relay_url.h"

#include <gtest/gtest.h>

#include <map>

namespace qd::agent {
namespace {

TEST(RelayURL, Parses) {
  struct Case {
    std::string url;
    bool ok;
    bool secure;
    std::string host, port, target, hostHeader;
  } cases[] = {
      {"ws://127.0.0.1:8765", true, false, "127.0.0.1", "8765", "/", "127.0.0.1:8765"},
      {"WSS://relay.example.com/r/x?a=1#frag", true, true, "relay.example.com", "443", "/r/x?a=1",
       "relay.example.com"},
      {"ws://[::1]:9000?q", true, false, "::1", "9000", "/?q", "[::1]:9000"},
      {"ws://user:pw@host", true, false, "host", "80", "/", "host"},
      {"http://host", false, false, "", "", "", ""},
      {"ws://", false, false, "", "", "", ""},
      {"ws://host:99999", false, false, "", "", "", ""},
      {"ws://host:", true, false, "host", "80", "/", "host:"},
      {"relay.example.com", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parseRelayURL(c.url);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->secure, c.secure);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->hostHeader, c.hostHeader);
  }
}

TEST(RelayURL, ProxyFromEnvironment) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string expect;  // "direct", "error" or "host:port|authorization"
  } cases[] = {
      {"ws://relay.example.com", {}, "direct"},
      {"ws://relay.example.com", {{"http_proxy", "proxy:3128"}}, "proxy:3128|"},
      {"ws://relay.example.com",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
       "up:1|"},
      {"wss://relay.example.com", {{"http_proxy", "proxy:3128"}}, "direct"},
      {"wss://relay.example.com", {{"https_proxy", "http://u:p@proxy"}}, "proxy:80|Basic dTpw"},
      {"ws://127.0.0.1:8765", {{"http_proxy", "proxy:3128"}}, "direct"},
      {"ws://localhost:8765", {{"http_proxy", "proxy:3128"}}, "direct"},
      {"ws://[::1]:8765", {{"http_proxy", "proxy:3128"}}, "direct"},
      {"ws://relay.example.com", {{"http_proxy", "proxy:3128"}, {"no_proxy", "*"}}, "direct"},
      {"ws://relay.example.com",
       {{"http_proxy", "p:1"}, {"no_proxy", "other.org, example.com"}},
       "direct"},
      {"ws://example.com", {{"http_proxy", "p:1"}, {"no_proxy", ".example.com"}}, "p:1|"},
      {"ws://a.example.com", {{"http_proxy", "p:1"}, {"no_proxy", ".example.com"}}, "direct"},
      {"ws://notexample.com", {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, "p:1|"},
      {"ws://relay.example.com:81",
       {{"http_proxy", "p:1"}, {"no_proxy", "relay.example.com:80"}},
       "p:1|"},
      {"ws://10.1.2.3", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "direct"},
      {"ws://11.1.2.3", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "p:1|"},
      {"ws://192.168.1.5", {{"http_proxy", "p:1"}, {"NO_PROXY", "192.168.1.5"}}, "direct"},
      {"ws://relay.example.com", {{"http_proxy", "socks5://p:1080"}}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + (c.env.empty() ? "" : c.env.begin()->second));
    auto url = parseRelayURL(c.url);
    ASSERT_TRUE(url.ok());
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto proxy = proxyFor(*url, env);
    std::string got = !proxy.ok() ? "error"
                      : !*proxy
                          ? "direct"
                          : (*proxy)->host + ":" + (*proxy)->port + "|" + (*proxy)->authorization;
    EXPECT_EQ(got, c.expect);
  }
}

}  // namespace
}  // namespace qd::agent
