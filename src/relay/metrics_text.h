// The Prometheus text exposition format (version 0.0.4), written out: a family's HELP and TYPE
// lines, then its samples.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qd::relay {

class MetricsText {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  enum class Type { counter, gauge };

  // Starts the family `name`; its samples follow.
  void family(std::string_view name, Type type, std::string_view help);
  void sample(std::string_view name, double value, Labels labels = {});
  void sample(std::string_view name, std::uint64_t value, Labels labels = {});

  const std::string& text() const { return out_; }

  // The media type of the format, for Content-Type.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  void labels(Labels labels);
  std::string out_;
};

}  // namespace qd::relay
