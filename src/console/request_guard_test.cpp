#include "console/request_guard.h"

#include <gtest/gtest.h>

namespace qd::console {
namespace {

TEST(RefuseRequest, HostAndCrossSiteTable) {
  using O = std::optional<std::string_view>;
  struct {
    O host, origin, site;
    std::string_view path;
    bool refused;
  } cases[] = {
      {"127.0.0.1:8770", {}, {}, "/api/help", false},
      {"localhost:8770", {}, {}, "/", false},
      {"LOCALHOST:8770", "http://localhost:8770", "same-origin", "/api/stop", false},
      {"127.0.0.1:8770", {}, "none", "/api/status", false},
      {{}, {}, {}, "/", true},
      {"", {}, {}, "/", true},
      {"evil.example:8770", {}, {}, "/", true},
      {"127.0.0.1", {}, {}, "/", true},
      {"127.0.0.1:8771", {}, {}, "/", true},
      {"127.1:8770", {}, {}, "/", true},
      {"localhost.:8770", {}, {}, "/", true},
      {"127.0.0.1:8770", "http://evil.example", {}, "/api/help", true},
      {"127.0.0.1:8770", "null", {}, "/api/help", true},
      {"127.0.0.1:8770", {}, "cross-site", "/api/help", true},
      {"127.0.0.1:8770", {}, "same-site", "/api/send-file", true},
      {"127.0.0.1:8770", "http://evil.example", "cross-site", "/", false},
  };
  for (const auto& c : cases) {
    RequestOrigin r{c.host, c.origin, c.site, c.path};
    EXPECT_EQ(refuseRequest(r, 8770).has_value(), c.refused)
        << c.host.value_or("(none)") << " " << c.origin.value_or("(none)") << " " << c.path;
  }
}

}  // namespace
}  // namespace qd::console
