/*
 * Pushes an upgrade tool to cluster nodes over SFTP, one platform group at a time, then runs it
 * over SSH on every node at once, first to collect each node's package versions and later to
 * upgrade the node. The dry-run step runs first: it writes the node map, the agent choice and the
 * tool's remote path into the report's `_meta`, and puts each node's answer under `clients` and
 * `_meta.clients`. The upgrade step reads those values back, pushes the tool again to the chosen
 * nodes at the same path and runs it only where the push succeeded. `ClientSession` holds the
 * typed password between the two steps. `NodeFanOut` ties an `SSHCache`, a progress line and a
 * parallel SSH client together for one command.
 */
#include "cluster/clients.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "server/client_lite.hpp"
#include "cluster/fanout_progress.hpp"
#include "front/events.hpp"
#include "kt/host/env.hpp"
#include "kt/host/hostlist.hpp"
#include "kt/host/prompts.hpp"
#include "kt/remote/remoted.hpp"
#include "kt/remote/sftp.hpp"
#include "kt/host/shlex.hpp"
#include "kt/remote/ssh_parallel.hpp"
#include "kt/host/tasks.hpp"
#include "kt/host/terminal.hpp"
#include "kt/host/utilities.hpp"
#include "report/report.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// The tool's file name both under the local tools tree and in each node's destination folder.
constexpr const char* kToolName = "kt-upgrade";
// The connect timeout given to every push and every remote command here.
constexpr double kConnectTimeout = 1;
// What one node may answer: a package report is a few KiB, an upgrade's output some tens.
constexpr OutputBounds kNodeOutputBounds{.total = std::size_t{4} << 20, .line = std::size_t{64} << 10};

// Non-const `operator[]` creates `_meta` when it is absent, so writers need no check; readers use
// `.value` on the result.
Json& meta(Json& report) { return report["_meta"]; }

// Falls back to the host name itself when the host has no node, so messages still name something.
std::string node_of(const InverseHostMap& ihosts, const std::string& host) {
  const auto found = ihosts.find(host);
  return found == ihosts.end() ? host : found->second;
}

std::vector<std::string> keys_of(const HostMap& hosts) {
  std::vector<std::string> keys;
  for (const auto& [node, host] : hosts) keys.push_back(node);
  return keys;
}

std::vector<std::string> values_of(const HostMap& hosts) {
  std::vector<std::string> values;
  for (const auto& [node, host] : hosts) values.push_back(host);
  return values;
}

// A line this Part writes itself: stage, node when one is concerned, then the text.
void node_event(Stage stage, const std::optional<std::string>& node, std::string_view key,
                std::string_view text) {
  Json extra = Json::object();
  if (node) extra["node"] = *node;
  emit_event(build_event(stage, extra, key, std::string(text)), false);
}

// An error of one node: "[{node}] {error}" on standard error, or a "client-error" event.
void report_node_error(const Args& args, const std::string& node, const std::string& error) {
  if (args.json) {
    node_event(Stage::ClientError, node, "stderr", error);
  } else {
    emit_line(stderr, fmt::format("[{}] {}", node, error));
  }
}

// A note on standard error in text mode, or an event with `stderr` in JSON mode.
void notice(const Args& args, Stage stage, const std::string& text) {
  if (args.json) {
    node_event(stage, std::nullopt, "stderr", text);
  } else {
    emit_line(stderr, text);
  }
}

// The interrupt of a fan-out ends the run.
template <class Work>
void fan_out(Work&& work) {
  try {
    work();
  } catch (const CtrlCInterrupt&) {
    quit_interrupted();
  }
}

// The nodes of `hosts` whose task in the fan-out's client map has not ended yet.
template <class ClientMap>
std::vector<std::string> pending_nodes(const std::vector<std::string>& hosts, const ClientMap& clients,
                                       const InverseHostMap& ihosts) {
  std::vector<std::string> pending;
  for (const auto& host : hosts) {
    // A host is pending when it has no client yet, its client has no task, or the task has not
    // finished. Before the fan-out starts, every host is pending.
    if (!clients.contains(host) || !clients.at(host).thread || !clients.at(host).thread->done())
      pending.push_back(node_of(ihosts, host));
  }
  return pending;
}

