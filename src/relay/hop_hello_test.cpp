#include "relay/hop_hello.h"

#include "wire/json_read.h"

#include <gtest/gtest.h>

namespace qd::relay {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kKey = "a cluster's shared key";

boost::json::object parsed(const std::string& hello) {
  auto table = wire::readTable(hello);
  EXPECT_TRUE(table) << hello;
  return table ? *table : boost::json::object{};
}

TEST(HopHello, VouchesForItsCodeAndClientUnderTheClustersKeyWhileFresh) {
  const auto sent = std::chrono::system_clock::time_point(1'767'168'000s);
  const std::string hello = hopHello(kKey, "123456", "203.0.113.7:51234", sent);
  EXPECT_TRUE(hello.starts_with(R"({"client":"203.0.113.7:51234","code":"123456",)")) << hello;
  EXPECT_NE(hello.find(R"("role":"hop","time":"1767168000"})"), std::string::npos) << hello;

  const auto claim = checkHopHello(kKey, parsed(hello), sent + 59s);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->code, "123456");
  EXPECT_EQ(claim->client, "203.0.113.7:51234");

  // Each field counts: change one, and the proof no longer holds.
  auto changed = [&](std::string_view field, std::string value) {
    auto table = parsed(hello);
    table[field] = value;
    return table;
  };
  struct Case {
    const char* what;
    std::string_view key;
    boost::json::object hello;
    std::chrono::system_clock::time_point now;
  } refused[] = {
      {"another key", "another cluster's key", parsed(hello), sent},
      {"no key", "", parsed(hello), sent},
      {"another code", kKey, changed("code", "654321"), sent},
      {"another client", kKey, changed("client", "198.51.100.1:1"), sent},
      {"another time", kKey, changed("time", "1767168001"), sent},
      {"a time that is no number", kKey, changed("time", "soon"), sent},
      {"no proof", kKey, changed("proof", ""), sent},
      {"another role", kKey, changed("role", "tech"), sent},
      {"too old", kKey, parsed(hello), sent + 61s},
      {"from the future", kKey, parsed(hello), sent - 61s},
  };
  for (const Case& c : refused) EXPECT_FALSE(checkHopHello(c.key, c.hello, c.now)) << c.what;
}

}  // namespace
}  // namespace qd::relay
