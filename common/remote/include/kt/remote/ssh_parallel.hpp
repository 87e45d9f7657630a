#pragma once
// One command on many hosts at the same time, one KTSSHClient per host in its own cooperative
// task; every client is kept so the caller can read each host's outcome afterwards.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kt/remote/client_map.hpp"
#include "kt/remote/ssh.hpp"
#include "kt/host/tasks.hpp"

namespace kt {

using SshClientMap = HostClientMap<KTSSHClient>;

// The fan-out's own settings.
struct SshParallelOptions {
  bool debug = false;       // passed as `debug` to every client's run_command
  bool catch_ctrlc = true;  // passed to every client
  // Hosts connecting and logging in at the same time; the others wait their turn before any
  // of their time limits starts. Hosts already logged in are not counted.
  std::size_t handshakes_in_flight = kHandshakesInFlight;
};

// What one KTSSHParallel::run_command does on every host; the fields are named when filled:
// fanout.run_command(command, {.realtime = true, .output_callback = cb, .timeout = 1}).
// There is no port: clients use port 22, or the remoted key's port.
struct ParallelCommandOptions {
  std::optional<std::string> stdin;
  // One host after another, with a pause of `serialdelay` seconds after each.
  bool serial = false;
  double serialdelay = 0;
  bool realtime = false;
  bool keep_output = true;  // see SshCommandOptions
  KTSSHClient::OutputCallback output_callback;
  KTSSHClient::HeaderCallback header_callback;
  double timeout = 2;
  std::optional<std::string> username;
  std::optional<Secret> password;
  bool allow_agent = true;
  // Each host's command ends with " {inject}={host}" (the host shell-quoted where needed).
  std::optional<std::string> inject;
  bool compress = false;
  bool ignore_host_key = false;
  std::shared_ptr<const RemotedKey> kt_remoted_key;
};

class KTSSHParallel {
 public:
  explicit KTSSHParallel(std::vector<std::string> hosts, SshParallelOptions options = {});

  // Runs `command` on every host: all at once, or one after another (`serial`). Results are
  // in `output`.
  void run_command(const std::string& command, ParallelCommandOptions options = {});

  std::vector<std::string> hosts;
  bool debug;
  std::size_t handshakes_in_flight;
  OutputBounds output_bounds;  // for every host's client
  SshClientMap output;
  std::vector<tasks::TaskHandle> tasks;
  bool catch_ctrlc;
};

// What colours texts for the formatters; supplied by the caller.
class TextColors {
 public:
  virtual ~TextColors() = default;
  // `text` decorated for the preset ("nodename", "warning").
  virtual std::string color_text(std::string_view text, std::string_view preset) const = 0;
};

// Ready-made callbacks that print a host's lines on standard output.
class KTSSHOutputFormaters {
 public:
  explicit KTSSHOutputFormaters(std::shared_ptr<const TextColors> config);

  void output_header(KTSSHClient& ssh) const;
  void output_line_hostname(KTSSHClient& ssh, std::string_view outtype, std::string_view line) const;
  void output_line(KTSSHClient& ssh, std::string_view outtype, std::string_view line) const;

  // The three as callbacks for KTSSHClient::run_command and KTSSHParallel::run_command.
  KTSSHClient::HeaderCallback header_callback() const;
  KTSSHClient::OutputCallback line_hostname_callback() const;
  KTSSHClient::OutputCallback line_callback() const;

  std::shared_ptr<const TextColors> config;
};

}  // namespace kt
