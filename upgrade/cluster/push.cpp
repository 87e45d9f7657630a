// The push: the tool's build for each platform to every node of that platform, over SFTP.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>
#include <cstdio>
#include <exception>
#include <optional>

#include "cluster/node_fanout.hpp"
#include "kt/host/env.hpp"
#include "kt/host/hostlist.hpp"
#include "kt/remote/sftp.hpp"
#include "release/update_service.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

using namespace node_fanout;

// One name serves both for the copy on the nodes and for the build in the server's tools tree.
constexpr const char* kToolName = "kt-upgrade";

// (distro, arch) -> hosts, in the order of the groups' first nodes in the platform records.
struct PlatformGroup {
  Json distro;
  Json arch;
  std::vector<std::string> hosts;
};

// Nodes of `info` missing from `hosts` are skipped, and nodes of `hosts` without a record get no
// group. A record that is not an object, or that lacks a member, groups under null. For example,
// n1 and n3 on el9/x86_64 and n2 on el8/x86_64 give the groups [n1, n3] and [n2], in first-seen
// order.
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
    if (group == groups.end()) group = groups.insert(groups.end(), PlatformGroup{distro, arch, {}});
    group->hosts.push_back(host->second);
  }
  return groups;
}

// Rejects non-strings and empty strings alike, so `tool_source` only ever gets real names.
bool usable_text(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// Why a host's push left no copy of its own there: what its client recorded, else what ended
// its task.
std::string push_failure(const KTSFTPClient& client) {
  // The client's own errors, joined by spaces, take precedence over the exception that ended its
  // task.
  if (!client.errors.empty()) return joined(client.errors, " ");
  if (client.thread && client.thread->error()) {
    try {
      std::rethrow_exception(client.thread->error());
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
  }
  // When nothing was recorded and the task ended without an error.
  return "nothing was copied";
}

// The push of one group; reports what each host's client recorded.
void push_group(const ServerState& state, const Json& config, const PlatformGroup& group,
                const InverseHostMap& ihosts, bool agent, const std::optional<Secret>& password,
                const std::string& destination, PushResult& result) {
  const auto hosts_str = compress_hostlist(group.hosts);
  // A group with no usable platform fails as a whole, before any connection is made, and every one
  // of its nodes is recorded as unpushed.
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
  // The holder is set up before the key is requested, so the private key never exists while the
  // process is dumpable.
  if (state.args.remoted) holding_key.emplace();
  const auto key = remoted_key(state, config, fmt::format("Pushing upgrade tool to '{}'", hosts_str));
  const auto source = tool_source(group.distro.get<std::string>(), group.arch.get<std::string>());
  // If no digest can be computed, the pushed nodes of this group get no entry in `digests`.
  const auto digest = sha256_file(source);  // as sha256sum writes it, for the upgrade phase's check
  const SftpSources sources{{source.string(), SftpSourceDetails{"file", std::nullopt}}};
  KTSFTParallel push(group.hosts);
  push.guard_destination = true;
  FanOutProgress progress(state.args, "Pushing upgrade tool", group.hosts.size());
  fan_out([&] {
    try {
      with_progress(
          progress, [&] { return pending_nodes(group.hosts, push.output, ihosts); },
          [&] {
            push.run_sftp(sources, destination,
                          {.preserve = true,
                           .timeout = kConnectTimeout,
                           .password = password,
                           .allow_agent = agent,
                           .kt_remoted_key = key});
          });
    } catch (const CtrlCInterrupt&) {
      // Rethrown so that `fan_out` ends the run as interrupted rather than with the communication
      // message below.
      throw;
    } catch (const std::exception&) {
      // Any other exception from the transfer ends the whole run, not just this group.
      jquit(state, fmt::format("Could not communicate with kt-remoted to {}", hosts_str),
            Stage::ClientError);
    }
  });
  for (const auto& [host, client] : push.output) {
    const auto node = node_of(ihosts, host);
    for (const auto& error : client->errors) report_node_error(state.args, node, error);
    // No recorded action means nothing reached the node: it fails and is recorded as unpushed,
    // with the reason taken from its client.
    if (client->actions.empty()) {
      report_node_error(state.args, node, fmt::format("Could not copy tool to host: {}", node));
      result.failed.push_back(node);
      result.unpushed[node] = push_failure(*client);
    } else if (client->errors.empty()) {
      result.pushed[node] = host;
      if (digest) result.digests[node] = *digest;
    }
    // A copy with an error of its own (its mode or owner not kept) is in neither list: the node
    // did receive the tool.
  }
}

}  // namespace

std::string tool_destination(const Args& args, const Json& settings) {
  std::string directory = "/tmp";
  // --temp-dir takes precedence over `tmpdir`; a non-string `tmpdir` is used in its JSON form. For
  // example, "/scratch" gives "/scratch/kt-upgrade", and the default is "/tmp/kt-upgrade".
  if (args.temp_dir) {
    directory = *args.temp_dir;
  } else if (settings.is_object() && settings.contains("tmpdir") && !settings["tmpdir"].is_null()) {
    const auto& tmpdir = settings["tmpdir"];
    directory = tmpdir.is_string() ? tmpdir.get<std::string>() : tmpdir.dump();
  }
  return directory + "/" + kToolName;
}

fs::path tool_source(std::string_view distro, std::string_view arch) {
  // For example, "el9" and "x86_64" give KT_ROOT/usr/libexec/kestrune/tools/el9/x86_64/kt-upgrade.
  return KT_ROOT() / "usr/libexec/kestrune/tools" / distro / arch / kToolName;
}

PushResult node_fanout::push_tool(const ServerState& state, const Json& config, const HostMap& hosts,
                                  bool agent, const std::optional<Secret>& password,
                                  const std::string& path, const Json* platforms) {
  PushResult result;
  result.path = path;
  const auto ihosts = invert(hosts);
  // Platforms passed in by the caller spare a query to kt-serverd; otherwise the records are
  // fetched.
  const Json info = platforms ? *platforms : get_node_info(state);
  result.platforms = Json::object();
  if (info.is_object()) {
    for (const auto& [node, record] : info.items()) {
      // Only nodes of `hosts` are entered, each with whichever of "distro" and "arch" its record
      // holds.
      if (hosts.count(node) == 0) continue;
      Json platform = Json::object();
      for (const char* member : {"distro", "arch"}) {
        if (record.is_object() && record.contains(member)) platform[member] = record.at(member);
      }
      result.platforms[node] = std::move(platform);
    }
  }
  for (const auto& group : platform_groups(info, hosts)) {
    push_group(state, config, group, ihosts, agent, password, result.path, result);
  }
  // A node with no record is marked unpushed here but is not added to `failed`.
  for (const auto& [node, host] : hosts) {
    if (!result.platforms.contains(node))
      result.unpushed[node] = "kt-serverd reports no platform record for it";
  }
  return result;
}

PushResult push_tool_to_nodes(const ServerState& state, const Json& config, const HostMap& hosts,
                              bool agent, const std::optional<Secret>& password,
                              const Json& settings) {
  // The destination is worked out from the arguments and settings, then the nodes' own platforms
  // are looked up by `push_tool`.
  return push_tool(state, config, hosts, agent, password, tool_destination(state.args, settings));
}

}  // namespace kt::upgrade
