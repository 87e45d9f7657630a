// KTSSHParallel and KTSSHOutputFormaters.
#include "kt/remote/ssh_parallel.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "kt/host/host.hpp"
#include "kt/host/shlex.hpp"
#include "kt/host/terminal.hpp"
#include "host_task.hpp"

namespace kt {

// An option of zero is raised to one, so at least one handshake can always proceed.
KTSSHParallel::KTSSHParallel(std::vector<std::string> hosts_, SshParallelOptions options)
    : hosts(std::move(hosts_)),
      debug(options.debug),
      handshakes_in_flight(std::max<std::size_t>(1, options.handshakes_in_flight)),
      catch_ctrlc(options.catch_ctrlc) {}

namespace {

// With no inject the same command goes to every host; with inject the name and the shell-quoted
// host are appended as "name=host". For example, command "run", inject "NODE" and host "web1" give
// "run NODE=" followed by the quoted "web1".
std::string host_command(const std::string& command, const std::optional<std::string>& inject, const std::string& host) {
  if (!inject) return command;
  return fmt::format("{} {}={}", command, *inject, shell_quote(host));
}

}  // namespace

// Clears the tasks and output of any earlier run first. In serial mode each host runs to
// completion in the caller's flow; otherwise every host gets its own spawned task, and the call
// returns only after all of them have ended.
void KTSSHParallel::run_command(const std::string& command, ParallelCommandOptions options) {
  tasks::InterruptScope scope;
  tasks.clear();
  output.clear();
  // Only parallel runs of more than 256 hosts raise the limit, since those keep many sessions open
  // at once.
  if (!options.serial && hosts.size() > 256) raise_open_file_limit();
  // Known hosts and key files are read once for all hosts, not once per host.
  const auto material = LoginMaterial::load(SshLogin{}.global_known_hosts);
  // A single Admission shared by every client caps how many handshakes run at once. Serial mode
  // passes null because only one host connects at a time.
  const auto handshakes = options.serial ? nullptr : std::make_shared<tasks::Admission>(handshakes_in_flight);
  for (const auto& host : hosts) {
    auto client = std::make_shared<KTSSHClient>(
        host, with_login(SshClientOptions{.compress = options.compress,
                                          .ignore_host_key = options.ignore_host_key,
                                          .catch_ctrlc = catch_ctrlc,
                                          .output_bounds = output_bounds,
                                          .login_material = material,
                                          .handshakes = handshakes},
                         options));
    SshCommandOptions run{.stdin = options.stdin,
                          .realtime = options.realtime,
                          .header_callback = options.header_callback,
                          .output_callback = options.output_callback,
                          .debug = debug,
                          .keep_output = options.keep_output};
    // Built per host because the injected value differs for each one.
    const std::string this_command = host_command(command, options.inject, host);
    if (options.serial) {
      client->run_command(this_command, run);
      // The delay follows every host, including the last.
      tasks::sleep_for(tasks::seconds(options.serialdelay));
    } else {
      // The task owns a share of its client: a host listed twice keeps its first client
      // alive until that task ends.
      client->thread = tasks::spawn([client, this_command, run = std::move(run)] {
        run_host_task(client->errors, [&] { client->run_command(this_command, run); });
      });
      tasks.push_back(client->thread);
    }
    // Serial clients are stored after they finish; parallel clients are stored while their task
    // may still be running.
    output.put(host, std::move(client));
  }
  // Waits for every spawned task, so the output is complete when this returns.
  if (!options.serial) tasks::join_all(tasks);
}

// The callbacks below capture this object, so it must outlive every client that calls them.
KTSSHOutputFormaters::KTSSHOutputFormaters(std::shared_ptr<const TextColors> config_) : config(std::move(config_)) {}

namespace {

// The colours are the caller's; the host's line is made terminal-safe before they are added.
void print_line(const std::string& text) { write_to_terminal(STDOUT_FILENO, text + "\n"); }

}  // namespace

void KTSSHOutputFormaters::output_header(KTSSHClient& ssh) const {
  print_line(fmt::format("[{}]", config->color_text(ssh.host, "nodename")));
}

// Each line is prefixed with the host in the "nodename" colour. Stderr lines are also coloured
// "warning", and any other outtype prints nothing.
void KTSSHOutputFormaters::output_line_hostname(KTSSHClient& ssh, std::string_view outtype, std::string_view line) const {
  const std::string name = config->color_text(ssh.host, "nodename");
  const std::string safe = terminal_safe(line);
  if (outtype == "stdout") print_line(fmt::format("[{}] {}", name, safe));
  if (outtype == "stderr") print_line(fmt::format("[{}] {}", name, config->color_text(safe, "warning")));
}

// Same as output_line_hostname but without the host prefix.
void KTSSHOutputFormaters::output_line(KTSSHClient&, std::string_view outtype, std::string_view line) const {
  const std::string safe = terminal_safe(line);
  if (outtype == "stdout") print_line(safe);
  if (outtype == "stderr") print_line(config->color_text(safe, "warning"));
}

// The lambda captures this rather than a copy of the config.
KTSSHClient::HeaderCallback KTSSHOutputFormaters::header_callback() const {
  return [this](KTSSHClient& ssh) { output_header(ssh); };
}

KTSSHClient::OutputCallback KTSSHOutputFormaters::line_hostname_callback() const {
  return [this](KTSSHClient& ssh, std::string_view outtype, std::string_view line) {
    output_line_hostname(ssh, outtype, line);
  };
}

KTSSHClient::OutputCallback KTSSHOutputFormaters::line_callback() const {
  return [this](KTSSHClient& ssh, std::string_view outtype, std::string_view line) { output_line(ssh, outtype, line); };
}

}  // namespace kt
