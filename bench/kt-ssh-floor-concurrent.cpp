// What libssh and OpenSSL alone cost per host when every host is contacted at once, as kt
// contacts them: one thread, every session non-blocking, each step of each session started
// again when its socket is ready (epoll: each wake-up costs what is ready, not what is open).
// No scheduler, no tasks, no output handling beyond keeping what the command printed. The
// login is kt's: a socket connected by us and handed over, no ssh_config, ~/.ssh named once,
// the host's known-hosts lines from memory, the key loaded once, no compression, "none"
// authentication and then the key; the key exchange is curve25519-sha256. Each host has the
// connect limit (--timeout) and then 15 s for the handshake and the login, as in kt.
//
// Logs in as root with ~/.ssh/id_ed25519, runs the command (default `true`), prints one line
// per host as kt-fanout-bench does, and writes its CPU seconds (user + system) and peak
// resident memory (KiB) to --usage FILE as "cpu MAXRSS".
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "floor.hpp"
#include "kt/host/host.hpp"
#include "usage.hpp"

namespace {

using namespace floor_bench;
using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeLimit = std::chrono::seconds(15);

struct Settings {
  std::string user;
  std::string ssh_dir;
  std::string command;
  ssh_key key;
  Clock::duration connect_limit;
};

enum class Step { connecting, handshake, auth_none, auth_key, open, exec, read, status, done };

struct Host {
  std::string address;
  Fd socket;  // ours until the session takes it
  Fd known;   // the host's known-hosts lines, until its key is checked
  Session session;
  Channel channel;
  Step step = Step::connecting;
  Clock::time_point deadline;  // of the connection, then of the handshake and login
  std::uint32_t watched = 0;   // the epoll events asked for
  int status = -1;
  std::string error;
  std::string out;
};

// Starts a non-blocking connection to port 22 of the host.
bool start_connect(Host& host) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(22);
  if (::inet_pton(AF_INET, host.address.c_str(), &peer.sin_addr) != 1) {
    host.error = "not an IPv4 address";
    return false;
  }
  host.socket = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (host.socket.get() < 0 ||
      (::connect(host.socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 &&
       errno != EINPROGRESS)) {
    host.error = std::strerror(errno);
    return false;
  }
  return true;
}

class Floor {
 public:
  Floor(std::vector<Host>& hosts, const Settings& settings, const std::map<std::string, std::string>& known)
      : hosts_(hosts), settings_(settings), known_(known), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  void run() {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      Host& host = hosts_[i];
      ++active_;
      if (!start_connect(host)) {
        finish(host);
        continue;
      }
      host.deadline = start + settings_.connect_limit;
      deadlines_.push({host.deadline, i});
      watch(i, EPOLLOUT);
    }
    std::array<epoll_event, 256> ready{};
    while (active_ > 0) {
      const int n = ::epoll_wait(epoll_.get(), ready.data(), ready.size(), wait_ms());
      if (n < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
      for (int k = 0; k < n; ++k) advance(ready[k].data.u64);
      expire();
    }
  }

 private:
  // Milliseconds until the nearest deadline of a host still logging in; -1 for none.
  int wait_ms() {
    while (!deadlines_.empty()) {
      const auto [when, i] = deadlines_.top();
      const Host& host = hosts_[i];
      if (host.step >= Step::open || host.deadline != when) {  // logged in, or a later deadline
        deadlines_.pop();
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
      return left < 0 ? 0 : static_cast<int>(left);
    }
    return -1;
  }

  void expire() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.top().first <= now) {
      const auto [when, i] = deadlines_.top();
      deadlines_.pop();
      Host& host = hosts_[i];
      if (host.step >= Step::open || host.deadline != when) continue;
      // Connected in time, its event not read yet: the loop was busy with other hosts.
      if (host.step == Step::connecting) {
        pollfd p{host.socket.get(), POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1) {
          advance(i);
          continue;
        }
      }
      host.error = host.step == Step::connecting ? "timed out" : "timed out during the handshake or login";
      finish(host);
    }
  }

  int fd_of(const Host& host) const { return host.session ? ssh_get_fd(host.session.get()) : host.socket.get(); }

  void watch(std::size_t i, std::uint32_t events) {
    Host& host = hosts_[i];
    if (host.watched == events) return;
    epoll_event event{.events = events, .data = {.u64 = i}};
    ::epoll_ctl(epoll_.get(), host.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_of(host), &event);
    host.watched = events;
  }

  // Waits for what the session needs next: always input, output while some is pending.
  void wait_session(std::size_t i) {
    const bool pending = ssh_get_poll_flags(hosts_[i].session.get()) & SSH_WRITE_PENDING;
    watch(i, EPOLLIN | (pending ? std::uint32_t{EPOLLOUT} : 0U));
  }

  // Closing the socket also takes it out of the epoll set.
  void finish(Host& host) {
    --active_;
    host.step = Step::done;
    host.channel.reset();
    host.session.reset();  // disconnects, closes the socket (SessionFree)
    host.socket.reset();
    host.known.reset();
  }

  void fail(Host& host, const std::string& what) {
    host.error = what;
    finish(host);
  }

