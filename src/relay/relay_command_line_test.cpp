/*
 * Checks the relay's command line from argument lists to parsed fields or exact error texts, and
 * the reading of the cluster key from a real temporary file. Parsing is tested without any such
 * file: the key paths given there are only compared as text. The tests cover defaults, both ways
 * of writing a value, each kind of mistake and the rules that tie the cluster options together.
 */
#include "relay/relay_command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qd::relay {
namespace {

// Lets a test write its arguments as a braced list; like the real function, it expects them
// without the program's name.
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

  // Mixes "--name value" with "--name=value" and gives --listen twice, so the second address must
  // win.
  auto all = parse({"--listen", "127.0.0.1:1", "--metrics=[::1]:9465", "--trust-proxy",
                    "10.0.0.0/8,::1", "--quiet", "--listen=127.0.0.1:2"});
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->listen, "127.0.0.1:2");
  EXPECT_EQ(all->metrics, "[::1]:9465");
  EXPECT_TRUE(all->trustProxy.contains(boost::asio::ip::make_address("10.9.8.7")));
  EXPECT_FALSE(all->trustProxy.contains(boost::asio::ip::make_address("11.0.0.1")));
  EXPECT_TRUE(all->quiet);

  // "--bogus" would be an error, but --version returns before it is reached.
  EXPECT_EQ(parse({"--quiet", "--version", "--bogus"})->action, RelayCommandLine::Action::version);
  EXPECT_EQ(parse({"-h"})->action, RelayCommandLine::Action::help);
}

TEST(RelayCommandLine, MistakesAreNamed) {
  struct Case {
    // Arguments that must fail, with the complete message expected. The cluster rows leave out one
    // needed option at a time, and "/k" need not exist because parsing never opens it.
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--listen"}, "--listen needs a value"},
      {{"--metrics="}, "--metrics needs a value"},
      {{"--listener=1"}, "unknown option --listener=1"},
      {{"127.0.0.1:8765"}, "unknown option 127.0.0.1:8765"},
      {{"--trust-proxy", "10.0.0.1/8"}, "--trust-proxy: not an address range: 10.0.0.1/8"},
      {{"--redis", "10.0.0.5"}, "--redis: not HOST:PORT: 10.0.0.5"},
      {{"--redis", "10.0.0.5:0"}, "--redis: not HOST:PORT: 10.0.0.5:0"},
      {{"--redis", "10.0.0.5:6379"}, "--redis needs --cluster-key-file"},
      {{"--cluster-key-file", "/k"}, "--cluster-key-file needs --redis"},
      {{"--advertise", "ws://10.0.0.1:8765"}, "--advertise needs --redis"},
      {{"--redis", "r:6379", "--cluster-key-file", "/k", "--listen", "0.0.0.0:8765"},
       "--redis with --listen on every address needs --advertise"},
      {{"--redis", "r:6379", "--cluster-key-file", "/k"},  // the default --listen
       "--redis with --listen on every address needs --advertise"},
      {{"--advertise", "wss://10.0.0.1:8765"},
       "--advertise: not ws://HOST:PORT: wss://10.0.0.1:8765"},
      {{"--advertise", "ws://10.0.0.1:8765/x"},
       "--advertise: not ws://HOST:PORT: ws://10.0.0.1:8765/x"},
      {{"--advertise", "ws://::1:8765"}, "--advertise: not ws://HOST:PORT: ws://::1:8765"},
  };
  // Compares whole messages, so rewording an error in the parser means changing its row here. The
  // expected text also labels a failure.
  for (const Case& c : cases) EXPECT_EQ(parse(c.args).error(), c.error) << c.error;
}

TEST(RelayCommandLine, ANodeOfACluster) {
  auto node = parse({"--listen", "10.0.0.1:8765", "--redis", "[fd00::5]:6380",
                     "--cluster-key-file=/etc/quarnell-relay/cluster.key"});
  ASSERT_TRUE(node.ok()) << node.error();
  // The brackets only separate an IPv6 host from its port, so the stored host is without them. The
  // advertised address below keeps its brackets, because it is stored as written.
  EXPECT_EQ(node->redis->host, "fd00::5");
  EXPECT_EQ(node->redis->port, 6380);
  EXPECT_EQ(node->clusterKeyFile, "/etc/quarnell-relay/cluster.key");
  EXPECT_FALSE(node->advertise);  // ws:// and the --listen address

  // Keeps the default --listen, which covers every address; that is accepted only because
  // --advertise says where the node is reached.
  auto behind = parse({"--redis", "redis.internal:6379", "--cluster-key-file", "/k", "--advertise",
                       "ws://[fd00::1]:8765"});
  ASSERT_TRUE(behind.ok()) << behind.error();
  EXPECT_EQ(behind->advertise, "ws://[fd00::1]:8765");
  EXPECT_EQ(behind->redis->host, "redis.internal");
}

TEST(RelayCommandLine, TheClusterKeyIsTheFilesTextLessItsWhiteSpace) {
  const auto path =
      (std::filesystem::temp_directory_path() /
       ("qd-cluster-key-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())))
          .string();
  struct Case {
    std::string text;
    // The key after trimming, or nullopt when the text is too short to be one.
    std::optional<std::string> key;
  } cases[] = {
      {"  0123456789abcdef0123\n", "0123456789abcdef0123"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcde\n", std::nullopt},  // 15 characters
      {"\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back. Truncating removes the previous case's text, and binary mode
    // keeps the newlines as given.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    auto key = readClusterKey(path);
    EXPECT_EQ(key.ok(), c.key.has_value()) << c.text;
    // Both are checked before either is dereferenced: when they disagree, the EXPECT above has
    // already failed but the test goes on.
    if (key.ok() && c.key) {
      EXPECT_EQ(*key, *c.key);
    } else if (!key.ok()) {
      EXPECT_NE(key.error().find("shorter than 16"), std::string::npos);
    }
  }
  // Removing the file also sets up the last check, where the same path can no longer be opened.
  std::filesystem::remove(path);
  EXPECT_EQ(readClusterKey(path).error(), "cannot read the cluster key file " + path);
}

}  // namespace
}  // namespace qd::relay