std::shared_ptr<const RemotedKey> remoted_key(const ServerState& state, const Json& config,
                                              const std::string& comment) {
  // Without `--remoted` an empty pointer goes to the connections, meaning no remoted key is used.
  if (!state.args.remoted) return {};
  try {
    auto lite = std::make_shared<KTClientLite>(make_config(state, config));
    KTRemotedSSHKey key(remoted_signing(lite), "root", std::nullopt, comment);
    return key.remoted_key();
  } catch (const std::exception& e) {
    if (!state.args.json && state.args.debug) {
      eprint("Cannot create remoted key:");
      eprint(e.what());
    }
    return {};
  }
}

std::optional<std::string> ask_password(const HostMap& hosts) {
  // The prompt names the nodes, not their hosts, in compressed form.
  return prompt_password(fmt::format("Password for '{}': ", compress_hostlist(keys_of(hosts))));
}

// "Continue without '{missing}'": announced, or asked; a refusal ends the run.
void continue_without(const ServerState& state, const std::vector<std::string>& failed) {
  const auto text = fmt::format("Continuing without '{}'", compress_hostlist(failed));
  // JSON mode always continues and only announces it; `--yes` prints the text; otherwise a "no"
  // answer exits with status 1.
  if (state.args.json) {
    node_event(Stage::ServerClientPivot, std::nullopt, "stderr", text);
  } else if (state.args.yes) {
    emit_line(stderr, text);
  } else if (!ask_yes_no(fmt::format("Continue without '{}'? [y/n] ", compress_hostlist(failed)))) {
    std::exit(1);
  }
}

// (distro, arch) -> hosts, in the order of the groups' first nodes in the platform records.
struct PlatformGroup {
  Json distro;
  Json arch;
  std::vector<std::string> hosts;
};

// Nodes in the records but not in `hosts` are skipped. Nodes of `hosts` without a record get no
// group and are handled by `push_tool`. A record that is not an object gives null distro and arch,
// which `push_group` then rejects. Example: nodes a and b on (rhel, x86_64) and c on (rhel,
// aarch64) give two groups, [a, b] and [c].
std::vector<PlatformGroup> platform_groups(const Json& info, const HostMap& hosts) {
  std::vector<PlatformGroup> groups;
  if (!info.is_object()) return groups;
  for (const auto& [node, record] : info.items()) {
    const auto host = hosts.find(node);
    if (host == hosts.end()) continue;
    const Json distro = record.is_object() ? record.value("distro", Json()) : Json();
    const Json arch = record.is_object() ? record.value("arch", Json()) : Json();
    auto group = std::find_if(groups.begin(), groups.end(), [&](const PlatformGroup& g) {
      return g.distro == distro && g.arch == arch;
    });
    // `insert` returns an iterator to the new group, so the push below fills it either way.
    if (group == groups.end()) group = groups.insert(groups.end(), PlatformGroup{distro, arch, {}});
    group->hosts.push_back(host->second);
  }
  return groups;
}

