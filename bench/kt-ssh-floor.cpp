// What libssh and OpenSSL alone cost per host, logging in the way kt does: a socket connected
// by us and handed over, no ssh_config, ~/.ssh named once, the host's known-hosts lines from
// memory, the key loaded once, no compression. One host after the other, blocking, with no
// scheduler and no output handling beyond keeping what the command printed. Logs in as root
// with ~/.ssh/id_ed25519, runs the command (default `true`), prints one line per host as
// kt-fanout-bench does, and writes its CPU seconds (user + system) and peak resident memory
// (KiB) to --usage FILE as "cpu MAXRSS".
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <string>

#include "floor.hpp"
#include "usage.hpp"

namespace {

using namespace floor_bench;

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

struct Outcome {
  std::string error;  // empty on success
  int status = -1;
  std::string out;
};

Outcome run_one(const std::string& host, const std::string& known_lines, const Shared& shared) {
  const Fd known = known_hosts_file(known_lines);
  if (known.get() < 0) return {.error = "cannot hold the known-hosts lines"};
  Session session = new_session(host, shared.user, shared.ssh_dir, fd_path(known));
  if (!session) return {.error = "cannot create a session"};
  ssh_session s = session.get();
  const int fd = connect_to(host);
  if (fd < 0) return {.error = "cannot connect"};
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  if (ssh_connect(s) != SSH_OK) return {.error = ssh_get_error(s)};
  if (ssh_session_is_known_server(s) != SSH_KNOWN_HOSTS_OK) return {.error = "host key not known"};
  if (ssh_userauth_publickey(s, nullptr, shared.key) != SSH_AUTH_SUCCESS) return {.error = "login refused"};
  Channel channel(ssh_channel_new(s));
  ssh_channel c = channel.get();
  if (ssh_channel_open_session(c) != SSH_OK || ssh_channel_request_exec(c, shared.command.c_str()) != SSH_OK)
    return {.error = ssh_get_error(s)};
  Outcome outcome;
  std::array<char, 256> buffer{};
  for (int n; (n = ssh_channel_read(c, buffer.data(), buffer.size(), 0)) > 0;) outcome.out.append(buffer.data(), n);
  ssh_channel_send_eof(c);
  ssh_channel_close(c);
  outcome.status = ssh_channel_get_exit_status(c);
  if (outcome.status != 0) outcome.error = fmt::format("exit status {}", outcome.status);
  return outcome;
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
  const Key key = load_user_key(home);
  if (!key) {
    fmt::print(stderr, "cannot read ~/.ssh/id_ed25519\n");
    return 1;
  }
  const Shared shared{.user = "root", .ssh_dir = fmt::format("{}/.ssh", home), .command = command, .key = key.get()};
  const auto lines = index_known_hosts(known_hosts);
  int failed = 0;
  for (const auto& host : CLI::detail::split(hosts, ',')) {
    if (host.empty()) continue;
    const auto found = lines.find(host);
    const Outcome outcome = run_one(host, found == lines.end() ? std::string{} : found->second, shared);
    print_host(host, outcome.status, outcome.error, outcome.out);
    if (!outcome.error.empty()) ++failed;
  }
  write_usage(usage_file);
  return failed ? 1 : 0;
}
