#include "relay/upgrade_check.h"

#include "relay/websocket_accept.h"

#include <gtest/gtest.h>
#include <boost/beast/http/write.hpp>

#include <sstream>

namespace qd::relay {
namespace {

namespace http = boost::beast::http;

http::request_header<> upgradeRequest() {
  http::request_header<> req;
  req.method(http::verb::get);
  req.target("/");
  req.set("Connection", "Upgrade");
  req.set("Upgrade", "websocket");
  req.set("Sec-WebSocket-Version", "13");
  req.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return req;
}

TEST(CheckUpgrade, RefusalsInOrder) {
  struct Case {
    const char* what;
    void (*edit)(http::request_header<>&);
    unsigned status;  // 0 = accepted
  } cases[] = {
      {"valid", [](auto&) {}, 0},
      {"token lists and case",
       [](auto& r) {
         r.set("Connection", "keep-alive, UPGRADE");
         r.set("Upgrade", "WebSocket");
       },
       0},
      {"no Connection", [](auto& r) { r.erase("Connection"); }, 400},
      {"no Upgrade", [](auto& r) { r.erase("Upgrade"); }, 400},
      {"POST", [](auto& r) { r.method(http::verb::post); }, 405},
      {"POST without Upgrade is 400 first",
       [](auto& r) {
         r.method(http::verb::post);
         r.erase("Upgrade");
       },
       400},
      {"version 8", [](auto& r) { r.set("Sec-WebSocket-Version", "8"); }, 400},
      {"version list", [](auto& r) { r.set("Sec-WebSocket-Version", "8, 13"); }, 0},
      {"POST with bad version is 405 first",
       [](auto& r) {
         r.method(http::verb::post);
         r.set("Sec-WebSocket-Version", "8");
       },
       405},
      {"short key", [](auto& r) { r.set("Sec-WebSocket-Key", "abc"); }, 400},
      {"key of 17 bytes", [](auto& r) { r.set("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="); },
       400},
      {"key with bad character",
       [](auto& r) { r.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ*=="); }, 400},
      {"no key", [](auto& r) { r.erase("Sec-WebSocket-Key"); }, 400},
  };
  for (const auto& c : cases) {
    auto req = upgradeRequest();
    c.edit(req);
    auto refusal = checkUpgrade(req);
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << c.what;
  }
}

TEST(RefusalResponse, ExactFields) {
  auto res = refusalResponse(*checkUpgrade(http::request_header<>{}), 11, true);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "Bad Request\n");
  EXPECT_EQ(res["Sec-Websocket-Version"], "13");
  std::ostringstream wire;
  wire << res.base();
  EXPECT_NE(wire.str().find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << wire.str();
}

TEST(Sha1, StandardVectors) {
  auto hex = [](const std::array<std::uint8_t, 20>& d) {
    std::string out;
    for (auto b : d) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
  };
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Two blocks: the padding does not fit in the first.
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex(sha1(std::string(1000, 'a'))), "291e9a6c66994949b57ba5e650361e98fc36b1ba");
}

TEST(UpgradeAnswer, TheSwitchWithTheAcceptKeyAndNothingElse) {
  // The sample handshake of RFC 6455, section 1.3.
  EXPECT_EQ(upgradeAnswer("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
}  // namespace qd::relay