// A non-empty string; a number or null is refused.
bool usable_text(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

// Why a host's push left no copy of its own there: what its client recorded, else what ended
// its task.
std::string push_failure(const KTSFTPClient& client) {
  // Order of preference: the client's own errors, then a standard exception that ended its task,
  // then a fixed text. A non-standard exception falls through to the fixed text.
  if (!client.errors.empty()) return joined(client.errors, " ");
  if (client.thread && client.thread->error()) {
    try {
      std::rethrow_exception(client.thread->error());
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
  }
  return "nothing was copied";
}

// The push of one group; reports what each host's client recorded.
void push_group(const ServerState& state, const Json& config, const PlatformGroup& group,
                const InverseHostMap& ihosts, bool agent, const std::optional<std::string>& password,
                const std::string& destination, PushResult& result) {
  const auto hosts_str = compress_hostlist(group.hosts);
  // Such a group fails without any connection: each of its nodes goes into both `failed` and
  // `unpushed`.
  if (!usable_text(group.distro) || !usable_text(group.arch)) {
    for (const auto& host : group.hosts) {
      const auto node = node_of(ihosts, host);
      result.failed.push_back(node);
      result.unpushed[node] = "its platform record names no distribution or processor";
    }
    return;
  }
  if (!state.args.json) emit_line(stdout, fmt::format("Pushing upgrade tool to '{}'...", hosts_str));
  // A remoted private key is held from here until the push's clients have gone.
  std::optional<NotDumpable> holding_key;
  if (state.args.remoted) holding_key.emplace();
  const auto key = remoted_key(state, config, fmt::format("Pushing upgrade tool to '{}'", hosts_str));
  // For example `KT_ROOT()/usr/libexec/kestrune/tools/<distro>/<arch>/kt-upgrade`.
  const auto source = tool_source(group.distro.get<std::string>(), group.arch.get<std::string>());
  const SftpSources sources{{source.string(), SftpSourceDetails{"file", std::nullopt}}};
  KTSFTParallel push(group.hosts);
  push.guard_destination = true;
  FanOutProgress progress(state.args, "Pushing upgrade tool", group.hosts.size());
  fan_out([&] {
    try {
      with_progress(
          progress, [&] { return pending_nodes(group.hosts, push.output, ihosts); },
          [&] { push.run_sftp(sources, destination, false, true, kConnectTimeout, password, agent, key); });
    } catch (const CtrlCInterrupt&) {
      // Interrupts are rethrown so that `fan_out` ends the run. Any other exception from the push
      // ends it through `jquit` with a client error.
      throw;
    } catch (const std::exception&) {
      jquit(state, fmt::format("Could not communicate with kt-remoted to {}", hosts_str),
            Stage::ClientError);
    }
  });
  // Three outcomes per host. With no actions, the node goes into `failed` and `unpushed` and is
  // reported as uncopied. With actions and no errors, it goes into `pushed`. With actions and
  // errors, it goes into `unpushed` only, so `continue_without` never asks about it.
  for (const auto& [host, client] : push.output) {
    const auto node = node_of(ihosts, host);
    for (const auto& error : client->errors) report_node_error(state.args, node, error);
    if (client->actions.empty()) {
      report_node_error(state.args, node, fmt::format("Could not copy tool to host: {}", node));
      result.failed.push_back(node);
      result.unpushed[node] = push_failure(*client);
    } else if (client->errors.empty()) {
      result.pushed[node] = host;
    } else {
      result.unpushed[node] = push_failure(*client);
    }
  }
}

std::vector<std::string> hosts_of(const HostMap& hosts) { return values_of(hosts); }

// A line of a node that decodes as a JSON object no deeper than the event encoder writes:
// anything deeper would be dumped recursively on a task's small stack, or could never be
// written into the report.
std::optional<Json> node_object(std::string_view line) {
  // Parsing without exceptions turns bad input into a discarded value instead of a throw.
  auto decoded = Json::parse(line, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object() || !nests_within(decoded)) return std::nullopt;
  return decoded;
}

// The last collected line that decodes as a JSON object.
std::optional<Json> package_map(const std::vector<std::string>& lines) {
  // Searching from the end picks the last object line. For lines ["starting", "{\"kt\":\"2.1\"}",
  // "done"], the middle line is the map.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (auto decoded = node_object(*line)) return decoded;
  }
  return std::nullopt;
}

// True when any package's version is not a string equal to `selected`, and false for an empty map.
// With {"kt":"2.1","kt-agent":"2.0"} and "2.1", the result is true.
bool any_version_differs(const Json& packages, std::string_view selected) {
  for (const auto& item : packages.items()) {
    if (!item.value().is_string() || item.value().get<std::string>() != selected) return true;
  }
  return false;
}

// Why a host's package query gave no package map, or nothing when it gave one.
std::optional<std::string> query_failure(const KTSSHClient& client, const std::string& node,
                                         const std::vector<std::string>* lines) {
  std::optional<std::string> reason;
  // The exit code is judged before the lines. SSH errors replace either reason but never create
  // one when the exit code is 0 and lines came back.
  if (client.exit_code != 0) {
    reason = fmt::format("Cannot SSH to node '{}': Exit code {}", node, client.exit_code);
  } else if (lines == nullptr || lines->empty()) {
    reason = fmt::format("Cannot SSH to node '{}': No response received", node);
  }
  if (reason && !client.errors.empty()) reason = "SSH Error - " + joined(client.errors, " ");
  return reason;
}

// Why a node's upgrade failed where the node itself could not say: the connection's errors
// (lost, refused), or a command that ended without an exit status (killed by a signal).
std::optional<std::string> unreported_failure(const KTSSHClient& client, const std::string& node) {
  if (!client.errors.empty()) return "SSH Error - " + joined(client.errors, " ");
  if (client.exit_code < 0) return fmt::format("No exit status from '{}': its command was killed", node);
  // A positive exit status yields nothing here: the node's own output is left to explain it.
  return std::nullopt;
}

// Only with Provisioner image options: announced in JSON mode; asked in text mode without
// --yes, and then the answer decides at once.
std::optional<bool> images_despite_errors(const ServerState& state, const std::string& failed) {
  // Without image options, the caller carries on to its finish message. JSON mode and `--yes` also
  // return nothing; only the text prompt returns an answer.
  if (!state.args.all_images && !state.args.images) return std::nullopt;
  if (state.args.json) {
    node_event(Stage::ServerClientPivot, std::nullopt, "stderr",
               fmt::format("Continuing despite errors from '{}'", failed));
  } else if (!state.args.yes) {
    return ask_yes_no(fmt::format("Upgrade images despite errors from '{}'? [y/n] ", failed));
  }
  return std::nullopt;
}

HostMap host_map_of(const Json& hosts) {
  HostMap map;
  // A non-object gives an empty map, and entries whose host is not a string are dropped.
  if (!hosts.is_object()) return map;
  for (const auto& item : hosts.items()) {
    if (item.value().is_string()) map[item.key()] = item.value().get<std::string>();
  }
  return map;
}

Json host_map_json(const HostMap& hosts) {
  Json json = Json::object();
  for (const auto& [node, host] : hosts) json[node] = host;
  return json;
}

}  // namespace

