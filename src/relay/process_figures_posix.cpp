#include "relay/process_figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qd::relay {

namespace {

double seconds(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// The process's start in seconds since boot (field 22 of /proc/self/stat, in clock ticks),
// plus the boot time from /proc/stat.
std::optional<double> startTime() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold spaces: count from its end.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Fields 3 to 21, then 22.
  for (int i = 3; i <= 21 && rest >> field; ++i) {
  }
  unsigned long long startTicks = 0;
  if (!(rest >> startTicks)) return std::nullopt;
  std::ifstream procStat("/proc/stat");
  std::string key;
  while (procStat >> key) {
    if (key == "btime") {
      double boot = 0;
      if (!(procStat >> boot)) return std::nullopt;
      const long ticks = sysconf(_SC_CLK_TCK);
      if (ticks <= 0) return std::nullopt;
      return boot + double(startTicks) / double(ticks);
    }
    procStat.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0)
    f.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);

  // The second field of /proc/self/statm: resident pages.
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2)
      f.residentBytes = double(resident) * double(sysconf(_SC_PAGESIZE));
    std::fclose(statm);
  }

  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/self/fd", ec);
  if (!ec) {
    double n = 0;
    for (const auto& entry : fds) {
      (void)entry;
      ++n;
    }
    f.openDescriptors = n - 1;  // less the one that reads the directory
  }

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    f.maxDescriptors = double(limit.rlim_cur);

  f.startTimeSeconds = startTime();
  return f;
}

}  // namespace qd::relay
