// The relay over real loopback sockets: rooms, codes, forwarding, notices and their order,
// deadlines, the message size limit, backpressure and the code-guessing throttle. The relay
// runs in this process with short deadlines; the clients are separate connections.
#include "relay/relay.h"

#include "testing/ws_test_client.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace qd::relay {
namespace {

using namespace std::chrono_literals;
using testing::WsTestClient;

const std::string kJoined = "{\"status\":\"joined\",\"type\":\"peer\"}\n";
const std::string kOk = "{\"status\":\"ok\",\"type\":\"peer\"}\n";
const std::string kLeft = "{\"status\":\"left\",\"type\":\"peer\"}\n";
const std::string kCodeNotFound = "{\"message\":\"Code not found\",\"type\":\"error\"}\n";
const std::string kUnknownRole = "{\"message\":\"Unknown role\",\"type\":\"error\"}\n";
const std::string kTooManyWrongCodes =
    "{\"message\":\"Too many wrong codes. Try again in a minute.\",\"type\":\"error\"}\n";

// A client frame written by hand (masked, as clients must): for tests that send part of one.
std::string clientFrame(std::uint8_t opcode, const std::string& payload) {
  std::string f;
  f += char(0x80 | opcode);
  if (payload.size() < 126) {
    f += char(0x80 | payload.size());
  } else {
    f += char(0x80 | 126);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ key[i % 4]);
  return f;
}

RelayOptions fastOptions() {
  RelayOptions o;
  o.requestTimeout = 1s;
  o.helloTimeout = 1s;
  o.techReadTimeout = 2s;
  o.writeBound = 2s;
  return o;
}

// A relay on 127.0.0.1 and a free port, served by two threads.
class RelayFixture : public ::testing::Test {
 protected:
  void startRelay(RelayOptions options) {
    boost::system::error_code ec;
    server_ = RelayServer::listen(ioc_.get_executor(), "127.0.0.1:0", std::move(options), ec);
    ASSERT_TRUE(server_) << ec.message();
    port_ = server_->localEndpoint().port();
    boost::asio::co_spawn(ioc_, server_->serve(), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void SetUp() override { startRelay(options()); }
  virtual RelayOptions options() { return fastOptions(); }
  void TearDown() override {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::unique_ptr<WsTestClient> connect(std::string localAddress = "") {
    auto c = WsTestClient::connect(port_, "/any/path", std::move(localAddress));
    EXPECT_TRUE(c);
    return c;
  }

  // A customer that has its code.
  std::unique_ptr<WsTestClient> customer(std::string* code) {
    auto c = connect();
    c->sendText("{\"role\":\"customer\"}");
    std::string reply = c->nextText();
    EXPECT_EQ(reply.size(), 32u) << reply;
    *code = reply.substr(9, 6);
    EXPECT_EQ(reply, "{\"code\":\"" + *code + "\",\"type\":\"code\"}\n");
    return c;
  }

  // A technician hello with `code` and the relay's first answer to it.
  std::unique_ptr<WsTestClient> tech(const std::string& code, std::string* answer,
                                     std::string localAddress = "") {
    auto t = connect(std::move(localAddress));
    t->sendText("{\"role\":\"tech\",\"code\":\"" + code + "\"}");
    *answer = t->nextText();
    return t;
  }

  // `rooms` customers, then all their technicians at once from one address, each sending its
  // hello and one message right behind it: every one joins and its message arrives.
  void joinAllAtOnce(int rooms) {
    std::vector<std::string> codes(rooms);
    std::vector<std::unique_ptr<WsTestClient>> customers;
    for (auto& code : codes) customers.push_back(customer(&code));
    std::vector<std::unique_ptr<WsTestClient>> techs(rooms);
    std::vector<std::string> answers(rooms);
    std::vector<std::thread> joining;
    for (int i = 0; i < rooms; ++i) {
      joining.emplace_back([&, i] {
        techs[i] = WsTestClient::connect(port_, "/", "127.0.0.7");
        if (!techs[i]) return;
        techs[i]->sendText("{\"role\":\"tech\",\"code\":\"" + codes[i] + "\"}");
        techs[i]->sendText("key " + codes[i]);
        answers[i] = techs[i]->nextText();
      });
    }
    for (auto& t : joining) t.join();
    for (int i = 0; i < rooms; ++i) {
      SCOPED_TRACE("room " + std::to_string(i));
      EXPECT_EQ(answers[i], kOk);
      EXPECT_EQ(customers[i]->nextText(), kJoined);
      EXPECT_EQ(customers[i]->nextText(), "key " + codes[i]);
    }
  }

  boost::asio::io_context ioc_;
  std::vector<std::thread> threads_;
  std::shared_ptr<RelayServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RelayFixture, JoinForwardsBothWaysWithTypeAndBytes) {
  std::string code, answer;
  auto c = customer(&code);
  ASSERT_TRUE(c->sendBinary("dropped before the join"));
  auto t = tech(code, &answer);
  EXPECT_EQ(answer, kOk);
  EXPECT_EQ(c->nextText(), kJoined);

  std::string frame("\xff\xd8\x00\x01\xff\xd9", 6);
  ASSERT_TRUE(c->sendBinary(frame));
  auto got = t->next();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->binary);
  EXPECT_EQ(got->data, frame);

  ASSERT_TRUE(t->sendText("{\"type\":\"mouse\",\"x\":0.5,\"y\":0.25}"));
  got = c->next();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->binary);
  EXPECT_EQ(got->data, "{\"type\":\"mouse\",\"x\":0.5,\"y\":0.25}");
}

// As quarnell-relay runs: accepting on one loop and serving on two more, each run by one
// thread and used without strands; a technician moves to its customer's loop.
class RelayOnLoops : public RelayFixture {
 protected:
  void SetUp() override {
    boost::system::error_code ec;
    server_ = RelayServer::listen(ioc_.get_executor(), "127.0.0.1:0", fastOptions(), ec);
    ASSERT_TRUE(server_) << ec.message();
    port_ = server_->localEndpoint().port();
    std::vector<boost::asio::any_io_executor> executors;
    for (auto& loop : loops_) {
      loop = std::make_unique<boost::asio::io_context>(1);
      executors.push_back(loop->get_executor());
    }
    server_->spreadOver(executors, /*eachRunByOneThread=*/true);
    boost::asio::co_spawn(ioc_, server_->serve(), boost::asio::detached);
    threads_.emplace_back([this] { ioc_.run(); });
    for (auto& loop : loops_) {
      threads_.emplace_back([&loop] {
        auto busy = boost::asio::make_work_guard(*loop);
        loop->run();
      });
    }
  }
  void TearDown() override {
    // Connections refer to one another across loops: let them all end before any loop stops.
    for (int i = 0; i < 500 && server_->openConnections() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->openConnections(), 0u);
    for (auto& loop : loops_) loop->stop();
    RelayFixture::TearDown();
    // The accept under way holds a socket of one of the loops, which go first: end it now.
    server_->close();
    ioc_.restart();
    ioc_.run();
  }
  std::unique_ptr<boost::asio::io_context> loops_[2];
};

TEST_F(RelayOnLoops, RoomsForwardInOrderBothWaysAndEndAsTheRulesSay) {
  struct Room {
    std::string code;
    std::unique_ptr<WsTestClient> customer, tech;
  };
  std::vector<Room> rooms(6);
  // Customer, technician, customer...: each technician arrives on the loop its customer is not on.
  for (auto& r : rooms) {
    std::string answer;
    r.customer = customer(&r.code);
    r.tech = tech(r.code, &answer);
    EXPECT_EQ(answer, kOk);
    EXPECT_EQ(r.customer->nextText(), kJoined);
  }
  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    for (auto& r : rooms) {
      ASSERT_TRUE(r.customer->sendBinary(r.code + " frame " + std::to_string(i)));
      ASSERT_TRUE(r.tech->sendText(r.code + " key " + std::to_string(i)));
    }
  }
  for (auto& r : rooms) {
    for (int i = 0; i < kMessages; ++i) {
      auto frame = r.tech->next();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->data, r.code + " frame " + std::to_string(i));
      EXPECT_EQ(r.customer->nextText(), r.code + " key " + std::to_string(i));
    }
  }
  std::string answer;
  auto replacement = tech(rooms[0].code, &answer);
  EXPECT_EQ(answer, kOk);
  EXPECT_EQ(rooms[0].customer->nextText(), kJoined);
  ASSERT_TRUE(rooms[0].customer->sendBinary("to the replacement"));
  auto got = replacement->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "to the replacement");
  for (auto& r : rooms) r.customer.reset();
  EXPECT_EQ(replacement->nextText(), kLeft);
  for (std::size_t k = 1; k < rooms.size(); ++k) EXPECT_EQ(rooms[k].tech->nextText(), kLeft);
}