void ClientSession::keep(std::optional<std::string> typed) {
  // Any earlier password is wiped first. A declined prompt (no value) then leaves neither a
  // password nor a hold.
  forget();
  if (!typed) return;
  holding.emplace();
  password = std::move(typed);
}

void ClientSession::forget() {
  // The password is wiped while the hold is still in place, and only then released.
  wipe(password);
  holding.reset();
}

InverseHostMap invert(const HostMap& hosts) {
  InverseHostMap inverse;
  // When two nodes share a host, the later one in iteration order wins.
  for (const auto& [node, host] : hosts) inverse[host] = node;
  return inverse;
}

// ---- SSHCache ------------------------------------------------------------------------

SSHCache::SSHCache(const Args& args, InverseHostMap ihosts, bool echo, FanOutProgress* progress)
    : args_(args), ihosts_(std::move(ihosts)), echo_(echo), progress_(progress) {}

void SSHCache::show(std::FILE* stream, const std::string& text) {
  // The progress line is erased and redrawn around each write so that node output never lands
  // inside it.
  if (progress_) progress_->erase();
  emit_line(stream, text);
  if (progress_) progress_->restore();
}

// A line that is not a nesting-limited object becomes "Invalid response from node". Otherwise each
// package is listed, with non-string versions dumped as JSON. Example: {"kt":"2.1"} from n1 gives
// "From node 'n1': Package 'kt' at version 2.1".
std::string from_node_text(std::string_view node, std::string_view line) {
  const auto decoded = node_object(line);
  if (!decoded) return fmt::format("Invalid response from node: {}", node);
  std::vector<std::string> parts;
  for (const auto& item : decoded->items()) {
    const auto& value = item.value();
    parts.push_back(fmt::format("Package '{}' at version {}", item.key(),
                                value.is_string() ? value.get<std::string>() : value.dump()));
  }
  return fmt::format("From node '{}': {}", node, joined(parts, ", "));
}

