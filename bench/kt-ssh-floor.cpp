// What libssh and OpenSSL alone cost per host, logging in the way kt does: a socket connected
// by us and handed over, no ssh_config, ~/.ssh named once, the host's known-hosts lines from
// memory, the key loaded once, no compression. One host after the other, blocking, with no
// scheduler and no output handling. Logs in as root with ~/.ssh/id_ed25519, runs the command
// (default `true`), and writes its CPU seconds (user + system) and peak resident memory (KiB)
// to --usage FILE as "cpu MAXRSS".
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "usage.hpp"

namespace {

struct SessionFree {
  void operator()(ssh_session s) const noexcept {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
struct ChannelFree {
  void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
};
struct KeyFree {
  void operator()(ssh_key k) const noexcept { ssh_key_free(k); }
};
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// known_hosts lines by host name (plain "name[,name] key" lines, as the fixture writes them).
std::map<std::string, std::string> index_known_hosts(const std::string& path) {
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

int connect_to(const std::string& address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(22);
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Shared {
  std::string user;
  std::string ssh_dir;
  std::string command;
  ssh_key key;
};

// Empty on success, else what failed.
std::string run_one(const std::string& host, const std::string& known_lines, const Shared& shared) {
  Fd known;
  known.fd = ::memfd_create("known_hosts", MFD_CLOEXEC);
  if (known.fd < 0 || ::write(known.fd, known_lines.data(), known_lines.size()) != static_cast<ssize_t>(known_lines.size()))
    return "cannot hold the known-hosts lines";
  const std::string known_path = "/proc/self/fd/" + std::to_string(known.fd);

  std::unique_ptr<ssh_session_struct, SessionFree> session(ssh_new());
  ssh_session s = session.get();
  const int no = 0;
  const int port = 22;
  ssh_options_set(s, SSH_OPTIONS_USER, shared.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_path.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "no");
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, shared.ssh_dir.c_str());
  const int fd = connect_to(host);
  if (fd < 0) return "cannot connect";
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  if (ssh_connect(s) != SSH_OK) return ssh_get_error(s);
  if (ssh_session_is_known_server(s) != SSH_KNOWN_HOSTS_OK) return "host key not known";
  if (ssh_userauth_publickey(s, nullptr, shared.key) != SSH_AUTH_SUCCESS) return "login refused";
  std::unique_ptr<ssh_channel_struct, ChannelFree> channel(ssh_channel_new(s));
  ssh_channel c = channel.get();
  if (ssh_channel_open_session(c) != SSH_OK || ssh_channel_request_exec(c, shared.command.c_str()) != SSH_OK)
    return ssh_get_error(s);
  std::array<char, 256> buffer{};
  while (ssh_channel_read(c, buffer.data(), buffer.size(), 0) > 0) {
  }
  ssh_channel_send_eof(c);
  ssh_channel_close(c);
  const int status = ssh_channel_get_exit_status(c);
  return status == 0 ? std::string{} : fmt::format("exit status {}", status);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Logs in to hosts one after the other with bare libssh, the way kt does, and runs a command."};
  std::string hosts, known_hosts, usage_file, command = "true";
  app.add_option("--hosts", hosts, "comma-separated IPv4 addresses (port 22)")->required();
  app.add_option("--known-hosts", known_hosts, "known_hosts file")->required();
  app.add_option("--command", command, "command to run on every host");
  app.add_option("--usage", usage_file, "file for this program's own CPU seconds and peak memory (KiB)");
  CLI11_PARSE(app, argc, argv);

  const char* home = std::getenv("HOME");
  ssh_key raw = nullptr;
  if (!home || ssh_pki_import_privkey_file(fmt::format("{}/.ssh/id_ed25519", home).c_str(), nullptr, nullptr,
                                           nullptr, &raw) != SSH_OK) {
    fmt::print(stderr, "cannot read ~/.ssh/id_ed25519\n");
    return 1;
  }
  std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
  const Shared shared{.user = "root", .ssh_dir = fmt::format("{}/.ssh", home), .command = command, .key = key.get()};
  const auto lines = index_known_hosts(known_hosts);
  int failed = 0;
  for (const auto& host : CLI::detail::split(hosts, ',')) {
    if (host.empty()) continue;
    const auto found = lines.find(host);
    const std::string error = run_one(host, found == lines.end() ? std::string{} : found->second, shared);
    // One line per host, as kt-fanout-bench prints it: host, exit status, errors.
    fmt::print("{} {} {}\n", host, error.empty() ? 0 : -1, error.empty() ? 0 : 1);
    if (!error.empty()) {
      fmt::print(stderr, "{}: {}\n", host, error);
      ++failed;
    }
  }
  write_usage(usage_file);
  return failed ? 1 : 0;
}
