#include "discovery/relay_page_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace qd::discovery {
namespace {

// An empty `want` means the page yields no address.
struct ScanCase {
  std::string name;
  std::string body;
  std::string want;
};

TEST(ScanRelayPageTest, FindsTheAddressOrReportsItMissing) {
  const ScanCase cases[] = {
      {"html attribute", R"(<div class="x" data-relay="ws://relay.example.com:8765/"></div>)",
       "ws://relay.example.com:8765/"},
      {"padded wss value", R"(<div data-relay="  wss://relay.example.com   ">)",
       "wss://relay.example.com"},
      {"text line", "<p>desk-relay: wss://r.example/ws</p>", "wss://r.example/ws"},
      {"unicode white space trimmed, inner kept",
       "desk-relay:\u00a0\u3000\t ws://a b \u2003\u2029\n<", "ws://a b"},
      {"attribute wins over an earlier text line",
       R"(desk-relay: ws://second< data-relay="ws://first")", "ws://first"},
      {"other scheme rejected, text line tried",
       R"(<a data-relay="https://site.example/">x</a><p>desk-relay: ws://b.example</p>)",
       "ws://b.example"},
      {"empty attribute skipped", R"(data-relay="" desk-relay:wss://c<)", "wss://c"},
      {"only white space in attribute", "data-relay=\" \t\" desk-relay: ws://d<", "ws://d"},
      {"scheme in capitals", R"(data-relay="WS://a" desk-relay: Wss://b<)", ""},
      {"no terminator after text marker", "desk-relay: ws://never-closed", ""},
      {"text marker closed at once", "desk-relay:< ws://x<", ""},
      {"unterminated attribute", "data-relay=\"ws://open", ""},
      {"first attribute hides a later one", R"(data-relay="http://a" data-relay="ws://b")", ""},
      {"first text line hides a later one", "desk-relay: none< desk-relay: ws://b<", ""},
      {"no marker", "<html><body>ws://loose.example</body></html>", ""},
      {"empty body", "", ""},
      {"json escapes in attribute",
       R"({"content":{"rendered":"<div data-relay=\"wss:\/\/j.example\/relay\"><\/div>"}})",
       "wss://j.example/relay"},
      {"json escapes in text line",
       R"({"content":{"rendered":"\u003cp\u003edesk-relay: ws:\/\/k.example:9000\u003c\/p\u003e"}})",
       "ws://k.example:9000"},
      {"escaped greater-than stays inside the value", R"(desk-relay: ws://a/\u003e\u003c)",
       "ws://a/>"},
      {"unescaping is one pass", R"(desk-relay: ws://a\\/b<)", R"(ws://a\/b)"},
      {"only the listed escapes", R"(desk-relay: ws://a\u002fb\n<)", R"(ws://a\u002fb\n)"},
  };
  for (const auto& c : cases) {
    const auto got = scanRelayPage(c.body);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name << ": got " << *got;
      EXPECT_EQ(got.error(), "relay address missing") << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace qd::discovery