void SSHCache::callback(KTSSHClient& ssh, std::string_view out, std::string_view line) {
  const auto node = node_of(ihosts_, ssh.host);
  // Every line, from either stream, is kept under its host, so `package_map` also sees
  // standard-error lines.
  stdout_[ssh.host].emplace_back(line);
  // In debug text mode with `echo_` set, a line is printed twice: raw here and prefixed below.
  if (args_.debug && !args_.json) show(stdout, fmt::format("[{}]: {}", node, terminal_safe(line)));
  if (args_.json) {
    Json extra{{"node", node}};
    Json event = build_event(Stage::FromNode, extra, out, from_node_text(node, line));
    if (args_.debug) {
      event["debug:type"] = std::string(out);
      event["debug:line"] = std::string(line);
    }
    emit_event(event, false);
  } else if (echo_) {
    show(out == "stdout" ? stdout : stderr, fmt::format("[{}] {}", node, terminal_safe(line)));
  }
}

KTSSHClient::OutputCallback SSHCache::output_callback() {
  // The callback keeps `this`, so the cache must outlive the SSH run that uses it. `NodeFanOut`
  // declares `cache` before `ssh` for that reason.
  return [this](KTSSHClient& ssh, std::string_view out, std::string_view line) {
    callback(ssh, out, line);
  };
}

// ---- the push ------------------------------------------------------------------------

std::string tool_destination(const Args& args, const Json& settings) {
  // Precedence: `--temp-dir`, then a non-null `tmpdir` setting (dumped as JSON when it is not a
  // string), then /tmp. Example: {"tmpdir":"/var/tmp"} gives "/var/tmp/kt-upgrade".
  std::string directory = "/tmp";
  if (args.temp_dir) {
    directory = *args.temp_dir;
  } else if (settings.is_object() && settings.contains("tmpdir") && !settings["tmpdir"].is_null()) {
    const auto& tmpdir = settings["tmpdir"];
    directory = tmpdir.is_string() ? tmpdir.get<std::string>() : tmpdir.dump();
  }
  return directory + "/" + kToolName;
}

fs::path tool_source(std::string_view distro, std::string_view arch) {
  return KT_ROOT() / "usr/libexec/kestrune/tools" / distro / arch / kToolName;
}

namespace {

PushResult push_tool(const ServerState& state, const Json& config, const HostMap& hosts, bool agent,
                     const std::optional<std::string>& password, const std::string& path) {
  PushResult result;
  result.path = path;
  const auto ihosts = invert(hosts);
  const auto info = get_node_info(state);
  // Groups are pushed one after another; the hosts within a group are pushed in parallel.
  for (const auto& group : platform_groups(info, hosts)) {
    push_group(state, config, group, ihosts, agent, password, result.path, result);
  }
  // Hosts that no group reached get an unpushed reason but no entry in `failed`, so
  // `continue_without` never asks about them.
  for (const auto& [node, host] : hosts) {
    if (result.pushed.count(node) == 0 && !result.unpushed.contains(node))
      result.unpushed[node] = "kt-serverd reports no platform record for it";
  }
  return result;
}

}  // namespace

PushResult push_tool_to_nodes(const ServerState& state, const Json& config, const HostMap& hosts,
                              bool agent, const std::optional<std::string>& password,
                              const Json& settings) {
  return push_tool(state, config, hosts, agent, password, tool_destination(state.args, settings));
}

// ---- the remote commands ------------------------------------------------------------

std::string package_query_command(const Args& args, std::string_view path) {
  std::vector<std::string> words{shell_quote(path), "--packages"};
  if (args.debug) words.emplace_back("--debug");
  return joined(words, " ");
}

std::string upgrade_command(const Args& args, std::string_view path, std::string_view version,
                            std::string_view server_url) {
  // Each option and its value form one quoted word, so spaces in a version or URL cannot split
  // them. `--debug` and `--json` carry this run's modes to the node.
  std::vector<std::string> words{shell_quote(path), "--upgrade-client",
                                 shell_quote(fmt::format("--expected-version={}", version)),
                                 shell_quote(fmt::format("--inject-repo={}", server_url))};
  if (args.debug) words.emplace_back("--debug");
  if (args.json) words.emplace_back("--json");
  if (args.base_url) words.push_back(shell_quote(fmt::format("--base-url={}", *args.base_url)));
  return joined(words, " ");
}

// ---- the package query ----------------------------------------------------------------

