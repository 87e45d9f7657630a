// Connecting and logging in without blocking the thread: the name is looked up on a thread
// of its own and the TCP connection is made here (libssh's own connect resolves and connects
// blocking, with no time limit of ours), handed to libssh, and every step that would block
// waits in the task scheduler instead.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kt/host/secrets.hpp"
#include "kt/host/fd.hpp"
#include "kt/remote/ssh.hpp"
#include "ssh_login.hpp"

namespace kt {

namespace {

// Before 0.10, libssh closed at disconnect the socket handed to it with SSH_OPTIONS_FD.
bool libssh_closes_given_socket() {
  static const bool closes = ssh_version(SSH_VERSION_INT(0, 10, 0)) == nullptr;
  return closes;
}

}  // namespace

void SshSessionDeleter::operator()(ssh_session session) const noexcept {
  // Every session's socket is handed over (open_ssh_session), and libssh 0.10 leaves it open
  // at disconnect: unclosed, each connection would hold a descriptor here and its session on
  // the node until this program ends. Where libssh closed it itself on an error, it has
  // forgotten the number, and whatever holds that number now is not this session's.
  const socket_t socket = ssh_get_fd(session);
  ssh_disconnect(session);
  ssh_free(session);
  if (socket != SSH_INVALID_SOCKET && !libssh_closes_given_socket()) ::close(socket);
}

void SshChannelDeleter::operator()(ssh_channel channel) const noexcept { ssh_channel_free(channel); }

void SshKeyDeleter::operator()(ssh_key key) const noexcept { ssh_key_free(key); }

namespace {

// A session step that failed; becomes an SshFailure with its context.
struct StepError {
  std::string text;
  bool authentication = false;
};


std::string session_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text && *text ? text : "connection closed by the server";
}

// Dead peers must not hold a command wait forever: probe an idle connection after 30 s.
void tune_socket(int fd) {
  const int on = 1, idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};
using Addresses = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// One getaddrinfo call on a thread of its own, shared by that thread and the waiting task: a
// task that gives up at its deadline leaves the rest to the thread.
struct Lookup {
  std::string host, service;
  addrinfo hints{};
  int rc = 0;
  Addresses found;
  std::atomic<bool> done{false};
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

void run_lookup(const std::shared_ptr<Lookup>& lookup) {
  addrinfo* found = nullptr;
  lookup->rc = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &lookup->hints, &found);
  lookup->found.reset(found);
  lookup->done.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(lookup->wake.get(), &one, sizeof one);
}

// The addresses of `host`. getaddrinfo blocks (a slow name server holds it for seconds), so a
// name runs on a thread while the task waits; an address in numeric form needs no lookup.
std::variant<Addresses, StepError> resolve(const std::string& host, int port, tasks::Deadline deadline) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = 0;
  tasks::run_on_shared_stack([&] { rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); });
  if (rc == 0) return Addresses(found);
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->wake) return StepError{std::strerror(errno)};
  lookup->host = host;
  lookup->service = service;
  lookup->hints = hints;
  lookup->hints.ai_flags = AI_NUMERICSERV;
  try {
    std::thread([lookup] { run_lookup(lookup); }).detach();
  } catch (const std::system_error& e) {
    return StepError{e.what()};
  }
  while (!lookup->done.load(std::memory_order_acquire))
    if (!tasks::wait_readable(lookup->wake.get(), deadline)) return StepError{"name lookup timed out"};
  if (lookup->rc != 0) return StepError{::gai_strerror(lookup->rc)};
  return std::move(lookup->found);
}

// One address after the other until one accepts, all within the one time limit.
std::variant<UniqueFd, StepError> tcp_connect(const std::string& host, int port, tasks::Deadline deadline) {
  auto resolved = resolve(host, port, deadline);
  if (auto* error = std::get_if<StepError>(&resolved)) return *error;
  const Addresses& addresses = std::get<Addresses>(resolved);
  std::string last_error = "no address";
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last_error = std::strerror(errno);
      continue;
    }
    if (!tasks::wait_writable(fd.get(), deadline)) return StepError{"timed out"};
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      last_error = std::strerror(error);
      continue;
    }
    tune_socket(fd.get());
    return fd;
  }
  return StepError{last_error};
}

