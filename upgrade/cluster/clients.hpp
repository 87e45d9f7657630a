#pragma once
// The client fan-out: the server copies this program to every active compute node over SFTP
// and runs it there over SSH, all nodes at once: with --packages in the dry run, with
// --upgrade-client in the upgrade phase.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/host/json.hpp"
#include "kt/host/secrets.hpp"
#include "kt/remote/ssh.hpp"
#include "server/server_config.hpp"
#include "cluster/fanout_progress.hpp"
#include "front/state.hpp"
#include "report/sequence.hpp"

namespace kt::upgrade {

// What the fan-out keeps for the length of one run and never writes anywhere.
struct ClientSession {
  std::optional<Secret> password;  // typed once for --password
  // The process is not dumpable while the password is held.
  std::optional<NotDumpable> holding;

  // Holds `typed` (or nothing).
  void keep(std::optional<Secret> typed);
  // Wipes the password once the last fan-out that needs it has ended.
  void forget();
  ClientSession() = default;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession() { forget(); }
};

// Host name -> node name.
using InverseHostMap = std::map<std::string, std::string>;
InverseHostMap invert(const HostMap& hosts);

// Collects every node's output lines as they arrive; in JSON mode each line is also
// forwarded as a "from-node" event, and with `echo` it is shown in text mode.
class SSHCache {
 public:
  // `progress`: the fan-out's live line, erased around every line shown (or none).
  SSHCache(const Args& args, InverseHostMap ihosts, bool echo = false,
           FanOutProgress* progress = nullptr);

  void callback(KTSSHClient& ssh, std::string_view out, std::string_view line);
  KTSSHClient::OutputCallback output_callback();

  // Host name -> its lines (standard output and error together) in arrival order.
  const std::map<std::string, std::vector<std::string>>& lines() const { return stdout_; }
  // For a step that only shows the lines: none is kept.
  void keep_lines(bool keep) { keep_lines_ = keep; }

 private:
  void show(std::FILE* stream, const std::string& text);

  const Args& args_;
  InverseHostMap ihosts_;
  bool echo_;
  FanOutProgress* progress_;
  bool keep_lines_ = true;
  std::map<std::string, std::vector<std::string>> stdout_;
};

// The text of a "from-node" event for one line: the package members of a JSON object, or
// "Invalid response from node: {node}".
std::string from_node_text(std::string_view node, std::string_view line);

// Where the tool goes on the nodes: --temp-dir, else kt-client.conf's `tmpdir`, else /tmp;
// then "/kt-upgrade".
std::string tool_destination(const Args& args, const Json& settings);
// The tool's build for a platform on this server: KT_ROOT/usr/libexec/kestrune/tools/...
std::filesystem::path tool_source(std::string_view distro, std::string_view arch);

// Node name -> why this run placed no copy of the tool there.
using UnpushedNodes = std::map<std::string, std::string>;

struct PushResult {
  std::vector<std::string> failed;  // node names
  HostMap pushed;                   // node -> host, copied without any error
  std::string path;                 // the destination on the nodes
  // Every node of the host map that did not receive the tool. A node that received it with an
  // error of its own is neither here nor in `pushed`.
  UnpushedNodes unpushed;
  Json platforms = Json::object();              // node -> {"distro", "arch"}, as the push took them
  std::map<std::string, std::string> digests;  // node of `pushed` -> SHA-256 of the build it got
};
PushResult push_tool_to_nodes(const ServerState& state, const Json& config, const HostMap& hosts,
                              bool agent, const std::optional<Secret>& password,
                              const Json& settings);

// The remote command lines (every value shell-quoted).
std::string package_query_command(const Args& args, std::string_view path);
std::string upgrade_command(const Args& args, std::string_view path, std::string_view version,
                            std::string_view server_url);

// One node's answer to the package query (`lines`: what it printed, if anything), entered in
// `clients` of the report and of `_meta`: its package map and whether a version in it differs
// from `selected`, or an error record and null. False for the error record.
bool enter_client_answer(Json& report, const std::string& node, const KTSSHClient& client,
                         const std::vector<std::string>* lines, std::string_view selected);

// Fills `clients` of the report and of `_meta`, and `any-clients`; gives the failed nodes.
// A node of `unpushed` is not contacted: what lies at the path there is not this run's copy.
// It gets an error record saying why, and counts as failed.
std::vector<std::string> get_client_packages(const ServerState& state, const Json& config,
                                             const HostMap& hosts, bool agent,
                                             const std::optional<Secret>& password,
                                             const std::string& path, Json& report,
                                             const UnpushedNodes& unpushed = {});

// Failed node names, or instead `message` when the upgrade could not start at all. Before it
// runs, each node's copy is checked (a separate command that does not run it): the copy of the
// dry run may be gone by now and something else put in its place. Only where the check fails
// is the tool pushed again; a node that does not get it fails and runs nothing.
struct UpgradeFailures {
  std::vector<std::string> nodes;
  std::optional<std::string> message;
  bool any() const { return message || !nodes.empty(); }
};
// Whether the answer of the copy's check (`lines`, `exit_code`) shows the copy at `path` as
// pushed: every folder from "/" down a real folder that only root can change entries of, the
// copy a regular file of root's that nobody else can write, with the digest `digest`.
bool copy_is_intact(const std::string& path, const std::vector<std::string>& lines, int exit_code,
                    std::string_view digest);

UpgradeFailures upgrade_clients(const ServerState& state, const Json& config, const HostMap& hosts,
                                const Json& report, const std::optional<Secret>& password);

// The dry run's client part (fills the report), or the upgrade phase's (true: the image
// steps may follow).
void pivot_to_clients_dry_run(const ServerState& state, Json& report, ClientSession& session);
ClientStepOutcome pivot_to_clients(const ServerState& state, Json& report, ClientSession& session);

}  // namespace kt::upgrade