bool enter_client_answer(Json& report, const std::string& node, const KTSSHClient& client,
                         const std::vector<std::string>* lines, std::string_view selected) {
  // Returns true only when a package map was stored. On failure, `clients[node]` becomes an error
  // record and `_meta.clients[node]` becomes null.
  auto reason = query_failure(client, node, lines);
  std::optional<Json> packages;
  if (!reason) {
    packages = package_map(*lines);
    // The exit code was 0 and lines came back, but none is an object, so all lines are joined into
    // the message.
    if (!packages)
      reason = fmt::format("Invalid package response from '{}': {}", node, joined(*lines, "\n"));
  }
  if (reason) {
    report["clients"][node] = Json{{"error", *reason}};
    meta(report)["clients"][node] = nullptr;
    return false;
  }
  // The meta entry is computed before the map is moved into the report, because it reads
  // `*packages`.
  meta(report)["clients"][node] = any_version_differs(*packages, selected);
  report["clients"][node] = std::move(*packages);
  return true;
}

namespace {

// One command for every node, and how it reaches them.
struct NodeCommand {
  std::string command;
  std::string key_purpose;  // "{}" takes the nodes, for the remoted key's request
  std::optional<std::string> inject;
  bool agent;
  // A reference: each `NodeCommand` is built inside the call that uses it, so it never outlives
  // the password it refers to.
  const std::optional<std::string>& password;
};

// The command on every node at once, with its progress line; the answers stay in `ssh.output`
// and `cache`.
struct NodeFanOut {
  // First, so that it goes last: the clients keep the remoted key to the end.
  std::optional<NotDumpable> holding_key;
  const ServerState& state;
  InverseHostMap ihosts;
  std::vector<std::string> hosts;
  FanOutProgress progress;
  SSHCache cache;
  KTSSHParallel ssh;

  // Member order matters here. `hosts` must exist before `progress` reads its size, and `ihosts`
  // and `progress` before `cache` takes them.
  NodeFanOut(const ServerState& state_, const HostMap& nodes, const std::string& label, bool echo)
      : state(state_),
        ihosts(invert(nodes)),
        hosts(hosts_of(nodes)),
        progress(state_.args, label, hosts.size()),
        cache(state_.args, ihosts, echo, &progress),
        ssh(hosts, state_.args.debug) {
    ssh.output_bounds = kNodeOutputBounds;
  }

  void run(const Json& config, const NodeCommand& node_command) {
    // The hold is taken at most once per fan-out object and lasts until the object is destroyed,
    // so it outlives `ssh` and its key.
    if (state.args.remoted && !holding_key) holding_key.emplace();
    // `fmt::runtime` because the purpose text is not a compile-time format string. Its "{}"
    // becomes the compressed host list.
    const auto key = remoted_key(state, config, fmt::format(fmt::runtime(node_command.key_purpose),
                                                            compress_hostlist(hosts)));
    if (state.args.debug) emit_line(stdout, "DEBUG: " + node_command.command);
    fan_out([&] {
      with_progress(
          progress, [&] { return pending_nodes(hosts, ssh.output, ihosts); },
          [&] {
            // The command runs on every host of `hosts`, and each output line passes through the
            // cache's callback.
            ssh.run_command(node_command.command, std::nullopt, false, 0, true, cache.output_callback(), {},
                            kConnectTimeout, std::nullopt, node_command.password, node_command.agent,
                            node_command.inject, false, false, key);
          });
    });
  }
};

}  // namespace

