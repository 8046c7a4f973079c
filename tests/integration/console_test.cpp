// The console over real HTTP with a scripted backend: exact replies of every route, the
// page's code box, the help handler's wait, refusals of foreign and cross-site requests,
// and uploads down to the file messages they produce.
#include "console/console_server.h"
#include "console/web_assets.h"
#include "testing/http_test_client.h"
#include "wire/file_msg.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qd::console {
namespace {

using namespace std::chrono_literals;
using testing::httpRequest;
using testing::HttpRequest;

class ScriptedBackend : public ConsoleBackend {
 public:
  void startHelp(std::string server) override {
    std::lock_guard lock(mu);
    servers.push_back(server);
    if (onStart) onStart(*this);
  }
  void stopHelp() override { set("------", "Stopped.", HelpPhase::stopped); }
  HelpSnapshot snapshot() override {
    std::lock_guard lock(mu);
    return state;
  }
  std::string publicRelay() override { return "ws://relay.example:8765"; }
  boost::asio::awaitable<std::string> sendLocalFile(std::string name, files::FileReader read,
                                                    std::int64_t size) override {
    files::OutgoingLink link{[this](std::string m) -> boost::asio::awaitable<std::string> {
                               std::lock_guard lock(mu);
                               if (!connected) co_return "not connected";
                               messages.push_back(std::move(m));
                               co_return "";
                             },
                             [this](std::string_view s) {
                               std::lock_guard lock(mu);
                               statuses.emplace_back(s);
                             }};
    co_return co_await files::sendLocalFile(link, std::move(name), std::move(read), size);
  }
  void set(std::string code, std::string status,
           HelpPhase phase = HelpPhase::waitingForTechnician) {
    std::lock_guard lock(mu);
    state = {std::move(code), std::move(status), phase};
  }

