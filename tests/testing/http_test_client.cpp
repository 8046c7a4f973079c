#include "testing/http_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace qd::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

HttpReply httpRequest(std::uint16_t port, const HttpRequest& request) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  http::request<http::string_body> req{http::string_to_verb(request.method), request.target, 11};
  if (req.method() == http::verb::unknown) req.method_string(request.method);
  bool hostGiven = false;
  for (const auto& [name, value] : request.headers) {
    if (boost::beast::iequals(name, "host")) {
      hostGiven = true;
      if (value.empty()) continue;
    }
    req.insert(name, value);
  }
  if (!hostGiven) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = request.body;
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return {};
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  auto res = parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = std::move(res.body());
  return reply;
}

std::string multipartBody(const std::string& boundary, const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.fileName.empty()) body += "; filename=\"" + p.fileName + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

}  // namespace qd::testing
