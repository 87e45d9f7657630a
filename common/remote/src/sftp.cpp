// One host's push: log in through the scheduler, then the SFTP work on a worker thread.
#include "kt/remote/sftp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "kt/host/fd.hpp"
#include "kt/host/secrets.hpp"
#include "sftp_worker.hpp"

namespace kt {

namespace {

constexpr std::size_t kChunk = 32 * 1024;
constexpr const char* kAuthenticationHint = " Check SSH keys or use --password argument";

// The SFTP status codes as the protocol names them.
std::string status_text(int code) {
  switch (code) {
    case SSH_FX_EOF:
      return "End of file";
    case SSH_FX_NO_SUCH_FILE:
      return "No such file";
    case SSH_FX_PERMISSION_DENIED:
      return "Permission denied";
    case SSH_FX_FAILURE:
      return "Failure";
    case SSH_FX_BAD_MESSAGE:
      return "Bad message";
    case SSH_FX_NO_CONNECTION:
      return "No connection";
    case SSH_FX_CONNECTION_LOST:
      return "Connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "Operation unsupported";
    case SSH_FX_INVALID_HANDLE:
      return "Invalid handle";
    case SSH_FX_NO_SUCH_PATH:
      return "No such path";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "File already exists";
    case SSH_FX_WRITE_PROTECT:
      return "Write protected";
    case SSH_FX_NO_MEDIA:
      return "No media";
    default:
      return "";
  }
}

std::string session_text(ssh_session session) {
  const char* text = session ? ssh_get_error(session) : nullptr;
  return text && *text ? text : "connection closed by the server";
}

// A connection that makes no progress for `seconds` fails instead of hanging the worker:
// libssh's own limit covers waits for replies, the kernel's covers unacknowledged data.
void limit_stalls(ssh_session session, double seconds) {
  const long whole = seconds < 1 ? 1 : static_cast<long>(seconds);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &whole);
  const unsigned milliseconds = static_cast<unsigned>(seconds * 1000);
  ::setsockopt(ssh_get_fd(session), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds,
               sizeof milliseconds);
}

std::string errno_text(int error) { return std::strerror(error); }

// A name beside `dest` that nobody can have made before: "{dir}/.{name}.{random}".
std::string fresh_name(const std::string& dest) {
  std::random_device random;
  const auto slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : dest.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
  return fmt::format("{}.{}.{:08x}{:08x}", dir, name, random(), random());
}

}  // namespace

Json SftpAction::to_json() const {
  return Json{{"action", action}, {"source", source}, {"destination", destination}};
}