  std::mutex mu;
  HelpSnapshot state;
  std::vector<std::string> servers, messages, statuses;
  bool connected = true;
  std::function<void(ScriptedBackend&)> onStart;
};

// One connection written and read a step at a time, for what a whole-request client hides:
// interim answers, and answers that come before the body has been sent. Reads give up after
// a generous 20 s.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }
  // The next answer's status line and headers, through the blank line; "" when none comes.
  std::string head() {
    for (;;) {
      if (auto end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
        std::string h = buffered_.substr(0, end + 4);
        buffered_.erase(0, end + 4);
        return h;
      }
      if (!fill()) return "";
    }
  }
  // The next `n` bytes (fewer when the connection ends first).
  std::string bytes(std::size_t n) {
    while (buffered_.size() < n && fill()) {
    }
    std::string b = buffered_.substr(0, n);
    buffered_.erase(0, b.size());
    return b;
  }
  // Everything until the server closes the connection.
  std::string rest() {
    while (fill()) {
    }
    return std::exchange(buffered_, {});
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = connected_ ? ::recv(fd_, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buffered_;
};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleOptions options;
    options.preferredPort = 0;
    options.helpWait = 400ms;
    server_ = ConsoleServer::listen(ioc_.get_executor(), backend_, options);
    ASSERT_TRUE(server_);
    boost::asio::co_spawn(ioc_, server_->serve(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    thread_.join();
  }
  testing::HttpReply get(std::string target,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    return httpRequest(server_->port(), {"GET", std::move(target), std::move(headers), ""});
  }
  testing::HttpReply post(std::string target, std::string body,
                          std::string contentType = "application/json") {
    return httpRequest(
        server_->port(),
        {"POST", std::move(target), {{"Content-Type", contentType}}, std::move(body)});
  }
  testing::HttpReply upload(const std::string& content,
                            const std::string& fileName = "report.pdf") {
    return post("/api/send-file",
                testing::multipartBody("b0und", {{"note", "", "x"}, {"file", fileName, content}}),
                "multipart/form-data; boundary=b0und");
  }

  // Declared first and so destroyed last, after the server and the backend that its handlers refer
  // to.
  boost::asio::io_context ioc_;
  std::thread thread_;
  ScriptedBackend backend_;
  std::shared_ptr<ConsoleServer> server_;
};

TEST_F(ConsoleFixture, StatusStopAndHelpReplies) {
  auto status = get("/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("content-type"), "application/json");
  std::string address = status.body.substr(12, status.body.find('"', 12) - 12);
  EXPECT_TRUE(address.starts_with("ws://") && address.ends_with(":8765")) << status.body;
  // The page takes its file limits from the status: the chunk size and the largest file.
  const std::string limits = "\"fileChunkBytes\":\"196608\",\"maxTransferBytes\":\"536870912\",";
  EXPECT_EQ(status.body, "{\"address\":\"" + address + "\",\"code\":\"------\"," + limits +
                             "\"relay\":\"ws://relay.example:8765\",\"status\":\"\"}\n");

  EXPECT_EQ(get("/api/stop").body, "{\"status\":\"Stopped.\"}\n");
  EXPECT_EQ(get("/api/status").body,
            "{\"address\":\"" + address + "\",\"code\":\"------\"," + limits +
                "\"relay\":\"ws://relay.example:8765\",\"status\":\"Stopped.\"}\n");

  backend_.onStart = [](ScriptedBackend& b) {
    b.state = {"123456", "Waiting for support. Share the code.", HelpPhase::waitingForTechnician};
  };
  EXPECT_EQ(post("/api/help", "{\"server\":\"ws://other.example:1\"}").body,
            "{\"address\":\"" + address +
                "\",\"code\":\"123456\",\"status\":\"Waiting for support. Share the code.\"}\n");

  backend_.onStart = [](ScriptedBackend& b) {
    b.state = {"------", "Could not connect. Press Start again.", HelpPhase::failed};
  };
  EXPECT_EQ(post("/api/help", "").body,
            "{\"code\":\"------\",\"status\":\"Could not connect. Press Start again.\"}\n");

  backend_.onStart = [](ScriptedBackend& b) {
    b.state = {"", "Connecting...", HelpPhase::connecting};
  };
  EXPECT_EQ(post("/api/help", "{\"server\":\"ws://localhost:9\"}").body,
            "{\"address\":\"" + address + "\",\"code\":\"------\",\"status\":\"Connecting...\"}\n");

  std::lock_guard lock(backend_.mu);
  EXPECT_EQ(backend_.servers,
            (std::vector<std::string>{"ws://other.example:1", "ws://relay.example:8765",
                                      "ws://relay.example:8765"}));
}

TEST_F(ConsoleFixture, PageCodeBoxCatchAllAndErrorReplies) {
  auto stored = std::string(*webFile("web/index.html"));
  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // No other site may frame the page.
  EXPECT_EQ(page.header("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(page.body, stored);
  backend_.set("042042", "Waiting");
  for (std::string path : {"/", "/index.html", "/api/help/", "/api/unknown", "/x?y=z"}) {
    page = httpRequest(server_->port(), {"POST", path, {}, ""});
    auto at = page.body.find(">042042<");
    ASSERT_NE(at, std::string::npos) << path;
    EXPECT_EQ(page.body.size(), stored.size()) << path;
    EXPECT_EQ(page.body.find(">------<"), stored.find(">------<", at + 1) == std::string::npos
                                              ? std::string::npos
                                              : page.body.find(">------<"));
  }

  for (auto method : {"GET", "post"}) {
    auto refused = httpRequest(server_->port(), {method, "/api/send-file", {}, ""});
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "method\n");
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.header("x-content-type-options"), "nosniff");
  }
}

TEST_F(ConsoleFixture, EmbeddedFilesAreServedByPathWithTheirTypes) {
  struct Served {
    std::string target, file, type;
  } served[] = {
      {"/app/main.js", "web/app/main.js", "text/javascript; charset=utf-8"},
      {"/app/viewer.js?v=2", "web/app/viewer.js", "text/javascript; charset=utf-8"},
      {"/style.css", "web/style.css", "text/css; charset=utf-8"},
      {"/logo.png", "web/logo.png", "image/png"},
  };
  for (const auto& c : served) {
    auto stored = webFile(c.file);
    ASSERT_TRUE(stored) << c.file;
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("content-type"), c.type) << c.target;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(reply.body, *stored) << c.target;
  }

  // A path that names no embedded file under web/, or names the page itself, gets the page
  // with the running code and the page's own headers.
  backend_.set("042042", "Waiting");
  for (std::string target :
       {"/index.html", "/app/", "/app/missing.js", "/web/app/main.js", "/app/../app/main.js",
        "/APP/MAIN.JS", "/draw-logo.sh", "/app/main.js/"}) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(reply.header("x-frame-options"), "DENY") << target;
    EXPECT_NE(reply.body.find(">042042<"), std::string::npos) << target;
  }
}

TEST_F(ConsoleFixture, ForeignHostsAndCrossSiteRequestsAreRefused) {
  std::string port = std::to_string(server_->port());
  const std::string foreignHost =
      "Forbidden: this console answers only requests addressed to itself.\n";
  const std::string crossSite = "Forbidden: cross-site request.\n";
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } refused[] = {
      {"/", {{"Host", "evil.example:" + port}}, foreignHost},
      {"/", {{"Host", ""}}, foreignHost},
      // Two Host headers name no single host, whichever comes first.
      {"/api/stop", {{"Host", "127.0.0.1:" + port}, {"Host", "evil.example"}}, foreignHost},
      {"/api/stop", {{"Host", "evil.example"}, {"Host", "127.0.0.1:" + port}}, foreignHost},
      {"/api/stop", {{"Origin", "http://evil.example"}}, crossSite},
      {"/api/help", {{"Sec-Fetch-Site", "cross-site"}}, crossSite},
  };
  for (const auto& c : refused) {
    auto reply = get(c.target, c.headers);
    SCOPED_TRACE(c.target + " " + c.headers.front().first + ": " + c.headers.front().second);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(get("/api/status", {{"Host", "localhost:" + port}}).status, 200);
  EXPECT_EQ(get("/api/status",
                {{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}})
                .status,
            200);
  std::lock_guard lock(backend_.mu);
  EXPECT_TRUE(backend_.servers.empty()) << "a refused request started a session";
  EXPECT_NE(backend_.state.status, "Stopped.") << "a refused request stopped the session";
}

TEST_F(ConsoleFixture, UploadsBecomeFileMessagesWithProgress) {
  struct Case {
    std::size_t size;
    std::vector<std::string> progress;
    std::size_t chunks;
  } cases[] = {
      {0, {"File sent to support."}, 0},
      {196608, {"Sending file 100%", "File sent to support."}, 1},
      {196609, {"Sending file 99%", "Sending file 100%", "File sent to support."}, 2},
      // Beyond 1 MiB, where a request's announced length must not be held to a small limit.
      {6 * 196608 + 5,
       {"Sending file 16%", "Sending file 33%", "Sending file 49%", "Sending file 66%",
        "Sending file 83%", "Sending file 99%", "Sending file 100%", "File sent to support."},
       7},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(backend_.mu);
      backend_.messages.clear();
      backend_.statuses.clear();
    }
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    auto reply = upload(content, "C:\\Users\\x\\report.pdf");
    EXPECT_EQ(reply.body, "{\"status\":\"File sent to support.\"}\n") << c.size;
    std::lock_guard lock(backend_.mu);
    EXPECT_EQ(backend_.statuses, c.progress) << c.size;
    ASSERT_EQ(backend_.messages.size(), c.chunks + 2) << c.size;
    auto begin = wire::readFileMsg(backend_.messages.front());
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->Type, "file-begin");
    EXPECT_EQ(begin->Name, "report.pdf");
    EXPECT_EQ(begin->Size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(begin->ID.size(), 19u);
    EXPECT_EQ(backend_.messages.back(), "{\"type\":\"file-done\",\"id\":\"" + begin->ID +
                                            "\",\"name\":\"\",\"size\":0,\"i\":0,\"data\":\"\"}");
  }
}

