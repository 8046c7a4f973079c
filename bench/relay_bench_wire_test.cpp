// The load generator's hand-written wire code against Beast's WebSocket server, and its
// readers fed in awkward pieces: a fault here would make the relay benchmark measure the
// wrong thing or report errors that are its own.
#include "relay_bench_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qd::bench {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

struct Sent {
  bool text;
  std::string payload;
};

std::vector<Sent> sampleMessages() {
  std::vector<Sent> out;
  bool text = false;
  // Every length class of the frame header and both sides of each boundary.
  for (std::size_t n : {0u, 16u, 125u, 126u, 65535u, 65536u, 300000u}) {
    std::string p(n, 'x');
    for (std::size_t i = 0; i < n; ++i) p[i] = kBase64[(i * 7 + n) & 63];
    if (n >= kStampBytes) writeStamp(p.data(), 1234567 + n, n);
    out.push_back({text, p});
    text = !text;
  }
  return out;
}

// Feeds `bytes` to `reader` in pieces of 1, 7, 4096 and 100000 bytes in turn.
template <class Reader>
std::vector<std::pair<Kind, std::string>> readAll(Reader& reader, const std::string& bytes,
                                                  std::vector<std::uint64_t>* sizes) {
  std::vector<std::pair<Kind, std::string>> got;
  const std::size_t pieces[] = {1, 7, 4096, 100000};
  std::size_t off = 0;
  for (int i = 0; off < bytes.size(); ++i) {
    std::size_t n = std::min(pieces[i % 4], bytes.size() - off);
    bool ok = reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data() + off), n,
                          [&](const Message& m) {
                            got.emplace_back(m.kind, std::string(m.prefixView()));
                            sizes->push_back(m.size);
                          });
    EXPECT_TRUE(ok);
    off += n;
  }
  return got;
}

TEST(RelayBenchWire, ClientFramesRoundTripThroughBeastServer) {
  auto messages = sampleMessages();
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<Sent> serverGot;
  std::thread server([&] {
    try {
      websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
      ws.accept();
      // Echo fragmented, so the client's reader must join frames.
      ws.auto_fragment(true);
      ws.write_buffer_bytes(1000);
      for (std::size_t i = 0; i < messages.size(); ++i) {
        boost::beast::flat_buffer buf;
        ws.read(buf);
        serverGot.push_back({ws.got_text(), boost::beast::buffers_to_string(buf.data())});
        ws.text(ws.got_text());
        ws.write(buf.data());
      }
      ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "server: " << e.what();
    }
  });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(acceptor.local_endpoint().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};  // a server stuck on a misread frame must not hang the test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string extra;
  std::string upgrade = wsClientUpgrade(fd, "127.0.0.1", extra);
  if (!upgrade.empty()) {
    ::shutdown(fd, SHUT_RDWR);
    server.join();
    FAIL() << upgrade;
  }

  std::string wire;
  for (const auto& m : messages) {
    std::uint8_t hdr[kMaxWsHeader];
    wire.append(reinterpret_cast<char*>(hdr), wsClientHeader(hdr, m.text, m.payload.size()));
    const std::size_t at = wire.size();
    wire += m.payload;
    wsMask(wire.data() + at, m.payload.size());
  }
  std::thread writer([&] { ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL); });

  // Everything the server echoes, up to its end of stream.
  std::string echoed = extra;
  char buf[65536];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    echoed.append(buf, static_cast<std::size_t>(r));
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  server.join();
  ::close(fd);

  ASSERT_EQ(serverGot.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(serverGot[i].text, messages[i].text) << i;
    EXPECT_EQ(serverGot[i].payload, messages[i].payload) << i;
  }

  WsReader reader;
  std::vector<std::uint64_t> sizes;
  auto got = readAll(reader, echoed, &sizes);
  ASSERT_EQ(got.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(got[i].first, messages[i].text ? Kind::text : Kind::binary) << i;
    EXPECT_EQ(sizes[i], messages[i].payload.size()) << i;
    EXPECT_EQ(got[i].second, messages[i].payload.substr(0, Message::kPrefixBytes)) << i;
  }
}

TEST(RelayBenchWire, LengthPrefixedReaderSplitsAtEveryBoundary) {
  auto messages = sampleMessages();
  std::string wire;
  for (const auto& m : messages) {
    std::uint8_t hdr[kTcpHeader];
    wire.append(reinterpret_cast<char*>(hdr),
                tcpHeader(hdr, m.text, static_cast<std::uint32_t>(m.payload.size())));
    wire += m.payload;
  }
  TcpReader reader;
  std::vector<std::uint64_t> sizes;
  auto got = readAll(reader, wire, &sizes);
  ASSERT_EQ(got.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(got[i].first, messages[i].text ? Kind::text : Kind::binary) << i;
    EXPECT_EQ(sizes[i], messages[i].payload.size()) << i;
    EXPECT_EQ(got[i].second, messages[i].payload.substr(0, Message::kPrefixBytes)) << i;
  }
}

TEST(RelayBenchWire, StampKeepsTimeAndOrderAcrossThe48BitWrap) {
  char stamp[kStampBytes];
  std::uint64_t sent = (std::uint64_t{5} << 48) - 5;  // 5 ns before a wrap
  writeStamp(stamp, sent, 42);
  for (char c : stamp) EXPECT_NE(std::string_view(kBase64).find(c), std::string_view::npos);
  std::uint64_t gotSent, gotSeq;
  ASSERT_TRUE(readStamp(stamp, gotSent, gotSeq));
  EXPECT_EQ(gotSeq, 42u);
  EXPECT_EQ(elapsedSince(gotSent, sent + 20), 20u);
  stamp[3] = '{';
  EXPECT_FALSE(readStamp(stamp, gotSent, gotSeq));
}

}  // namespace
}  // namespace qd::bench