// The lines of each known-hosts list that can concern one host, as files libssh can open, so
// that it does not read every host's lines for each host. Without /proc the lists themselves.
class HostKnownHosts {
 public:
  HostKnownHosts(const LoginMaterial& material, const std::string& host, int port) {
    for (const auto& list : material.known_hosts) {
      if (!material.lists_by_fd) {
        paths_.push_back(list.path);
        continue;
      }
      UniqueFd fd(::memfd_create("known_hosts", MFD_CLOEXEC));
      if (!fd || !write_all(fd.get(), list.lines_for(host, port)))
        throw std::system_error(errno, std::generic_category(), "known hosts");
      paths_.push_back("/proc/self/fd/" + std::to_string(fd.get()));
      fds_.push_back(std::move(fd));
    }
  }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  static bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::vector<UniqueFd> fds_;
  std::vector<std::string> paths_;
};

SshSession new_session(const SshLogin& login, const LoginMaterial& material, const HostKnownHosts& known) {
  SshSession session(ssh_new());
  if (!session) throw std::runtime_error("cannot create an SSH session");
  ssh_session s = session.get();
  const int no = 0;
  // Before the host, which may name a user of its own ("user@host").
  if (!material.local_user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, material.local_user.c_str());
  ssh_options_set(s, SSH_OPTIONS_HOST, login.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &login.port);
  // Only what we are told: no ssh_config of the machine or the user may change the login.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // The user's list, and the first global one that exists.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.paths()[0].c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS,
                  known.paths().size() > 1 ? known.paths()[1].c_str() : "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, login.compress ? "yes" : "no");
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, material.ssh_dir.c_str());
  const std::optional<std::string>& user = login.remoted_key ? login.remoted_key->username : login.username;
  if (user) ssh_options_set(s, SSH_OPTIONS_USER, user->c_str());
  return session;
}

enum class HostVerdict { known, unknown, changed };

// Every list is consulted: one that holds the presented key accepts the host; otherwise a
// list that holds another key for it marks the key as changed.
HostVerdict check_host_key(ssh_session s, const HostKnownHosts& known) {
  bool changed = false;
  for (const auto& list : known.paths()) {
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, list.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, list.c_str());
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK: return HostVerdict::known;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER: changed = true; break;
      default: break;
    }
  }
  return changed ? HostVerdict::changed : HostVerdict::unknown;
}

std::optional<StepError> verify_host(ssh_session s, const SshLogin& login, const HostKnownHosts& known) {
  HostVerdict verdict = HostVerdict::unknown;
  tasks::run_on_shared_stack([&] { verdict = check_host_key(s, known); });
  switch (verdict) {
    case HostVerdict::known: return std::nullopt;
    case HostVerdict::changed: return StepError{fmt::format("Host key for server '{}' does not match", login.host)};
    case HostVerdict::unknown:
      if (login.accept_unknown_host || login.remoted_key) return std::nullopt;
      return StepError{fmt::format("Server '{}' not found in known_hosts", login.host)};
  }
  return std::nullopt;
}

// The outcome of one login attempt: nullopt to try the next credential.
using Attempt = std::optional<std::variant<std::monostate, StepError>>;

Attempt judge(std::optional<int> rc, ssh_session s) {
  if (!rc) return StepError{"timed out during authentication"};
  if (*rc == SSH_AUTH_SUCCESS) return std::monostate{};
  if (*rc == SSH_AUTH_ERROR) return StepError{session_error(s)};
  return std::nullopt;
}

Attempt try_key(ssh_session s, ssh_key key, tasks::Deadline deadline) {
  return judge(drive_ssh(s, deadline, [&] { return ssh_userauth_publickey(s, nullptr, key); }, SSH_AUTH_AGAIN), s);
}

// How long the agent may keep one login waiting before the next credential is tried.
constexpr auto kAgentTimeout = std::chrono::seconds(5);

// A connection to the agent at `path`, or none when it cannot be reached in time.
UniqueFd connect_agent(const char* path, tasks::Deadline deadline) {
  sockaddr_un address{};
  if (std::strlen(path) >= sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return {};
    if (!tasks::wait_writable(fd.get(), deadline)) return {};
  }
  return fd;
}

