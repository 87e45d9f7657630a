// What libssh and OpenSSL alone cost per host: one host after the other, blocking, with no
// scheduler, no output handling and each host's known-hosts line in a file of its own. Logs in
// with ~/.ssh/id_ed25519, runs `true`, and writes its CPU seconds (user + system) and peak
// resident memory (KiB) to --usage FILE as "cpu MAXRSS".
#include <libssh/libssh.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <memory>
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

// Empty on success, else what failed.
std::string run_true(const std::string& host, const std::string& known_hosts, ssh_key key) {
  std::unique_ptr<ssh_session_struct, SessionFree> session(ssh_new());
  ssh_session s = session.get();
  const int no = 0;
  ssh_options_set(s, SSH_OPTIONS_USER, "root");
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(s) != SSH_OK) return ssh_get_error(s);
  if (ssh_session_is_known_server(s) != SSH_KNOWN_HOSTS_OK) return "host key not known";
  if (ssh_userauth_publickey(s, nullptr, key) != SSH_AUTH_SUCCESS) return "login refused";
  std::unique_ptr<ssh_channel_struct, ChannelFree> channel(ssh_channel_new(s));
  ssh_channel c = channel.get();
  if (ssh_channel_open_session(c) != SSH_OK || ssh_channel_request_exec(c, "true") != SSH_OK)
    return ssh_get_error(s);
  std::array<char, 256> buffer{};
  while (ssh_channel_read(c, buffer.data(), buffer.size(), 0) > 0) {
  }
  ssh_channel_close(c);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Logs in to hosts one after the other with bare libssh and runs `true`."};
  std::string hosts, known_hosts_dir, usage_file;
  app.add_option("--hosts", hosts, "comma-separated addresses")->required();
  app.add_option("--known-hosts-dir", known_hosts_dir, "a known-hosts file per host, named after it")->required();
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
  int failed = 0;
  for (const auto& host : CLI::detail::split(hosts, ',')) {
    if (host.empty()) continue;
    const std::string error = run_true(host, known_hosts_dir + "/" + host, key.get());
    if (!error.empty()) {
      fmt::print(stderr, "{}: {}\n", host, error);
      ++failed;
    }
  }
  write_usage(usage_file);
  return failed ? 1 : 0;
}
