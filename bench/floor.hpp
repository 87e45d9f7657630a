#pragma once
// What the two libssh floors (kt-ssh-floor, one host after the other, and
// kt-ssh-floor-concurrent, every host at once) share: their handles, the login set up the way
// kt sets it up, and the line they print per host.
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace floor_bench {

// libssh 0.10 leaves the socket handed over with SSH_OPTIONS_FD open at disconnect; one it
// closed itself on an error it has forgotten (kt's session deleter does the same).
struct SessionFree {
  void operator()(ssh_session s) const noexcept {
    const socket_t fd = ssh_get_fd(s);
    ssh_disconnect(s);
    ssh_free(s);
    if (fd != SSH_INVALID_SOCKET) ::close(fd);
  }
};
struct ChannelFree {
  void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
};
struct KeyFree {
  void operator()(ssh_key k) const noexcept { ssh_key_free(k); }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// The bench's user key, ~/.ssh/id_ed25519 under `home`; none when it cannot be read.
inline Key load_user_key(const char* home) {
  ssh_key raw = nullptr;
  if (!home || ssh_pki_import_privkey_file(fmt::format("{}/.ssh/id_ed25519", home).c_str(), nullptr, nullptr,
                                           nullptr, &raw) != SSH_OK)
    return Key{};
  return Key(raw);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// known_hosts lines by host name (plain "name[,name] key" lines, as the fixture writes them).
inline std::map<std::string, std::string> index_known_hosts(const std::string& path) {
  std::map<std::string, std::string> by_name;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string names = line.substr(0, line.find(' '));
    std::stringstream split(names);
    for (std::string name; std::getline(split, name, ',');) by_name[name] += line + "\n";
  }
  return by_name;
}

// One host's known-hosts lines as a file libssh can open, as kt hands them over.
inline Fd known_hosts_file(std::string_view lines) {
  Fd fd(::memfd_create("known_hosts", MFD_CLOEXEC));
  if (fd.get() < 0 || ::write(fd.get(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return {};
  return fd;
}

inline std::string fd_path(const Fd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

// kt's socket options for a connection it made.
inline void tune_socket(int fd) {
  const int on = 1, idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A session for `host` on port 22 as kt makes one: no ssh_config, ~/.ssh named once, the
// host's known-hosts lines from `known_path`, no compression; the key exchange may be pinned.
inline Session new_session(const std::string& host, const std::string& user, const std::string& ssh_dir,
                           const std::string& known_path, const char* key_exchange = nullptr) {
  Session session(ssh_new());
  if (!session) return session;
  ssh_session s = session.get();
  const int no = 0;
  const int port = 22;
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_path.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "no");
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
  if (key_exchange) ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, key_exchange);
  return session;
}

// One line per host, as kt-fanout-bench prints it: host, exit status (-1: none), number of
// errors, number of output lines, and the output's lines joined by "\n" ("-" for nothing).
inline void print_host(const std::string& host, int status, const std::string& error, std::string_view out) {
  std::string joined;
  std::size_t lines = 0;
  while (!out.empty()) {
    const auto end = out.find('\n');
    if (lines++) joined += "\\n";
    joined += out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
  }
  fmt::print("{} {} {} {} {}\n", host, status, error.empty() ? 0 : 1, lines, joined.empty() ? "-" : joined);
  if (!error.empty()) fmt::print(stderr, "{}: {}\n", host, error);
}

}  // namespace floor_bench
