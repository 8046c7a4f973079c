#include "relay/metrics_text.h"

#include <cmath>
#include <cstdio>

namespace qd::relay {

namespace {
// HELP text escapes backslash and newline; label values also escape the double quote.
void escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}
}  // namespace

void MetricsText::family(std::string_view name, Type type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += type == Type::counter ? " counter\n" : " gauge\n";
}

void MetricsText::labels(Labels labels) {
  if (labels.size() == 0) return;
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    escaped(out_, value, true);
    out_ += '"';
  }
  out_ += '}';
}

void MetricsText::sample(std::string_view name, double value, Labels labels) {
  out_ += name;
  this->labels(labels);
  char number[32];
  if (std::isnan(value)) {
    out_ += " NaN\n";
    return;
  }
  if (std::isinf(value)) {
    out_ += value > 0 ? " +Inf\n" : " -Inf\n";
    return;
  }
  std::snprintf(number, sizeof number, " %.15g\n", value);
  out_ += number;
}

void MetricsText::sample(std::string_view name, std::uint64_t value, Labels labels) {
  out_ += name;
  this->labels(labels);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

}  // namespace qd::relay
