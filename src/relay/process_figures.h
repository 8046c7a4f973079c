// This process's own figures for /metrics, as the operating system keeps them.
#pragma once

#include <optional>

namespace qd::relay {

struct ProcessFigures {
  double cpuSeconds = 0;                   // user and system time of every thread
  std::optional<double> residentBytes;     // resident set size
  std::optional<double> openDescriptors;   // file descriptors open now
  std::optional<double> maxDescriptors;    // the soft limit on them
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

ProcessFigures readProcessFigures();

}  // namespace qd::relay