// quarnell-relay's loops: technicians arriving on other loops move to their customers'.
TEST_F(RelayOnLoops, HundredsOfJoinsAtOnceFromOneAddressAllJoin) {
  joinAllAtOnce(200);
}

TEST_F(RelayFixture, HelloForms) {
  struct Case {
    std::string hello;
    bool binary;
    std::string expected;  // "" = closed with no message
  } cases[] = {
      {"{\"role\":\"customer\"}", true, "code"},
      {"null", false, kUnknownRole},
      {"{\"role\":\"Customer\"}", false, kUnknownRole},
      {"{\"role\":5}", false, kUnknownRole},
      {"{}", false, kUnknownRole},
      {"{\"role\":\"tech\"}", false, kCodeNotFound},
      {"{\"role\":\"tech\",\"code\":123456}", false, kCodeNotFound},
      {"[1,2]", false, ""},
      {"not json", false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.hello);
    auto c = connect();
    k.binary ? c->sendBinary(k.hello) : c->sendText(k.hello);
    std::string reply = c->nextText();
    if (k.expected == "code") {
      EXPECT_TRUE(reply.starts_with("{\"code\":\"")) << reply;
      continue;
    }
    EXPECT_EQ(reply, k.expected);
    EXPECT_TRUE(c->waitClosed());
    EXPECT_EQ(c->closeCode(), 0) << "closed with a close frame";
  }
}

