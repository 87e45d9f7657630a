// Writing the key files and authorized_keys, with the modes and owners they need.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kt/host/fd.hpp"
#include "sshkey_internal.hpp"

namespace kt::sshkey {

namespace fs = std::filesystem;

namespace {

void write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw_errno(path);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void close_checked(UniqueFd& fd, const fs::path& path) {
  if (::close(fd.release()) != 0) throw_errno(path);
}

// Whether a non-empty file's last byte is a line end (an empty file counts as ended).
bool ends_with_line_end(int fd, const fs::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw_errno(path);
  if (status.st_size == 0) return true;
  char last = 0;
  if (::pread(fd, &last, 1, status.st_size - 1) != 1) throw_errno(path);
  return last == '\n';
}

}  // namespace

void throw_errno(const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

void write_file(const fs::path& path, std::string_view text, mode_t mode, bool force_mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) throw_errno(path);
  if (force_mode && ::fchmod(fd.get(), mode) != 0) throw_errno(path);
  write_all(fd.get(), text, path);
  close_checked(fd, path);
}

void append_file(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw_errno(path);
  // A last line without its line end would otherwise run into the appended one.
  if (!ends_with_line_end(fd.get(), path)) write_all(fd.get(), "\n", path);
  write_all(fd.get(), text, path);
  close_checked(fd, path);
}

void replace_file(const fs::path& path, std::string_view text, uid_t uid, gid_t gid, mode_t mode) {
  // A link at `path` is replaced itself, never the file it names.
  const fs::path& target = path;
  std::string pattern =
      (target.parent_path() / fmt::format(".{}.XXXXXX", target.filename().string())).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) throw_errno(target);
  const fs::path temporary = pattern;
  try {
    write_all(fd.get(), text, temporary);
    if (::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), mode) != 0 ||
        ::fsync(fd.get()) != 0)
      throw_errno(temporary);
    close_checked(fd, temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw_errno(target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

void set_owner_and_mode(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  // On the opened item itself: a link planted at `path` is refused, not followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw_errno(path);
  if (::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), mode) != 0) throw_errno(path);
}

}  // namespace kt::sshkey