  bool connected(std::size_t i) {
    Host& host = hosts_[i];
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(host.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      fail(host, std::strerror(error));
      return false;
    }
    tune_socket(host.socket.get());
    const auto found = known_.find(host.address);
    host.known = known_hosts_file(found == known_.end() ? std::string{} : found->second);
    if (host.known.get() < 0) {
      fail(host, "cannot hold the known-hosts lines");
      return false;
    }
    host.session = new_session(host.address, settings_.user, settings_.ssh_dir, fd_path(host.known),
                               "curve25519-sha256");
    const int fd = host.socket.get();
    if (!host.session || ssh_options_set(host.session.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) {
      fail(host, "cannot create a session");
      return false;
    }
    host.socket.release();  // closed with the session (SessionFree)
    ssh_set_blocking(host.session.get(), 0);
    host.step = Step::handshake;
    host.deadline = Clock::now() + kHandshakeLimit;
    deadlines_.push({host.deadline, i});
    return true;
  }

  // Takes the host's session as far as it goes without waiting.
  void advance(std::size_t i) {
    Host& host = hosts_[i];
    if (host.step == Step::connecting && !connected(i)) return;
    ssh_session s = host.session.get();
    for (;;) {
      switch (host.step) {
        case Step::connecting:
        case Step::done: return;
        case Step::handshake: {
          const int rc = ssh_connect(s);
          if (rc == SSH_AGAIN) return wait_session(i);
          if (rc != SSH_OK) return fail(host, ssh_get_error(s));
          if (ssh_session_is_known_server(s) != SSH_KNOWN_HOSTS_OK) return fail(host, "host key not known");
          host.known.reset();
          host.step = Step::auth_none;
          break;
        }
        case Step::auth_none: {
          const int rc = ssh_userauth_none(s, nullptr);
          if (rc == SSH_AUTH_AGAIN) return wait_session(i);
          if (rc == SSH_AUTH_ERROR) return fail(host, ssh_get_error(s));
          host.step = rc == SSH_AUTH_SUCCESS ? Step::open : Step::auth_key;
          break;
        }
        case Step::auth_key: {
          const int rc = ssh_userauth_publickey(s, nullptr, settings_.key);
          if (rc == SSH_AUTH_AGAIN) return wait_session(i);
          if (rc != SSH_AUTH_SUCCESS) return fail(host, "login refused");
          host.step = Step::open;
          break;
        }
        case Step::open: {
          if (!host.channel) host.channel.reset(ssh_channel_new(s));
          if (!host.channel) return fail(host, "cannot create a channel");
          const int rc = ssh_channel_open_session(host.channel.get());
          if (rc == SSH_AGAIN) return wait_session(i);
          if (rc != SSH_OK) return fail(host, ssh_get_error(s));
          host.step = Step::exec;
          break;
        }
        case Step::exec: {
          const int rc = ssh_channel_request_exec(host.channel.get(), settings_.command.c_str());
          if (rc == SSH_AGAIN) return wait_session(i);
          if (rc != SSH_OK) return fail(host, ssh_get_error(s));
          host.step = Step::read;
          break;
        }
        case Step::read: {
          std::array<char, 256> buffer{};
          int n = 0;
          while ((n = ssh_channel_read_nonblocking(host.channel.get(), buffer.data(), buffer.size(), 0)) > 0)
            host.out.append(buffer.data(), static_cast<std::size_t>(n));
          if (n == SSH_ERROR) return fail(host, ssh_get_error(s));
          if (n == 0 && !ssh_channel_is_eof(host.channel.get())) return wait_session(i);
          host.step = Step::status;
          break;
        }
        case Step::status: {
          // Processes what arrived; -1 until the exit status came.
          host.status = ssh_channel_get_exit_status(host.channel.get());
          if (host.status == -1 && ssh_channel_is_open(host.channel.get())) return wait_session(i);
          if (host.status != 0) host.error = fmt::format("exit status {}", host.status);
          return finish(host);
        }
      }
    }
  }

  std::vector<Host>& hosts_;
  const Settings& settings_;
  const std::map<std::string, std::string>& known_;
  Fd epoll_;
  std::size_t active_ = 0;
  using Deadline = std::pair<Clock::time_point, std::size_t>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Logs in to every host at once with bare libssh, the way kt does, and runs a command."};
  std::string hosts, known_hosts, usage_file, command = "true";
  double timeout = 2;
  app.add_option("--hosts", hosts, "comma-separated IPv4 addresses (port 22)")->required();
  app.add_option("--known-hosts", known_hosts, "known_hosts file")->required();
  app.add_option("--command", command, "command to run on every host");
  app.add_option("--timeout", timeout, "seconds allowed for each TCP connection");
  app.add_option("--usage", usage_file, "file for this program's own CPU seconds and peak memory (KiB)");
  CLI11_PARSE(app, argc, argv);

  const char* home = std::getenv("HOME");
  const Key key = load_user_key(home);
  if (!key) {
    fmt::print(stderr, "cannot read ~/.ssh/id_ed25519\n");
    return 1;
  }
  const Settings settings{.user = "root",
                          .ssh_dir = fmt::format("{}/.ssh", home),
                          .command = command,
                          .key = key.get(),
                          .connect_limit = std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(timeout))};
  const auto known = index_known_hosts(known_hosts);
  std::vector<Host> list;
  for (const auto& address : CLI::detail::split(hosts, ','))
    if (!address.empty()) list.push_back(Host{.address = address});

  // A socket and a known-hosts file per host at once, as kt raises it for a large fan-out.
  if (list.size() > 256) kt::raise_open_file_limit();
  Floor floor(list, settings, known);
  floor.run();
  int failed = 0;
  for (const Host& host : list) {
    print_host(host.address, host.status, host.error, host.out);
    if (!host.error.empty()) ++failed;
  }
  write_usage(usage_file);
  return failed ? 1 : 0;
}