std::string sftp_join_path(const std::string& base, const std::string& name) {
  if (!base.empty() && base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string sftp_parent_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

KTSFTPClient::KTSFTPClient(std::string host_, std::shared_ptr<const SftpSources> sources_,
                           std::string dest_, SftpClientOptions options)
    : host(std::move(host_)),
      sources(sources_ ? std::move(sources_) : std::make_shared<const SftpSources>()),
      dest(std::move(dest_)),
      timeout(options.timeout),
      preserve_permissions(options.preserve),
      thread(std::move(options.thread)),
      password(std::move(options.password)),
      allow_agent(options.allow_agent),
      kt_remoted_key(std::move(options.kt_remoted_key)),
      username(std::move(options.username)),
      handshake_timeout(options.handshake_timeout),
      stall_timeout(options.stall_timeout),
      slots(std::move(options.slots)),
      guard_destination(options.guard_destination),
      handshakes(std::move(options.handshakes)) {
  if (kt_remoted_key) {
    username = kt_remoted_key->username;
    port = kt_remoted_key->port;
  }
}

KTSFTPClient::~KTSFTPClient() = default;

SshLogin KTSFTPClient::login() const {
  SshLogin login;
  login.host = host;
  login.port = port.value_or(22);
  login.timeout = timeout;
  login.username = username;
  login.password = password;
  login.allow_agent = allow_agent;
  login.compress = false;
  login.accept_unknown_host = false;  // a remoted key accepts unknown hosts by itself
  login.remoted_key = kt_remoted_key;
  login.global_known_hosts = {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
  login.handshake_timeout = handshake_timeout;
  login.handshakes = handshakes;
  return login;
}

bool KTSFTPClient::log_in() {
  auto opened = open_ssh_session(login());
  if (auto* failure = std::get_if<SshFailure>(&opened)) {
    if (failure->authentication)
      errors.push_back(failure->text + kAuthenticationHint);
    else
      errors.push_back(fmt::format("Error connecting to sftp service ({})", failure->text));
    return false;
  }
  ssh = std::move(std::get<SshSession>(opened));
  return true;
}

bool KTSFTPClient::run() {
  if (!log_in()) return false;
  bool pushed = false;
  if (slots) {
    auto hold = slots->acquire();
    push_on_worker(pushed);
  } else {
    push_on_worker(pushed);
  }
  return pushed;
}

void KTSFTPClient::push_on_worker(bool& pushed) {
  const int fd = ssh_get_fd(ssh.get());
  run_on_worker(
      [&] {
        try {
          pushed = push();
        } catch (...) {
          // Whatever failed, nothing may wait on this connection any more: freeing a blocking
          // session on a dead link could hang the thread that frees it.
          ssh_set_blocking(ssh.get(), 0);
          sftp.reset();
          throw;
        }
      },
      [fd] { ::shutdown(fd, SHUT_RDWR); });
}

bool KTSFTPClient::push() {
  ssh_set_blocking(ssh.get(), 1);
  limit_stalls(ssh.get(), stall_timeout);
  sftp.reset(sftp_new(ssh.get()));
  if (!sftp || sftp_init(sftp.get()) != SSH_OK) {
    errors.push_back(fmt::format("Error connecting to sftp service ({})", session_text(ssh.get())));
    sftp.reset();
    return false;
  }

  // A guarded destination is the copy's own name: whatever stands there (a link, a folder, a
  // FIFO a local user made) is replaced, never followed or pushed into.
  const auto kind = guard_destination ? std::nullopt : remote_kind(dest);
  if (!kind) {
    const std::string parent = sftp_parent_path(dest);
    if (remote_kind(parent) != "dir") {
      errors.push_back(
          fmt::format("Destination directory '{}' does not exist, or is not a directory.", parent));
      return false;
    }
  }
  if (guard_destination) {
    if (auto unsafe = unsafe_folder(sftp_parent_path(dest))) {
      errors.push_back(*unsafe);
      return false;
    }
  }
  if (sources->size() > 1 && kind != "dir")
    errors.push_back(
        fmt::format("Multiple source files but destination '{}' is not a directory.", dest));
  for (const auto& [path, details] : *sources) push_source(path, details, kind);
  return true;
}

void KTSFTPClient::push_source(const std::string& path, const SftpSourceDetails& details,
                               const std::optional<std::string>& kind) {
  if (details.type != "file" && details.type != "dir") return;
  std::string target = dest;
  if (kind == "dir") {
    if (!details.filename) {
      // Without a name the source has no place inside the directory.
      errors.push_back(
          fmt::format("No file name for source {} in destination directory '{}'", path, dest));
      return;
    }
    target = sftp_join_path(dest, *details.filename);
  }
  if (details.type == "file") {
    put_file(path, target);
    return;
  }
  // A directory goes below a new or existing directory; it is made first when missing.
  if (kind == "dir" || !kind) mkdir(path, target);
  put_dir(path, target);
}

std::optional<std::string> KTSFTPClient::remote_kind(const std::string& path) {
  SftpAttributes attributes(sftp_stat(sftp.get(), path.c_str()));
  if (!attributes) return std::nullopt;
  switch (attributes->type) {
    case SSH_FILEXFER_TYPE_DIRECTORY:
      return "dir";
    case SSH_FILEXFER_TYPE_REGULAR:
      return "file";
    default:
      return std::nullopt;
  }
}

std::string KTSFTPClient::failure_text() const {
  if (!ssh_is_connected(ssh.get())) return session_text(ssh.get());
  const int code = sftp ? sftp_get_error(sftp.get()) : SSH_FX_OK;
  std::string text = status_text(code);
  return text.empty() ? session_text(ssh.get()) : text;
}

void KTSFTPClient::fail_remote(const std::string& what, const std::string& path) {
  throw SftpTransferError(fmt::format("{} {} on {} failed: {}", what, path, host, failure_text()));
}

void KTSFTPClient::preserve(const std::string& source, const std::string& remote, bool directory,
                            const std::string& shown) {
  struct stat local {};
  if (::stat(source.c_str(), &local) != 0)
    throw SftpTransferError(fmt::format("Cannot read {}: {}", source, errno_text(errno)));
  const auto record = [&] {
    errors.push_back(
        directory ? fmt::format("Error preserving permissions/ownership on directory '{}' ({})",
                                shown, failure_text())
                  : fmt::format("Error preserving permissions/ownership on '{}' ({})", shown,
                                failure_text()));
  };
  mode_t mode = local.st_mode & 07777;
  // Nobody but root may change what root will run, nor gain an identity by running it.
  if (guard_destination) mode &= ~(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH);
  if (sftp_chmod(sftp.get(), remote.c_str(), mode) < 0) return record();
  // Root's, whoever owns the source: its uid may be a local user's on the host.
  if (guard_destination) return;
  if (sftp_chown(sftp.get(), remote.c_str(), local.st_uid, local.st_gid) < 0) record();
}

void KTSFTPClient::give_to_root(const std::string& remote) {
  if (sftp_chown(sftp.get(), remote.c_str(), 0, 0) < 0) fail_remote("chown to root of", remote);
}

// After the rename, what is at `dest` must be the copy as root left it: a regular file of
// root's that nobody else may write, with the source's size.
void KTSFTPClient::check_copy(const std::string& source, const std::string& dest) {
  struct stat local {};
  if (::stat(source.c_str(), &local) != 0)
    throw SftpTransferError(fmt::format("Cannot read {}: {}", source, errno_text(errno)));
  SftpAttributes placed(sftp_lstat(sftp.get(), dest.c_str()));
  if (!placed) fail_remote("lstat", dest);
  const auto why = [&]() -> std::optional<std::string> {
    if (placed->type != SSH_FILEXFER_TYPE_REGULAR) return "it is not a regular file";
    if (!(placed->flags & SSH_FILEXFER_ATTR_UIDGID) || placed->uid != 0 || placed->gid != 0)
      return fmt::format("it is owned by uid {} and gid {}, not by root", placed->uid, placed->gid);
    if (!(placed->flags & SSH_FILEXFER_ATTR_PERMISSIONS) ||
        (placed->permissions & (S_ISUID | S_ISGID | S_IWGRP | S_IWOTH)))
      return fmt::format("its mode is {:o}", placed->permissions & 07777);
    if (placed->size != static_cast<std::uint64_t>(local.st_size))
      return fmt::format("it has {} bytes, {} has {}", placed->size, source, local.st_size);
    return std::nullopt;
  }();
  if (why) throw SftpTransferError(fmt::format("{} on {} is not the copy after the rename: {}", dest, host, *why));
}

// A folder whose entries someone other than root can rename or replace would let them swap
// the copy after it is in place. Checked on the folder's real path, from the root down, so a
// link anywhere on the way cannot lead elsewhere later.
std::optional<std::string> KTSFTPClient::unsafe_folder(const std::string& folder) {
  const auto unsafe = [&](const std::string& why) {
    return fmt::format("Destination directory '{}' is unsafe: {}", folder, why);
  };
  SftpAttributes own(sftp_lstat(sftp.get(), folder.c_str()));
  if (!own) return unsafe(fmt::format("cannot read it ({})", failure_text()));
  if (own->type == SSH_FILEXFER_TYPE_SYMLINK) return unsafe("it is a symbolic link");
  char* resolved = sftp_canonicalize_path(sftp.get(), folder.c_str());
  if (!resolved) return unsafe(fmt::format("cannot resolve it ({})", failure_text()));
  const std::string real = resolved;
  ssh_string_free_char(resolved);
  if (real.empty() || real.front() != '/') return unsafe(fmt::format("it resolves to '{}'", real));
  std::vector<std::string> paths{"/"};
  for (std::size_t at = 1; at < real.size(); ++at) {
    if (real[at] == '/') paths.push_back(real.substr(0, at));
  }
  if (real.size() > 1) paths.push_back(real);
  for (const auto& path : paths) {
    SftpAttributes attributes(sftp_lstat(sftp.get(), path.c_str()));
    if (!attributes) return unsafe(fmt::format("cannot read '{}' ({})", path, failure_text()));
    if (attributes->type != SSH_FILEXFER_TYPE_DIRECTORY)
      return unsafe(fmt::format("'{}' is not a directory", path));
    if (!(attributes->flags & SSH_FILEXFER_ATTR_UIDGID) || attributes->uid != 0)
      return unsafe(fmt::format("'{}' is owned by uid {}, not by root", path, attributes->uid));
    const auto mode = attributes->permissions;
    if (!(attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) ||
        ((mode & (S_IWGRP | S_IWOTH)) && !(mode & S_ISVTX)))
      return unsafe(fmt::format("'{}' is writable by group or others without the sticky bit", path));
  }
  return std::nullopt;
}

void KTSFTPClient::mkdir(const std::string& source, const std::string& directory) {
  if (!sftp) throw SftpTransferError("no SFTP session open");
  // An existing directory or a refusal shows in the steps that follow; a lost connection
  // ends the push here.
  if (sftp_mkdir(sftp.get(), directory.c_str(), 0777) < 0 && !ssh_is_connected(ssh.get()))
    fail_remote("mkdir", directory);
  if (preserve_permissions) preserve(source, directory, true, directory);
  actions.push_back(SftpAction{"mkdir", "", directory});
}

void KTSFTPClient::put_dir(const std::string& source, const std::string& dest_dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(source, error);
  if (error) throw SftpTransferError(fmt::format("Cannot read {}: {}", source, error.message()));
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string local = sftp_join_path(source, name);
    const std::string remote = sftp_join_path(dest_dir, name);
    const auto status = std::filesystem::status(local, error);  // follows symbolic links
    if (std::filesystem::is_regular_file(status)) {
      put_file(local, remote);
    } else if (std::filesystem::is_directory(status)) {
      mkdir(local, remote);
      put_dir(local, remote);
    } else {
      errors.push_back(fmt::format("Unknown file type for source {}", local));
    }
  }
}

void KTSFTPClient::put_file(const std::string& source, const std::string& dest_file) {
  if (!sftp) throw SftpTransferError("no SFTP session open");
  // The destination may lie in a world-writable directory and be run by root afterwards:
  // nothing there is opened or reused. The copy is finished under a fresh name that only
  // this upload can have made, then takes the destination's place.
  const std::string fresh = fresh_name(dest_file);
  try {
    upload(source, fresh);
    if (guard_destination) give_to_root(fresh);
    if (preserve_permissions) preserve(source, fresh, false, dest_file);
    replace_with(fresh, dest_file);
    if (guard_destination) check_copy(source, dest_file);
  } catch (...) {
    sftp_unlink(sftp.get(), fresh.c_str());
    throw;
  }
  actions.push_back(SftpAction{"put", source, dest_file});
}

// Removes whatever is at `dest` (a link itself, never its target; a folder is moved aside
// under a fresh name, and removed there when empty) and renames `fresh` there. sftp-server
// refuses to rename onto an existing name, so a name that reappears in between fails the
// upload instead of being replaced.
void KTSFTPClient::replace_with(const std::string& fresh, const std::string& dest) {
  SftpAttributes standing(sftp_lstat(sftp.get(), dest.c_str()));
  if (!standing && sftp_get_error(sftp.get()) != SSH_FX_NO_SUCH_FILE) fail_remote("lstat", dest);
  if (standing && standing->type == SSH_FILEXFER_TYPE_DIRECTORY) {
    const std::string aside = fresh_name(dest);
    if (sftp_rename(sftp.get(), dest.c_str(), aside.c_str()) < 0) fail_remote("move aside", dest);
    sftp_rmdir(sftp.get(), aside.c_str());
  } else if (standing && sftp_unlink(sftp.get(), dest.c_str()) < 0 &&
             sftp_get_error(sftp.get()) != SSH_FX_NO_SUCH_FILE) {
    fail_remote("unlink", dest);
  }
  if (sftp_rename(sftp.get(), fresh.c_str(), dest.c_str()) < 0) fail_remote("rename", dest);
}

void KTSFTPClient::upload(const std::string& source, const std::string& dest_file) {
  UniqueFd local(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!local) throw SftpTransferError(fmt::format("Cannot read {}: {}", source, errno_text(errno)));
  SftpFile remote(sftp_open(sftp.get(), dest_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (!remote) fail_remote("open", dest_file);

  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t got = ::read(local.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw SftpTransferError(fmt::format("Cannot read {}: {}", source, errno_text(errno)));
    if (got == 0) break;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote =
          sftp_write(remote.get(), buffer.data() + sent, static_cast<std::size_t>(got - sent));
      if (wrote <= 0) fail_remote("write", dest_file);
      sent += wrote;
    }
  }
  if (sftp_close(remote.release()) != SSH_NO_ERROR) fail_remote("close", dest_file);

  struct stat local_stat {};
  if (::fstat(local.get(), &local_stat) != 0)
    throw SftpTransferError(fmt::format("Cannot read {}: {}", source, errno_text(errno)));
  SftpAttributes written(sftp_stat(sftp.get(), dest_file.c_str()));
  if (!written) fail_remote("stat", dest_file);
  if (written->size != static_cast<std::uint64_t>(local_stat.st_size))
    throw SftpTransferError(fmt::format("{} on {} has {} bytes after the upload, {} has {}",
                                        dest_file, host, written->size, source,
                                        local_stat.st_size));
}

}  // namespace kt