TEST_F(ConsoleFixture, UploadRefusals) {
  auto choose = std::string("{\"status\":\"Choose a file first.\"}\n");
  EXPECT_EQ(post("/api/send-file", "not a form", "text/plain").body, choose);
  EXPECT_EQ(post("/api/send-file", testing::multipartBody("b", {{"file", "", "no file name"}}),
                 "multipart/form-data; boundary=b")
                .body,
            choose);
  EXPECT_EQ(post("/api/send-file",
                 "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\ncut",
                 "multipart/form-data; boundary=b")
                .body,
            choose);
  auto tooBig = httpRequest(server_->port(), {"POST",
                                              "/api/send-file",
                                              {{"Content-Type", "multipart/form-data; boundary=b"},
                                               {"Content-Length", "536871937"}},
                                              ""});
  EXPECT_EQ(tooBig.body, choose);

  // A file over 512 MiB whose form still fits the body limit, or a size below 0: nothing is
  // read or sent, and no progress is shown.
  for (std::int64_t size : {std::int64_t{536870913}, std::int64_t{-1}}) {
    bool read = false;
    files::FileReader reader = [&read](char*, std::size_t) -> Result<std::size_t> {
      read = true;
      return std::size_t{0};
    };
    auto sent = boost::asio::co_spawn(ioc_, backend_.sendLocalFile("big.bin", reader, size),
                                      boost::asio::use_future);
    EXPECT_EQ(sent.get(), "too large") << size;
    EXPECT_FALSE(read) << size;
    std::lock_guard lock(backend_.mu);
    EXPECT_TRUE(backend_.messages.empty()) << size;
  }

  backend_.connected = false;
  EXPECT_EQ(upload("data").body,
            "{\"status\":\"File was not sent. Keep the app open and try again.\"}\n");
  std::lock_guard lock(backend_.mu);
  EXPECT_TRUE(backend_.statuses.empty());
}

