// The Prometheus text exposition format (version 0.0.4), built family by family and written by
// prometheus-cpp's serializer: the relay keeps its own counters (see relay_metrics.h) and hands
// the library their values when it is scraped.
#pragma once

#include <prometheus/metric_family.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::relay {

class MetricsText {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  enum class Type { counter, gauge };

  // Starts the family `name`; the samples that follow are its own.
  void family(std::string_view name, Type type, std::string_view help);
  // A sample of the family last started.
  void sample(double value, Labels labels = {});
  void sample(std::uint64_t value, Labels labels = {}) { sample(double(value), labels); }

  // Every family, HELP and TYPE lines first, as a scrape takes them.
  std::string text() const;

  // The media type of the format, for Content-Type.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  std::vector<prometheus::MetricFamily> families_;
};

}  // namespace qd::relay
