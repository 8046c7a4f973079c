// A plain HTTP/1.1 client for tests: one request on a fresh connection to 127.0.0.1.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qd::testing {

struct HttpReply {
  int status = 0;                                   // 0 when the request failed
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  // Sent as given; a Host header naming 127.0.0.1:port is added unless one is given here
  // (an empty value sends no Host at all).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

HttpReply httpRequest(std::uint16_t port, const HttpRequest& request);

// "multipart/form-data" body with one part per (field, filename, content); filename "" makes a
// plain field.
struct FormPart {
  std::string field, fileName, content;
};
std::string multipartBody(const std::string& boundary, const std::vector<FormPart>& parts);

}  // namespace qd::testing