TEST_F(RelayFixture, CodeMustMatchExactly) {
  std::string code, answer;
  auto c = customer(&code);
  for (std::string wrong : {code.substr(0, 3) + " " + code.substr(3), " " + code, code + "0"}) {
    auto t = tech(wrong, &answer);
    EXPECT_EQ(answer, kCodeNotFound) << wrong;
  }
  auto numeric = connect();
  numeric->sendText("{\"role\":\"tech\",\"code\":" + std::to_string(std::stoi(code)) + "}");
  EXPECT_EQ(numeric->nextText(), kCodeNotFound);
}

TEST_F(RelayFixture, ReplacedTechnicianStillReachesCustomerButHearsNothing) {
  std::string code, answer;
  auto c = customer(&code);
  auto first = tech(code, &answer);
  ASSERT_EQ(c->nextText(), kJoined);
  auto second = tech(code, &answer);
  EXPECT_EQ(answer, kOk);
  EXPECT_EQ(c->nextText(), kJoined);

  c->sendBinary("frame");
  EXPECT_EQ(second->next()->data, "frame");
  EXPECT_FALSE(first->next(300ms)) << "the replaced technician still receives";

  first->sendText("{\"from\":\"first\"}");
  EXPECT_EQ(c->nextText(), "{\"from\":\"first\"}");

  first.reset();
  EXPECT_FALSE(c->next(300ms)) << "the replaced technician's exit was announced";
  second.reset();
  EXPECT_EQ(c->nextText(), kLeft);
}

TEST_F(RelayFixture, LeaveAndRejoin) {
  std::string code, answer;
  auto c = customer(&code);
  auto t = tech(code, &answer);
  t.reset();
  t = tech(code, &answer);
  EXPECT_EQ(answer, kOk);
  EXPECT_EQ(c->nextText(), kJoined);
  EXPECT_EQ(c->nextText(), kLeft);
  EXPECT_EQ(c->nextText(), kJoined);
}

TEST_F(RelayFixture, CustomerExitTellsTechnicianAfterLastFrameAndFreesTheCode) {
  std::string code, answer;
  auto c = customer(&code);
  auto t = tech(code, &answer);
  for (int i = 0; i < 50; ++i) c->sendBinary(std::string(10000, static_cast<char>(i)));
  c.reset();
  for (int i = 0; i < 50; ++i) {
    auto m = t->next();
    ASSERT_TRUE(m && m->binary) << i;
    EXPECT_EQ(m->data[0], static_cast<char>(i));
  }
  EXPECT_EQ(t->nextText(), kLeft);
  EXPECT_TRUE(t->sendText("{\"dropped\":true}"));
  EXPECT_FALSE(t->waitClosed(300ms)) << "the technician's connection stays until it times out";
  auto late = tech(code, &answer);
  EXPECT_EQ(answer, kCodeNotFound);
}

TEST_F(RelayFixture, JoinedComesBeforeTheTechniciansFirstMessage) {
  std::string code, answer;
  auto c = customer(&code);
  auto t = connect();
  t->sendText("{\"role\":\"tech\",\"code\":\"" + code + "\"}");
  t->sendText("{\"type\":\"key\",\"key\":\"a\"}");
  EXPECT_EQ(c->nextText(), kJoined);
  EXPECT_EQ(c->nextText(), "{\"type\":\"key\",\"key\":\"a\"}");
}

