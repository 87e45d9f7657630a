// The upgrade phase's client part: the tool pushed again, then run on every chosen node with
// --upgrade-client.
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "cluster/node_fanout.hpp"
#include "kt/host/hostlist.hpp"
#include "kt/host/prompts.hpp"
#include "kt/host/shlex.hpp"
#include "report/report.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {

namespace {

using namespace node_fanout;

// Why a node's upgrade failed where the node itself could not say: the connection's errors
// (lost, refused), or a command that ended without an exit status (killed by a signal).
std::optional<std::string> unreported_failure(const KTSSHClient& client, const std::string& node) {
  if (!client.errors.empty()) return "SSH Error - " + joined(client.errors, " ");
  if (client.exit_code < 0) return fmt::format("No exit status from '{}': its command was killed", node);
  return std::nullopt;
}

// Only with Provisioner image options: announced in JSON mode; asked in text mode without
// --yes, and then the answer decides at once.
std::optional<bool> images_despite_errors(const ServerState& state, const std::string& failed) {
  if (!state.args.all_images && !state.args.images) return std::nullopt;
  if (state.args.json) {
    node_event(Stage::ServerClientPivot, std::nullopt, "stderr",
               fmt::format("Continuing despite errors from '{}'", failed));
  } else if (!state.args.yes) {
    return ask_yes_no(fmt::format("Upgrade images despite errors from '{}'? [y/n] ", failed));
  }
  return std::nullopt;
}

// ---- the copy's check ----

// The folders from "/" down to the one that holds `path` (an absolute path), then the path.
std::vector<std::string> checked_paths(const std::string& path) {
  std::vector<std::string> paths{"/"};
  for (std::size_t at = 1; at < path.size(); ++at) {
    if (path[at] == '/') paths.push_back(path.substr(0, at));
  }
  paths.push_back(path);
  return paths;
}

// Reads what the copy and its folders are, and the copy's digest, without running it: the
// raw mode (hexadecimal) and owner of each path, not following links, then sha256sum's line.
std::string copy_check_command(const std::vector<std::string>& paths) {
  std::vector<std::string> words{"stat", "-c", shell_quote("%f %u"), "--"};
  for (const auto& path : paths) words.push_back(shell_quote(path));
  words.insert(words.end(), {"&&", "sha256sum", "--", shell_quote(paths.back())});
  return joined(words, " ");
}

}  // namespace

bool copy_is_intact(const std::string& path, const std::vector<std::string>& lines, int exit_code,
                    std::string_view digest) {
  if (exit_code != 0 || path.empty() || path.front() != '/' || digest.empty()) return false;
  const auto paths = checked_paths(path);
  if (lines.size() != paths.size() + 1) return false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    unsigned long mode = 0;
    long long uid = -1;
    char rest = 0;
    if (std::sscanf(lines[i].c_str(), "%lx %lld%c", &mode, &uid, &rest) != 2 || uid != 0) return false;
    const bool last = i + 1 == paths.size();
    if (last) {
      // Root's own file that nobody else can change.
      if (!S_ISREG(mode) || (mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    } else {
      // A folder whose entries only root can rename or replace, as the push requires.
      if (!S_ISDIR(mode) || ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0)) return false;
    }
  }
  const auto& summed = lines.back();
  return summed.size() > digest.size() && summed.compare(0, digest.size(), digest) == 0 &&
         summed[digest.size()] == ' ';
}

namespace {

// The nodes of `hosts` whose copy at `path` is still the one the dry run pushed (its digest
// in `pushed`). Nothing of it is shown: the check only decides where the tool goes again.
HostMap intact_copies(const ServerState& state, const HostMap& hosts, const std::string& path,
                      const Json& pushed, bool agent, const std::optional<Secret>& password,
                      const std::shared_ptr<const RemotedKey>& key) {
  HostMap intact;
  HostMap asked;
  for (const auto& [node, host] : hosts) {
    if (pushed.is_object() && pushed.contains(node) && pushed.at(node).is_string()) asked[node] = host;
  }
  if (asked.empty() || path.empty() || path.front() != '/') return intact;
  std::vector<std::string> host_names;
  for (const auto& [node, host] : asked) host_names.push_back(host);
  KTSSHParallel ssh(host_names, {.debug = state.args.debug});
  // A few short lines: anything longer is not the answer of stat and sha256sum.
  ssh.output_bounds = {.total = 64 * 1024, .line = 4096, .lines = 64};
  const auto command = copy_check_command(checked_paths(path));
  if (state.args.debug) emit_line(stdout, "DEBUG: " + command);
  fan_out([&] {
    ssh.run_command(command, {.timeout = kConnectTimeout,
                              .password = password,
                              .allow_agent = agent,
                              .kt_remoted_key = key});
  });
  for (const auto& [node, host] : asked) {
    if (!ssh.output.contains(host)) continue;
    const KTSSHClient& client = ssh.output.at(host);
    if (!client.errors.empty()) continue;
    if (copy_is_intact(path, client.stdout, client.exit_code, pushed.at(node).get<std::string>()))
      intact[node] = host;
  }
  return intact;
}

HostMap host_map_of(const Json& hosts) {
  HostMap map;
  if (!hosts.is_object()) return map;
  for (const auto& item : hosts.items()) {
    if (item.value().is_string()) map[item.key()] = item.value().get<std::string>();
  }
  return map;
}

}  // namespace