std::vector<std::string> get_client_packages(const ServerState& state, const Json& config,
                                             const HostMap& hosts, bool agent,
                                             const std::optional<std::string>& password,
                                             const std::string& path, Json& report,
                                             const UnpushedNodes& unpushed) {
  HostMap query;
  // Nodes without a copy of the tool are never queried, but they still get a record below when
  // they are in `unpushed`.
  for (const auto& [node, host] : hosts) {
    if (!unpushed.contains(node)) query[node] = host;
  }
  NodeFanOut run(state, query, "Pulling client packages", false);
  const InverseHostMap& ihosts = run.ihosts;
  run.run(config, NodeCommand{package_query_command(state.args, path), "Pulling client packages from '{}'",
                              std::nullopt, agent, password});
  const SSHCache& cache = run.cache;
  const KTSSHParallel& ssh = run.ssh;

  const std::string selected = meta(report).value("selected_version", "");
  // Both maps are reset so that answers from an earlier call cannot linger.
  report["clients"] = Json::object();
  meta(report)["clients"] = Json::object();
  std::vector<std::string> failed;
  for (const auto& [node, host] : hosts) {
    if (const auto why = unpushed.find(node); why != unpushed.end()) {
      report["clients"][node] = unpushed_node_record(node, why->second);
      meta(report)["clients"][node] = nullptr;
      failed.push_back(node);
      continue;
    }
    // Hosts with no client output get no entry. So does a node whose shared host maps back to
    // another node in `invert`.
    if (!ssh.output.contains(host) || node_of(ihosts, host) != node) continue;
    const auto found = cache.lines().find(host);
    const auto* lines = found == cache.lines().end() ? nullptr : &found->second;
    if (!enter_client_answer(report, node, ssh.output.at(host), lines, selected)) failed.push_back(node);
  }
  bool any = false;
  // Only an exact `true` (some version differs) counts; null for failed nodes and false do not.
  for (const auto& item : meta(report)["clients"].items()) any = any || item.value() == true;
  meta(report)["any-clients"] = any;
  if (!failed.empty()) {
    // The count includes the nodes that had no copy of the tool.
    notice(state.args, Stage::ClientError,
           fmt::format("{} error{} occurred while connecting to nodes", failed.size(),
                       failed.size() == 1 ? "" : "s"));
  }
  return failed;
}

// ---- the upgrade ---------------------------------------------------------------------

UpgradeFailures upgrade_clients(const ServerState& state, const Json& config, const HostMap& hosts,
                                const Json& report, const std::optional<std::string>& password) {
  UpgradeFailures failures;
  // Without a server URL no node is touched, and the caller treats every chosen node as failed.
  // The check comes before the empty-hosts check, so even an empty selection gets the message.
  const auto server_url = get_server_url(config);
  if (!server_url) {
    failures.message = "Cannot resolve server URL, skipping upgrade of clients";
    return failures;
  }
  if (hosts.empty()) return failures;
  const auto& m = report.at("_meta");
  // These are the values the dry-run step wrote into `_meta`; the agent defaults to true when
  // absent.
  const std::string path = m.value("path", "");
  const bool agent = m.value("agent", true);
  const auto command = upgrade_command(state.args, path, m.value("selected_version", ""), *server_url);
  if (state.args.debug) emit_line(stdout, fmt::format("Executing across nodes '{}'", command));
  // Since the dry run, a reboot or a temp cleaner may have removed the copy and someone else
  // put a file at the path: the tool goes there anew, and only where it did does it run.
  const auto pushed = push_tool(state, config, hosts, agent, password, path);
  for (const auto& [node, why] : pushed.unpushed) {
    // Nodes in `failed` were already reported by `push_group`. Every unpushed node still counts as
    // a failure.
    if (std::find(pushed.failed.begin(), pushed.failed.end(), node) == pushed.failed.end())
      report_node_error(state.args, node, unpushed_node_record(node, why)["error"].get<std::string>());
    failures.nodes.push_back(node);
  }
  // Only freshly pushed nodes run the upgrade. With `echo`, their output is shown in text mode.
  NodeFanOut run(state, pushed.pushed, "Upgrading nodes", true);
  run.run(config, NodeCommand{command, "Upgrading Kestrune on '{}'", std::string("--node"), agent, password});
  for (const auto& [host, client] : run.ssh.output) {
    // A nonzero exit code or any connection error counts as a failure. `unreported_failure` adds a
    // message only where the node could not give one.
    if (client->exit_code != 0 || !client->errors.empty()) {
      const auto node = node_of(run.ihosts, host);
      if (const auto why = unreported_failure(*client, node)) report_node_error(state.args, node, *why);
      failures.nodes.push_back(node);
    }
  }
  if (!failures.nodes.empty()) {
    const auto count = failures.nodes.size();
    notice(state.args, Stage::ServerUpgradeClients,
           fmt::format("{} {} occurred while upgrading the other nodes", count,
                       count == 1 ? "error" : "errors"));
  }
  return failures;
}

// ---- the entries ---------------------------------------------------------------------

