/*
 * Stores one transaction record, a JSON object holding the given cache and tree, as a new file
 * under export_root/data/external-stats/<device>/transactions. The directories below the root are
 * made when missing, and each one is opened relative to its parent with O_NOFOLLOW, so a symbolic
 * link in place of any of them fails the call. The file gets a random name of 24 hex digits and is
 * created exclusively. It is removed again if writing or closing fails.
 */
#include "kt/host/transactions.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "kt/host/fd.hpp"
#include "kt/host/utilities.hpp"

namespace kt {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

// The device becomes a directory name: it must not reach elsewhere.
void check_device_name(std::string_view device) {
  // Names such as "a/b", ".." or one holding a NUL byte would lead out of the transactions tree,
  // so they are refused.
  if (device.empty() || device == "." || device == ".." ||
      device.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    throw std::invalid_argument(fmt::format("Invalid device name '{}'", device));
}

// The directory `name` under `parent`, made when missing; a symbolic link is refused.
UniqueFd enter_directory(int parent, const std::string& name, const fs::path& path) {
  // EEXIST is accepted so that existing directories are reused. Whether that entry really is a
  // directory is settled by the open below.
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, path);
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) fail(errno, path);
  return dir;
}

std::string random_name() {
  std::array<unsigned char, 12> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  std::string name;
  // The 12 random bytes give 24 lowercase hex digits.
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name + ".json";
}

void write_file(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, path);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool write_transaction(std::string_view device, const Json& cache, const Json& tree,
                       const fs::path& export_root) {
  check_device_name(device);
  Json record = Json::object();
  record["cache"] = cache;
  record["tree"] = tree;
  std::optional<std::string> text = encode(record);
  // A record that cannot be encoded returns false before anything is made on disk.
  if (!text) return false;

  // The export root itself may be a link (to a shared file system); nothing below it may.
  fs::create_directories(export_root);
  UniqueFd dir(::open(export_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail(errno, export_root);
  fs::path path = export_root;
  for (const std::string& name : {std::string("data"), std::string("external-stats"),
                                  std::string(device), std::string("transactions")}) {
    path /= name;
    dir = enter_directory(dir.get(), name, path);
  }

  for (;;) {
    const std::string name = random_name();
    UniqueFd file(::openat(dir.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // O_EXCL makes a name collision fail with EEXIST, and a fresh random name is then tried.
    if (!file && errno == EEXIST) continue;
    if (!file) fail(errno, path / name);
    try {
      write_file(file.get(), *text, path / name);
      // release() hands the descriptor to close so that its error is checked here and UniqueFd
      // does not close it a second time.
      if (::close(file.release()) != 0) fail(errno, path / name);
    } catch (...) {
      ::unlinkat(dir.get(), name.c_str(), 0);  // no half-written record for the readers
      throw;
    }
    return true;
  }
}

}  // namespace kt
