// The upgrade phase's client part: the tool pushed again, then run on every chosen node with
// --upgrade-client.
#include <fmt/format.h>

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
                                const Json& report, const std::optional<std::string>& password) {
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
  // Since the dry run, a reboot or a temp cleaner may have removed the copy and someone else
  // put a file at the path: the tool goes there anew, and only where it did does it run.
  const auto pushed = push_tool(state, config, hosts, agent, password, path);
  for (const auto& [node, why] : pushed.unpushed) {
    if (std::find(pushed.failed.begin(), pushed.failed.end(), node) == pushed.failed.end())
      report_node_error(state.args, node, unpushed_node_record(node, why)["error"].get<std::string>());
    failures.nodes.push_back(node);
  }
  NodeFanOut run(state, pushed.pushed, "Upgrading nodes", true);
  run.cache.keep_lines(false);  // only exit statuses and errors are read here
  run.run(config, NodeCommand{command, "Upgrading Kestrune on '{}'", std::string("--node"), agent, password});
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