// A call that blocks, run on a thread of its own while the task waits for it. At the deadline
// `abandon` must make the call return soon; the thread is always joined before this returns.
std::optional<int> off_scheduler(const std::function<int()>& call, tasks::Deadline deadline,
                                 const std::function<void()>& abandon) {
  struct Outcome {
    int rc = 0;
    std::atomic<bool> done{false};
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  } outcome;
  if (!outcome.wake) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::jthread worker([&] {
    outcome.rc = call();
    outcome.done.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(outcome.wake.get(), &one, sizeof one);
  });
  struct AbandonUnlessDone {
    Outcome& outcome;
    const std::function<void()>& abandon;
    ~AbandonUnlessDone() {
      if (!outcome.done.load(std::memory_order_acquire)) abandon();
    }
  } guard{outcome, abandon};
  while (!outcome.done.load(std::memory_order_acquire))
    if (!tasks::wait_readable(outcome.wake.get(), deadline)) return std::nullopt;
  return outcome.rc;
}

// libssh talks to the agent with blocking reads and writes, so a slow agent would stall every
// task of the thread: each step runs off the scheduler, on a connection to the agent made
// here, which is shut down when the agent takes longer than its limit.
Attempt try_agent(ssh_session s, tasks::Deadline deadline) {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return std::nullopt;
  tasks::Deadline agent_deadline = tasks::deadline_after(kAgentTimeout);
  if (deadline && *deadline < *agent_deadline) agent_deadline = deadline;
  UniqueFd agent = connect_agent(path, agent_deadline);
  if (!agent) return std::nullopt;
  const int agent_fd = agent.get();
  if (ssh_set_agent_socket(s, agent_fd) != SSH_OK) return std::nullopt;
  agent.release();  // the session closes it from now on
  const auto abandon = [agent_fd] { ::shutdown(agent_fd, SHUT_RDWR); };
  for (;;) {
    const auto rc = off_scheduler([s] { return ssh_userauth_agent(s, nullptr); }, agent_deadline, abandon);
    if (!rc) return std::nullopt;
    if (*rc != SSH_AUTH_AGAIN) return judge(rc, s);
    if (!wait_ssh(s, deadline)) return judge(std::nullopt, s);
  }
}

Attempt try_key_files(ssh_session s, const LoginMaterial& material, tasks::Deadline deadline) {
  for (const auto& key : material.keys)
    if (auto outcome = try_key(s, key.get(), deadline)) return outcome;
  return std::nullopt;
}

// Servers that take passwords only through keyboard-interactive ask for it there.
Attempt try_keyboard_interactive(ssh_session s, const Secret& password, tasks::Deadline deadline) {
  for (;;) {
    auto rc = drive_ssh(s, deadline, [&] { return ssh_userauth_kbdint(s, nullptr, nullptr); }, SSH_AUTH_AGAIN);
    if (!rc || *rc != SSH_AUTH_INFO) return judge(rc, s);
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(s, i, &echo);
      if (echo || ssh_userauth_kbdint_setanswer(s, i, password.c_str()) < 0) return std::nullopt;
    }
  }
}

Attempt try_password(ssh_session s, const Secret& password, int methods, tasks::Deadline deadline) {
  if (methods & SSH_AUTH_METHOD_PASSWORD) {
    auto outcome = judge(
        drive_ssh(s, deadline, [&] { return ssh_userauth_password(s, nullptr, password.c_str()); }, SSH_AUTH_AGAIN), s);
    if (outcome) return outcome;
  }
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) return try_keyboard_interactive(s, password, deadline);
  return std::nullopt;
}

std::optional<StepError> authenticate(ssh_session s, const SshLogin& login, const LoginMaterial& material,
                                      tasks::Deadline deadline) {
  Attempt outcome;
  if (login.remoted_key) {
    outcome = try_key(s, login.remoted_key->pk.get(), deadline);
  } else {
    outcome = judge(drive_ssh(s, deadline, [&] { return ssh_userauth_none(s, nullptr); }, SSH_AUTH_AGAIN), s);
    const int methods = ssh_userauth_list(s, nullptr);
    if (!outcome && login.allow_agent && (methods & SSH_AUTH_METHOD_PUBLICKEY)) outcome = try_agent(s, deadline);
    if (!outcome && (methods & SSH_AUTH_METHOD_PUBLICKEY)) outcome = try_key_files(s, material, deadline);
    if (!outcome && login.password) outcome = try_password(s, *login.password, methods, deadline);
  }
  if (!outcome) return StepError{"Authentication failed.", true};
  if (auto* error = std::get_if<StepError>(&*outcome)) return *error;
  return std::nullopt;
}