TEST_F(RelayFixture, DeadlinesForHelloAndTechnicianButNotCustomer) {
  auto silent = connect();
  std::string code, answer;
  auto c = customer(&code);
  auto t = tech(code, &answer);
  EXPECT_EQ(c->nextText(), kJoined);

  EXPECT_TRUE(silent->waitClosed(3s)) << "no hello, yet still open";
  EXPECT_FALSE(silent->next(0ms));
  EXPECT_TRUE(t->waitClosed(4s)) << "silent technician kept";
  EXPECT_EQ(c->nextText(), kLeft);
  EXPECT_TRUE(c->sendBinary("still here"));
  EXPECT_FALSE(c->waitClosed(0ms));
}

TEST_F(RelayFixture, HalfARequestIsClosedAfterTheRequestTimeout) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket raw(io);
  raw.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr";
  boost::asio::write(raw, boost::asio::buffer(half));
  const auto sent = std::chrono::steady_clock::now();
  pollfd ready{raw.native_handle(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10'000), 1) << "half a request still open after 10 s";
  const auto waited = std::chrono::steady_clock::now() - sent;
  char byte;
  EXPECT_LE(recv(raw.native_handle(), &byte, 1, 0), 0) << "the relay answered half a request";
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
}

// Big messages take a while under the sanitizers; neither the technician's reads nor the
// writes to it may time out meanwhile.
class RelayWithPatientTech : public RelayFixture {
  RelayOptions options() override {
    auto o = fastOptions();
    o.techReadTimeout = 60s;
    o.writeBound = 30s;
    return o;
  }
};

TEST_F(RelayWithPatientTech, MessageSizeLimit) {
  std::string code, answer;
  auto c = customer(&code);
  auto t = tech(code, &answer);
  ASSERT_EQ(c->nextText(), kJoined);

  std::string largest(32'000'000, 'x');
  largest.front() = 'a';
  largest.back() = 'z';
  ASSERT_TRUE(c->sendBinary(largest));
  auto got = t->next(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), largest.size());
  EXPECT_TRUE(got->data == largest);

  c->sendBinary(std::string(32'000'001, 'x'));
  EXPECT_TRUE(c->waitClosed(20s));
  EXPECT_EQ(c->closeCode(), 1009);
  EXPECT_EQ(t->nextText(), kLeft);
}

TEST_F(RelayFixture, StalledTechnicianIsClosedAndCustomerGoesOn) {
  std::string code, answer;
  auto c = customer(&code);
  auto t = tech(code, &answer);
  ASSERT_EQ(c->nextText(), kJoined);
  t->stopReading();
  // Far more than the socket buffers hold: the relay must stop reading the customer
  // (backpressure) and end the stalled technician after the write bound.
  const int count = 32;
  const int before = c->sendsCompleted();  // the hello
  for (int i = 0; i < count; ++i) c->sendBinaryAsync(std::string(1 << 20, 'f'));
  EXPECT_EQ(c->nextText(20s), kLeft) << "stalled technician never closed";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (c->sendsCompleted() < before + count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(c->sendsCompleted(), before + count)
      << "customer's sends stuck after the technician went";
  EXPECT_FALSE(c->waitClosed(0ms));
}

class RelayWithFailingRandom : public RelayFixture {
  RelayOptions options() override {
    auto o = fastOptions();
    o.random = [](std::uint32_t) { return std::optional<std::uint32_t>(); };
    return o;
  }
};

TEST_F(RelayWithFailingRandom, CodesAreZerosAndALiveCodeIsNeverShared) {
  std::string code;
  auto first = customer(&code);
  EXPECT_EQ(code, "000000");
  auto second = connect();
  second->sendText("{\"role\":\"customer\"}");
  EXPECT_TRUE(second->waitClosed());
  EXPECT_FALSE(second->next(0ms)) << "second room under a live code";
  first.reset();
  std::this_thread::sleep_for(100ms);
  auto third = customer(&code);
  EXPECT_EQ(code, "000000");
}

class RelayWithThrottle : public RelayFixture {
  RelayOptions options() override {
    auto o = fastOptions();
    o.maxCodeMisses = 3;
    return o;
  }
};

TEST_F(RelayWithThrottle, WrongCodesAreThrottledPerAddress) {
  std::string code, answer;
  auto c = customer(&code);
  std::string wrong = code == "111111" ? "222222" : "111111";
  for (int i = 0; i < 3; ++i) tech(wrong, &answer, "127.0.0.3");
  auto blocked = tech(code, &answer, "127.0.0.3");
  EXPECT_EQ(answer, kTooManyWrongCodes) << "right code looked up from a throttled address";
  EXPECT_FALSE(c->next(200ms)) << "the throttled technician reached the room";
  auto other = tech(code, &answer, "127.0.0.4");
  EXPECT_EQ(answer, kOk);
}

// Wrong codes all at once from one address: exactly the limit is looked up.
TEST_F(RelayWithThrottle, ABurstOfWrongCodesGetsExactlyTheLimitLookedUp) {
  std::string code;
  auto c = customer(&code);
  std::string wrong = code == "111111" ? "222222" : "111111";
  std::vector<std::string> answers(40);
  std::vector<std::thread> guessing;
  for (auto& answer : answers) {
    guessing.emplace_back([&] { auto t = tech(wrong, &answer, "127.0.0.8"); });
  }
  for (auto& t : guessing) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), kCodeNotFound), 3);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), kTooManyWrongCodes), 37);
}