// "Expect: 100-continue": a request whose body will be read is told to go on with
// "100 Continue" before it sends its body; one refused before its body gets its final answer
// at once, without it (so the client need not send the body at all).
TEST_F(ConsoleFixture, ExpectContinueIsAnsweredBeforeTheBodyOrRefusedAtOnce) {
  const std::string port = std::to_string(server_->port());
  const std::string form = testing::multipartBody("b0und", {{"file", "a.txt", "hello"}});
  const std::string formType = "multipart/form-data; boundary=b0und";
  const std::string json = R"({"server":"ws://other.example:1"})";
  struct {
    const char* what;
    std::string method, target, version, type, body, extra;
    bool continues;  // "100 Continue" first, and only then the body
    int status;
    std::string answer;  // the final answer's body
  } cases[] = {
      {"an upload", "POST", "/api/send-file", "1.1", formType, form, "", true, 200,
       "{\"status\":\"File sent to support.\"}\n"},
      {"a help request", "POST", "/api/help", "1.1", "application/json", json, "", true, 200, ""},
      {"an upload with another method", "PUT", "/api/send-file", "1.1", formType, form, "", false,
       405, "method\n"},
      {"an upload that is no form", "POST", "/api/send-file", "1.1", "text/plain", form, "", false,
       200, "{\"status\":\"Choose a file first.\"}\n"},
      {"an upload over the body limit", "POST", "/api/send-file", "1.1", formType, "",
       "Content-Length: 536871937\r\n", false, 200, "{\"status\":\"Choose a file first.\"}\n"},
      {"a cross-site upload", "POST", "/api/send-file", "1.1", formType, form,
       "Origin: http://evil.example\r\n", false, 403, "Forbidden: cross-site request.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.onStart = [](ScriptedBackend& b) {
      b.state = {"123456", "Waiting", HelpPhase::waitingForTechnician};
    };
    RawConnection conn(server_->port());
    const std::string length = c.extra.find("Content-Length") == std::string::npos
                                   ? "Content-Length: " + std::to_string(c.body.size()) + "\r\n"
                                   : "";
    ASSERT_TRUE(conn.send(c.method + " " + c.target + " HTTP/" + c.version +
                          "\r\nHost: 127.0.0.1:" + port + "\r\nContent-Type: " + c.type + "\r\n" +
                          length + c.extra + "Expect: 100-continue\r\n\r\n"));
    std::string first = conn.head();
    if (c.continues) {
      ASSERT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(conn.send(c.body));
      first = conn.head();
    }
    ASSERT_TRUE(first.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << first;
    const auto at = lowered(first).find("content-length: ");
    ASSERT_NE(at, std::string::npos) << first;
    const std::string body = conn.bytes(std::stoul(first.substr(at + 16)));
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer);
    }
  }

  // Without the header, or from an HTTP/1.0 client, no interim answer comes before the final one.
  for (std::string version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    RawConnection conn(server_->port());
    const std::string expect = version == "1.0" ? "Expect: 100-continue\r\n" : "";
    ASSERT_TRUE(conn.send("POST /api/send-file HTTP/" + version + "\r\nHost: 127.0.0.1:" + port +
                          "\r\nContent-Type: " + formType + "\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n" + expect + "\r\n" + form));
    EXPECT_TRUE(conn.head().starts_with("HTTP/" + version + " 200 ")) << version;
  }
}

