/*
 * Gathers metric families in prometheus-cpp's own structures and serializes them on demand.
 * family() has to come before the first sample(), which writes to the last element of the vector.
 */
#include "relay/metrics_text.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

#include <sstream>

namespace qd::relay {

void MetricsText::family(std::string_view name, Type type, std::string_view help) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type == Type::counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
  families_.push_back(std::move(f));
}

void MetricsText::sample(double value, Labels labels) {
  prometheus::MetricFamily& f = families_.back();
  prometheus::ClientMetric m;
  for (const auto& [key, text] : labels) m.label.push_back({std::string(key), std::string(text)});
  // The serializer reads the member that matches the family's type; a value put in the other would
  // come out as 0.
  if (f.type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

std::string MetricsText::text() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families_);
  return out.str();
}

}  // namespace qd::relay