// The desk's relay: strands of one io_context run by two threads.
TEST_F(RelayFixture, HundredsOfJoinsAtOnceFromOneAddressAllJoin) {
  joinAllAtOnce(200);
}

// Technicians replaced one after another, the replaced ones sending many small messages while
// the customer's writer is held up by a large one: the customer's outbox takes them all, in
// order, and the customer, who did nothing wrong, stays.
TEST_F(RelayWithPatientTech, SendersThatFillAnOutboxAreSlowedNotTheReceiverClosed) {
  std::string code, answer;
  auto c = customer(&code);
  c->stopReading();
  std::vector<std::unique_ptr<WsTestClient>> techs;
  for (int i = 0; i < 7; ++i) {
    techs.push_back(tech(code, &answer));
    ASSERT_EQ(answer, kOk);
  }
  const std::string large(24'000'000, 'L');
  techs.back()->sendBinaryAsync(large);
  std::this_thread::sleep_for(300ms);
  // Each sends its 100 messages in one write, so that the relay reads them in few batches.
  for (int i = 0; i < 6; ++i) {
    std::string burst;
    for (int k = 0; k < 100; ++k)
      burst += clientFrame(0x1, std::to_string(i) + ":" + std::to_string(k));
    ASSERT_TRUE(techs[i]->sendRaw(burst));
  }
  std::this_thread::sleep_for(500ms);
  c->resumeReading();
  int joined = 0, large_seen = 0;
  std::vector<int> nextFrom(6, 0);
  for (int got = 0; got < 7 + 1 + 600; ++got) {
    auto m = c->next(10s);
    ASSERT_TRUE(m) << "after " << got << " messages the customer's connection ended or stalled";
    if (m->data == kJoined) {
      ++joined;
    } else if (m->binary) {
      EXPECT_EQ(m->data.size(), large.size());
      ++large_seen;
    } else {
      const int from = std::stoi(m->data);
      EXPECT_EQ(m->data, std::to_string(from) + ":" + std::to_string(nextFrom[from]++));
    }
  }
  EXPECT_EQ(joined, 7);
  EXPECT_EQ(large_seen, 1);
  EXPECT_FALSE(c->waitClosed(0ms));
}

// The technician's idle deadline is renewed by each whole frame it sends, a ping included,
// never by part of one.
TEST_F(RelayFixture, TechnicianDeadlineCountsWholeFramesNotBytes) {
  std::string code, answer;
  auto c = customer(&code);
  auto pinging = tech(code, &answer);
  ASSERT_EQ(c->nextText(), kJoined);
  for (int i = 0; i < 8; ++i) {  // 4 s of pings against a deadline of 2 s
    ASSERT_TRUE(pinging->sendRaw(clientFrame(0x9, "alive")));
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(pinging->sendText("still here"));
  EXPECT_EQ(c->nextText(), "still here") << "a technician that pinged was closed";

  auto trickling = tech(code, &answer);
  ASSERT_EQ(c->nextText(), kJoined);
  const auto joinedAt = std::chrono::steady_clock::now();
  const std::string frame = clientFrame(0x1, std::string(40, 'x'));
  bool closed = false;
  for (std::size_t i = 0; i < frame.size() && !closed; ++i) {
    trickling->sendRaw(frame.substr(i, 1));
    closed = trickling->waitClosed(150ms);
  }
  EXPECT_TRUE(closed || trickling->waitClosed(3s)) << "trickled bytes kept the technician";
  EXPECT_LT(std::chrono::steady_clock::now() - joinedAt, 4s);
  EXPECT_EQ(c->nextText(), kLeft);
}

}  // namespace
}  // namespace qd::relay