// curl, as it uploads by default (-F with a body large enough for it to send "Expect:
// 100-continue"), is told to go on and gets the final answer. Skipped without curl.
TEST_F(ConsoleFixture, CurlsDefaultUploadIsToldToGoOn) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  char dir[] = "/tmp/qd-curl-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/5mb.bin", log = std::string(dir) + "/log";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(5 << 20, 'z');
  }
  const std::string command = "curl -sS -v -o " + std::string(dir) + "/answer -F file=@" + file +
                              " http://127.0.0.1:" + std::to_string(server_->port()) +
                              "/api/send-file 2>" + log;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream trace(log), answer(std::string(dir) + "/answer");
  const std::string seen(std::istreambuf_iterator<char>(trace), {});
  EXPECT_NE(seen.find("> Expect: 100-continue"), std::string::npos) << seen;
  EXPECT_NE(seen.find("< HTTP/1.1 100 Continue"), std::string::npos) << seen;
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(answer), {}),
            "{\"status\":\"File sent to support.\"}\n");
  std::filesystem::remove_all(dir);
}

// No answer names the HTTP library or its version: neither the routes' answers, the
// refusals, the interim answer, nor what a malformed request gets.
TEST_F(ConsoleFixture, NoAnswerNamesTheServerSoftware) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string form = testing::multipartBody("b", {{"file", "a.txt", "hi"}});
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET / HTTP/1.1\r\n" + host + close + "\r\n", ""},
      {"GET /api/status HTTP/1.1\r\n" + host + close + "\r\n", ""},
      {"GET /logo.png HTTP/1.1\r\n" + host + close + "\r\n", ""},
      {"GET /api/send-file HTTP/1.1\r\n" + host + close + "\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n" + close + "\r\n", ""},
      {"POST /api/send-file HTTP/1.1\r\n" + host + close +
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\nExpect: 100-continue\r\n\r\n",
       form},
      {"NOT HTTP AT ALL\r\n\r\n", ""},
      {"GET / HTTP/9.9\r\n" + host + "\r\n", ""},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: many\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\n" + host + "Cookie: " + std::string(100000, 'c') + "\r\n\r\n", ""},
  };
  for (const auto& [head, body] : requests) {
    SCOPED_TRACE(head.substr(0, 60));
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.send(head));
    std::string seen;
    if (!body.empty()) {
      seen = conn.head();
      conn.send(body);
    }
    seen += conn.rest();
    const std::string text = lowered(seen);
    EXPECT_EQ(text.find("\r\nserver:"), std::string::npos) << seen.substr(0, 400);
    EXPECT_EQ(text.find("beast"), std::string::npos) << seen.substr(0, 400);
    EXPECT_EQ(text.find("boost"), std::string::npos) << seen.substr(0, 400);
  }
}

}  // namespace
}  // namespace qd::console
