/*
 * Keeps a note file under KT_ROOT whose presence records that kt-clientd was stopped by this tool.
 * The note counts only as a regular root-owned file inside a real root-owned folder that has no
 * group or other write bits. Writing the note makes that folder with mode 0700, creates a .new
 * file exclusively without following links, syncs it and renames it into place.
 */
#include "node/clientd_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "kt/host/env.hpp"
#include "kt/host/fd.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// A real folder, owned by root, that nobody else can write to.
bool root_only_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // lstat keeps a symbolic link from passing as the folder. Group or other write bits make the
  // check fail even when root owns it.
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

fs::path clientd_record_path() { return KT_ROOT() / "var/lib/kestrune/kt-upgrade/kt-clientd.stopped"; }

bool clientd_record_exists(const fs::path& path) {
  if (!root_only_folder(path.parent_path())) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

Result<std::monostate> write_clientd_record(std::string_view version, const fs::path& path) {
  using R = Result<std::monostate>;
  const auto folder = path.parent_path();
  std::error_code error;
  // Only the folders above are created here. The last folder is made by mkdir, so it gets mode
  // 0700 when new, and an existing one is checked instead.
  fs::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return R::fail(fmt::format("cannot make {}: {}", folder.string(), std::strerror(errno)));
  if (!root_only_folder(folder))
    return R::fail(fmt::format("{} is not a folder that only root can change", folder.string()));
  const auto fresh = path.string() + ".new";
  ::unlink(fresh.c_str());
  // A leftover .new is unlinked first because O_EXCL refuses an existing file, and O_NOFOLLOW
  // refuses a link at that name.
  UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return R::fail(fmt::format("cannot write {}: {}", fresh, std::strerror(errno)));
  const auto text = fmt::format("stopped for the upgrade to {}\n", version);
  // A short write, a failed fsync or a failed rename all lead here, and the .new file is removed.
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd.get()) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can change it.
    const std::string why = std::strerror(errno);
    ::unlink(fresh.c_str());
    return R::fail(fmt::format("cannot write {}: {}", path.string(), why));
  }
  return R::ok({});
}

// Errors from unlink, such as the note already being gone, are ignored.
void remove_clientd_record(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace kt::upgrade
