// Preloaded (LD_PRELOAD) into a program under measurement: when the program exits, writes its
// own CPU seconds (user + system), those of the children it waited for, and its peak resident
// memory (KiB) to the file named by KT_RUSAGE_FILE, as "self children maxrss". It takes itself
// out of the environment at start, so the program's own children are not probed.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string& target() {
  static std::string path;
  return path;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

__attribute__((constructor)) void start() {
  if (const char* path = std::getenv("KT_RUSAGE_FILE")) target() = path;
  ::unsetenv("KT_RUSAGE_FILE");
  ::unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) void finish() {
  if (target().empty()) return;
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  if (std::FILE* out = std::fopen(target().c_str(), "w")) {
    std::fprintf(out, "%.4f %.4f %ld\n", seconds(self.ru_utime) + seconds(self.ru_stime),
                 seconds(children.ru_utime) + seconds(children.ru_stime), self.ru_maxrss);
    std::fclose(out);
  }
}

}  // namespace