SshFailure failure_at(const std::string& step, const SshLogin& login, const StepError& error) {
  return SshFailure{error.authentication, error.text,
                    fmt::format("while {} ({}, port {})\n  error: {}", step, login.host, login.port, error.text)};
}

}  // namespace

bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

std::string user_known_hosts() { return user_home() + "/.ssh/known_hosts"; }

int refuse_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

std::string user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "/";
}

bool wait_ssh(ssh_session session, tasks::Deadline deadline) {
  // A closed socket has nothing to wait for; the caller finds the session's state changed.
  if (ssh_get_fd(session) < 0) return true;
  short events = POLLIN;
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
  std::array<pollfd, 1> fds{pollfd{ssh_get_fd(session), events, 0}};
  return tasks::wait_fds(fds, deadline);
}

std::optional<int> drive_ssh(ssh_session session, tasks::Deadline deadline, const std::function<int()>& call, int again) {
  for (;;) {
    int rc = 0;
    tasks::run_on_shared_stack([&] { rc = call(); });
    if (rc != again) return rc;
    if (!wait_ssh(session, deadline)) return std::nullopt;
  }
}

SshPump::SshPump(ssh_session session) : session_(session), event_(ssh_event_new()) {
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) {
    if (event_) ssh_event_free(event_);
    throw std::runtime_error("cannot watch the SSH session");
  }
}

SshPump::~SshPump() {
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
}

bool SshPump::wait(tasks::Deadline deadline) {
  if (!wait_ssh(session_, deadline)) return false;
  tasks::run_on_shared_stack([this] { ssh_event_dopoll(event_, 0); });
  return true;
}

std::variant<SshSession, SshFailure> open_ssh_session(const SshLogin& login) {
  // Held until logged in; the time limits below start only once this host has its place.
  std::optional<tasks::Admission::Pass> place;
  if (login.handshakes) place = login.handshakes->enter();
  const auto material = login.material ? login.material : LoginMaterial::load(login.global_known_hosts);
  const HostKnownHosts known(*material, login.host, login.port);
  SshSession session;
  tasks::run_on_shared_stack([&] { session = new_session(login, *material, known); });
  ssh_session s = session.get();

  auto socket = tcp_connect(login.host, login.port, tasks::deadline_after(tasks::seconds(login.timeout)));
  if (auto* error = std::get_if<StepError>(&socket)) return failure_at("connecting", login, *error);
  UniqueFd& fd = std::get<UniqueFd>(socket);
  const int raw_fd = fd.get();
  if (ssh_options_set(s, SSH_OPTIONS_FD, &raw_fd) != SSH_OK)
    return failure_at("connecting", login, StepError{session_error(s)});
  fd.release();  // closed with the session (SshSessionDeleter)
  ssh_set_blocking(s, 0);

  const auto deadline = tasks::deadline_after(tasks::seconds(login.handshake_timeout));
  const auto rc = drive_ssh(s, deadline, [s] { return ssh_connect(s); });
  if (!rc) return failure_at("starting the SSH session", login, StepError{"timed out waiting for the server"});
  if (*rc != SSH_OK) return failure_at("starting the SSH session", login, StepError{session_error(s)});
  if (auto error = verify_host(s, login, known)) return failure_at("checking the host key", login, *error);
  if (auto error = authenticate(s, login, *material, deadline)) return failure_at("logging in", login, *error);
  return session;
}

SshKey load_private_key(const std::string& path) {
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, &refuse_passphrase, nullptr, &raw) != SSH_OK)
    throw std::runtime_error(fmt::format("Cannot read private key {}", path));
  return SshKey(raw);
}

void attach_certificate(SshKey& key, const std::string& path) {
  ssh_key raw = nullptr;
  if (ssh_pki_import_cert_file(path.c_str(), &raw) != SSH_OK)
    throw std::runtime_error(fmt::format("Cannot read certificate {}", path));
  SshKey certificate(raw);
  if (ssh_pki_copy_cert_to_privkey(certificate.get(), key.get()) != SSH_OK)
    throw std::runtime_error(fmt::format("Certificate {} does not belong to the key", path));
}

}  // namespace kt