std::string upgrade_command(const Args& args, std::string_view path, std::string_view version,
                            std::string_view server_url) {
  std::vector<std::string> words{shell_quote(path), "--upgrade-client",
                                 shell_quote(fmt::format("--expected-version={}", version)),
                                 shell_quote(fmt::format("--inject-repo={}", server_url))};
  if (args.debug) words.emplace_back("--debug");
  if (args.json) words.emplace_back("--json");
  if (args.base_url) words.push_back(shell_quote(fmt::format("--base-url={}", *args.base_url)));
  return joined(words, " ");
}

UpgradeFailures upgrade_clients(const ServerState& state, const Json& config, const HostMap& hosts,
                                const Json& report, const std::optional<Secret>& password) {
  UpgradeFailures failures;
  const auto server_url = get_server_url(config);
  if (!server_url) {
    failures.message = "Cannot resolve server URL, skipping upgrade of clients";
    return failures;
  }
  if (hosts.empty()) return failures;
  const auto& m = report.at("_meta");
  const std::string path = m.value("path", "");
  const bool agent = m.value("agent", true);
  const auto command = upgrade_command(state.args, path, m.value("selected_version", ""), *server_url);
  if (state.args.debug) emit_line(stdout, fmt::format("Executing across nodes '{}'", command));
  // One key for the check and the upgrade: both reach the same nodes for the same purpose.
  std::optional<NotDumpable> holding_key;
  if (state.args.remoted) holding_key.emplace();
  std::vector<std::string> host_names;
  for (const auto& [node, host] : hosts) host_names.push_back(host);
  const auto key = remoted_key(state, config,
                               fmt::format("Upgrading Kestrune on '{}'", compress_hostlist(host_names)));
  // Since the dry run, a reboot or a temp cleaner may have removed the copy and someone else
  // put a file at the path: only where the copy is no longer intact does the tool go anew, and
  // only where it is, or did, does it run.
  HostMap run_on = intact_copies(state, hosts, path, m.value("pushed", Json::object()), agent, password, key);
  HostMap stale;
  for (const auto& [node, host] : hosts) {
    if (run_on.count(node) == 0) stale[node] = host;
  }
  if (!stale.empty()) {
    const Json platforms = m.value("platforms", Json());
    const auto pushed = push_tool(state, config, stale, agent, password, path,
                                  platforms.is_object() ? &platforms : nullptr);
    for (const auto& [node, host] : stale) {
      if (pushed.pushed.count(node) != 0) {
        run_on[node] = host;
        continue;
      }
      // Those of `failed` were named by the push already, as was a copy with errors.
      const auto why = pushed.unpushed.find(node);
      if (why != pushed.unpushed.end() &&
          std::find(pushed.failed.begin(), pushed.failed.end(), node) == pushed.failed.end())
        report_node_error(state.args, node, unpushed_node_record(node, why->second)["error"].get<std::string>());
      failures.nodes.push_back(node);
    }
  }
  NodeFanOut run(state, run_on, "Upgrading nodes", true);
  run.cache.keep_lines(false);  // only exit statuses and errors are read here
  run.run(config, NodeCommand{command, "Upgrading Kestrune on '{}'", std::string("--node"), agent, password, key});
  for (const auto& [host, client] : run.ssh.output) {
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

ClientStepOutcome pivot_to_clients(const ServerState& state, Json& report, ClientSession& session) {
  const auto hosts = host_map_of(meta(report).value("hosts", Json::object()));
  HostMap chosen;
  for (const auto& node : nodes_to_upgrade(report, state.args.force)) {
    const auto host = hosts.find(node);
    if (host != hosts.end()) chosen[node] = host->second;
  }
  if (!state.args.json && !chosen.empty()) {
    emit_line(stdout, fmt::format("Attempting to upgrade: {}...", compress_hostlist(keys_of(chosen))));
  }
  if (!chosen.empty() && state.args.password && !session.password) {
    session.keep(ask_password(hosts));
  }
  const Json config = meta(report).value("config", Json::object());
  const auto failures = upgrade_clients(state, config, chosen, report, session.password);
  session.forget();  // the last fan-out of the run has ended

  // Without the server's address no node was upgraded.
  ClientStepOutcome outcome;
  outcome.failed = failures.message ? keys_of(chosen) : failures.nodes;
  for (const auto& [node, host] : chosen) {
    if (std::find(outcome.failed.begin(), outcome.failed.end(), node) == outcome.failed.end())
      outcome.upgraded.push_back(node);
  }
  if (failures.any()) {
    const auto failed = failures.message ? *failures.message : compress_hostlist(failures.nodes);
    if (!state.args.json) emit_line(stderr, fmt::format("Could not upgrade '{}'", failed));
    if (const auto answer = images_despite_errors(state, failed)) {
      outcome.images_may_follow = *answer;
      return outcome;
    }
  }
  jprint(state,
         fmt::format("Finished with upgrading nodes {}", compress_hostlist(outcome.upgraded)),
         Stage::ClientsUpgradeComplete, Json{{"upgraded", outcome.upgraded}});
  return outcome;
}

}  // namespace kt::upgrade
