#include "relay/relay_command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace qd::relay {
namespace {

Result<RelayCommandLine> parse(std::vector<const char*> args) {
  return parseRelayCommandLine(args);
}

TEST(RelayCommandLine, OptionsInBothSpellingsAndTheirDefaults) {
  auto none = parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->action, RelayCommandLine::Action::serve);
  EXPECT_EQ(none->listen, "0.0.0.0:8765");
  EXPECT_FALSE(none->metrics);
  EXPECT_TRUE(none->trustProxy.empty());
  EXPECT_FALSE(none->quiet);

  auto all = parse({"--listen", "127.0.0.1:1", "--metrics=[::1]:9465", "--trust-proxy",
                    "10.0.0.0/8,::1", "--quiet", "--listen=127.0.0.1:2"});
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->listen, "127.0.0.1:2");
  EXPECT_EQ(all->metrics, "[::1]:9465");
  EXPECT_TRUE(all->trustProxy.contains(boost::asio::ip::make_address("10.9.8.7")));
  EXPECT_FALSE(all->trustProxy.contains(boost::asio::ip::make_address("11.0.0.1")));
  EXPECT_TRUE(all->quiet);

  EXPECT_EQ(parse({"--quiet", "--version", "--bogus"})->action, RelayCommandLine::Action::version);
  EXPECT_EQ(parse({"-h"})->action, RelayCommandLine::Action::help);
}

TEST(RelayCommandLine, MistakesAreNamed) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--listen"}, "--listen needs a value"},
      {{"--metrics="}, "--metrics needs a value"},
      {{"--listener=1"}, "unknown option --listener=1"},
      {{"127.0.0.1:8765"}, "unknown option 127.0.0.1:8765"},
      {{"--trust-proxy", "10.0.0.1/8"}, "--trust-proxy: not an address range: 10.0.0.1/8"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.args).error(), c.error) << c.error;
}

}  // namespace
}  // namespace qd::relay