void pivot_to_clients_dry_run(const ServerState& state, Json& report, ClientSession& session) {
  const Json config = meta(report).value("config", Json::object());
  const auto hosts = get_node_list(state, config);
  // The node map and agent choice are stored for `pivot_to_clients` and `upgrade_clients` to read
  // back.
  meta(report)["hosts"] = host_map_json(hosts);
  const bool agent = get_ssh_agent(state, config);
  meta(report)["agent"] = agent;
  // The password is asked once for all nodes and kept in the session for the later fan-outs.
  if (state.args.password) session.keep(ask_password(hosts));

  Json settings = Json::object();
  // If the settings cannot be read, they stay an empty object, so the destination falls back to
  // `--temp-dir` or /tmp.
  try {
    settings = get_client_settings();
  } catch (const std::exception& e) {
    if (state.args.debug) eprint(e.what());
  }
  const auto pushed = push_tool_to_nodes(state, config, hosts, agent, session.password, settings);
  // The path is stored so that the upgrade step pushes to, and runs from, the same place.
  meta(report)["path"] = pushed.path;

  // Only nodes left without any copy are offered for continuing; nodes whose push reported errors
  // are not.
  if (!pushed.failed.empty()) {
    if (!state.args.json) emit_line(stderr, "Could not push file to some of the nodes");
    continue_without(state, pushed.failed);
  }
  // The front end sees every node, the ones without the tool as error records; nothing runs
  // where this run placed no copy.
  const bool every_node = !pushed.failed.empty() && state.args.json;
  const auto failed = get_client_packages(state, config, every_node ? hosts : pushed.pushed, agent,
                                          session.password, pushed.path, report,
                                          every_node ? pushed.unpushed : UnpushedNodes{});
  if (!failed.empty()) {
    if (!state.args.json) emit_line(stderr, "Could not SSH to some of the nodes");
    continue_without(state, failed);
  }
  // Outside a dry run, the password stays held for `pivot_to_clients`.
  if (state.args.dry_run) session.forget();  // no fan-out follows in this run
}

ClientStepOutcome pivot_to_clients(const ServerState& state, Json& report, ClientSession& session) {
  // The node map written by the dry-run step. Chosen nodes missing from it are dropped below.
  const auto hosts = host_map_of(meta(report).value("hosts", Json::object()));
  HostMap chosen;
  for (const auto& node : nodes_to_upgrade(report, state.args.force)) {
    const auto host = hosts.find(node);
    if (host != hosts.end()) chosen[node] = host->second;
  }
  if (!state.args.json && !chosen.empty()) {
    emit_line(stdout, fmt::format("Attempting to upgrade: {}...", compress_hostlist(keys_of(chosen))));
  }
  // A password kept from the dry-run step is reused. The prompt appears only when none is held,
  // and it names all hosts, not just the chosen ones.
  if (!chosen.empty() && state.args.password && !session.password) {
    session.keep(ask_password(hosts));
  }
  const Json config = meta(report).value("config", Json::object());
  const auto failures = upgrade_clients(state, config, chosen, report, session.password);
  session.forget();  // the last fan-out of the run has ended

  // Without the server's address no node was upgraded.
  ClientStepOutcome outcome;
  // When the message is set, every chosen node counts as failed, and none is upgraded.
  outcome.failed = failures.message ? keys_of(chosen) : failures.nodes;
  for (const auto& [node, host] : chosen) {
    if (std::find(outcome.failed.begin(), outcome.failed.end(), node) == outcome.failed.end())
      outcome.upgraded.push_back(node);
  }
  if (failures.any()) {
    const auto failed = failures.message ? *failures.message : compress_hostlist(failures.nodes);
    if (!state.args.json) emit_line(stderr, fmt::format("Could not upgrade '{}'", failed));
    // Only a text-mode answer returns early, skipping the finish event. Otherwise
    // `images_may_follow` keeps its default and the finish event follows.
    if (const auto answer = images_despite_errors(state, failed)) {
      outcome.images_may_follow = *answer;
      return outcome;
    }
  }
  // The event is sent even when the list of upgraded nodes is empty.
  jprint(state,
         fmt::format("Finished with upgrading nodes {}", compress_hostlist(outcome.upgraded)),
         Stage::ClientsUpgradeComplete, Json{{"upgraded", outcome.upgraded}});
  return outcome;
}

}  // namespace kt::upgrade
