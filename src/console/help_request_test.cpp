#include "console/help_request.h"

#include <gtest/gtest.h>

namespace qd::console {
namespace {

TEST(ReadHelpServer, Table) {
  struct {
    const char* body;
    const char* server;
  } cases[] = {
      {R"({"server":"ws://relay.example:8765"})", "ws://relay.example:8765"},
      {R"({"SERVER":"wss://a"})", "wss://a"},
      {R"({"server":"a","Server":"b"})", "b"},
      {R"({"server":"a"} trailing garbage)", "a"},
      {R"({"server":"a"}{"server":"b"})", "a"},
      {R"({"server":5})", ""},
      {R"({"other":"x"})", ""},
      {R"(["server"])", ""},
      {"null", ""},
      {"", ""},
      {"{\"server\":", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(readHelpServer(c.body), c.server) << c.body;
}

}  // namespace
}  // namespace qd::console
