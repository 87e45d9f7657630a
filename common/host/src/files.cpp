/*
 * Reads a whole file into a string through a raw descriptor, 64 KiB at a time, retrying
 * interrupted reads and throwing std::system_error carrying errno and the path when opening or
 * reading fails.
 */
#include "kt/host/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kt/host/fd.hpp"

namespace kt::files {

std::string read_all(const std::filesystem::path& path) {
  // The lambda reads errno when it is called, so it must run straight after the failing call.
  const auto fail = [&] { throw std::system_error(errno, std::generic_category(), path.string()); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail();
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail();
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kt::files
