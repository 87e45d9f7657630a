// The dry run's client part: the push, then every node's installed suite packages (the tool
// run there with --packages) into the report.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cluster/node_fanout.hpp"
#include "kt/host/hostlist.hpp"
#include "kt/host/prompts.hpp"
#include "kt/host/shlex.hpp"
#include "kt/host/utilities.hpp"
#include "node/clientd_record.hpp"
#include "report/report.hpp"
#include "server/server_api.hpp"
#include "server/server_config.hpp"

namespace kt::upgrade {

namespace {

using namespace node_fanout;

// A package map lands at clients/{node} of the report, which the "Dry Run Report" event
// carries one level further down: a map nesting deeper than leaves room for that could never
// be written, and is no package map.
constexpr int kPackageMapDepth = kMaxJsonDepth - 3;

// The last collected line that decodes as a JSON object the report can hold.
std::optional<Json> package_map(const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (auto decoded = node_object(*line, kPackageMapDepth)) return decoded;
  }
  return std::nullopt;
}

bool any_version_differs(const Json& packages, std::string_view selected) {
  for (const auto& item : packages.items()) {
    if (!item.value().is_string() || item.value().get<std::string>() != selected) return true;
  }
  return false;
}

// What ended a host's task instead of its command, if anything did.
std::optional<std::string> task_failure(const KTSSHClient& client) {
  if (!client.thread || !client.thread->error()) return std::nullopt;
  try {
    std::rethrow_exception(client.thread->error());
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
  }
  return std::string("its task ended without a reason");
}

// Why a host's package query gave no package map, or nothing when it gave one. An answer cut
// off, or lost with its connection, is no answer, whatever lines came before.
std::optional<std::string> query_failure(const KTSSHClient& client, const std::string& node,
                                         const std::vector<std::string>* lines) {
  std::optional<std::string> reason;
  if (client.exit_code != 0) {
    reason = fmt::format("Cannot SSH to node '{}': Exit code {}", node, client.exit_code);
  } else if (lines == nullptr || lines->empty()) {
    reason = fmt::format("Cannot SSH to node '{}': No response received", node);
  }
  if (!client.errors.empty()) return "SSH Error - " + joined(client.errors, " ");
  if (const auto failure = task_failure(client))
    return fmt::format("Cannot SSH to node '{}': {}", node, *failure);
  return reason;
}

// "Continue without '{missing}'": announced, or asked; a refusal ends the run.
void continue_without(const ServerState& state, const std::vector<std::string>& failed) {
  const auto text = fmt::format("Continuing without '{}'", compress_hostlist(failed));
  if (state.args.json) {
    node_event(Stage::ServerClientPivot, std::nullopt, "stderr", text);
  } else if (state.args.yes) {
    emit_line(stderr, text);
  } else if (!ask_yes_no(fmt::format("Continue without '{}'? [y/n] ", compress_hostlist(failed)))) {
    std::exit(1);
  }
}

Json digests_json(const std::map<std::string, std::string>& digests) {
  Json json = Json::object();
  for (const auto& [node, digest] : digests) json[node] = digest;
  return json;
}

Json host_map_json(const HostMap& hosts) {
  Json json = Json::object();
  for (const auto& [node, host] : hosts) json[node] = host;
  return json;
}

}  // namespace

std::string package_query_command(const Args& args, std::string_view path) {
  std::vector<std::string> words{shell_quote(path), "--packages"};
  if (args.debug) words.emplace_back("--debug");
  return joined(words, " ");
}

bool enter_client_answer(Json& report, const std::string& node, const KTSSHClient& client,
                         const std::vector<std::string>* lines, std::string_view selected) {
  auto reason = query_failure(client, node, lines);
  std::optional<Json> packages;
  if (!reason) {
    packages = package_map(*lines);
    if (!packages)
      reason = fmt::format("Invalid package response from '{}': {}", node, joined(*lines, "\n"));
  }
  if (reason) {
    report["clients"][node] = Json{{"error", *reason}};
    meta(report)["clients"][node] = nullptr;
    return false;
  }
  meta(report)["clients"][node] = any_version_differs(*packages, selected);
  report["clients"][node] = std::move(*packages);
  if (std::find(lines->begin(), lines->end(), kClientdStoppedLine) != lines->end())
    meta(report)["stopped-clientd"][node] = std::string(kClientdStoppedLine);
  return true;
}

std::vector<std::string> get_client_packages(const ServerState& state, const Json& config,
                                             const HostMap& hosts, bool agent,
                                             const std::optional<Secret>& password,
                                             const std::string& path, Json& report,
                                             const UnpushedNodes& unpushed) {
  HostMap query;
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
    if (!ssh.output.contains(host) || node_of(ihosts, host) != node) continue;
    const auto found = cache.lines().find(host);
    const auto* lines = found == cache.lines().end() ? nullptr : &found->second;
    if (!enter_client_answer(report, node, ssh.output.at(host), lines, selected)) failed.push_back(node);
  }
  bool any = false;
  for (const auto& item : meta(report)["clients"].items()) any = any || item.value() == true;
  meta(report)["any-clients"] = any;
  if (!failed.empty()) {
    notice(state.args, Stage::ClientError,
           fmt::format("{} error{} occurred while connecting to nodes", failed.size(),
                       failed.size() == 1 ? "" : "s"));
  }
  return failed;
}

void pivot_to_clients_dry_run(const ServerState& state, Json& report, ClientSession& session) {
  const Json config = meta(report).value("config", Json::object());
  const auto hosts = get_node_list(state, config);
  meta(report)["hosts"] = host_map_json(hosts);
  const bool agent = get_ssh_agent(state, config);
  meta(report)["agent"] = agent;
  if (state.args.password) session.keep(ask_password(hosts));

  Json settings = Json::object();
  try {
    settings = get_client_settings();
  } catch (const std::exception& e) {
    if (state.args.debug) eprint(e.what());
  }
  const auto pushed = push_tool_to_nodes(state, config, hosts, agent, session.password, settings);
  meta(report)["path"] = pushed.path;
  // The upgrade phase checks the copies against these, and pushes again by platform, without
  // asking kt-serverd again.
  meta(report)["platforms"] = pushed.platforms;
  meta(report)["pushed"] = digests_json(pushed.digests);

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
  if (state.args.dry_run) session.forget();  // no fan-out follows in this run
}

}  // namespace kt::upgrade
