#pragma once
// A benchmark program's own CPU seconds (user + system) and peak resident memory (KiB),
// written to `path` as "cpu MAXRSS" for the scripts.
#include <sys/resource.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

inline void write_usage(const std::string& path) {
  if (path.empty()) return;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::ofstream(path) << fmt::format("{:.4f} {}\n", seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss);
}
