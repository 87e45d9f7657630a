// Shared pieces of the fuzz targets: exits turned into exceptions, silenced output.
#include "fuzz.hpp"

#include <fcntl.h>

#include <cstdio>

extern "C" [[noreturn]] void __real_exit(int code);

namespace kt::fuzz {

bool& catching_exits() {
  static bool catching = false;
  return catching;
}

void silence_output() {
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, STDOUT_FILENO);
  close(null);
}

}  // namespace kt::fuzz

extern "C" [[noreturn]] void __wrap_exit(int code) {
  if (kt::fuzz::catching_exits()) throw kt::fuzz::Exited{code};
  __real_exit(code);
}
