#pragma once
// What the three steps of the client fan-out (push.cpp, query.cpp, client_upgrade.cpp) share:
// node names for hosts, the lines a step writes about a node, the remoted key, and one
// command on every node at once with its progress line and its collected answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/clients.hpp"
#include "cluster/fanout_progress.hpp"
#include "front/events.hpp"
#include "front/state.hpp"
#include "kt/host/json.hpp"
#include "kt/host/secrets.hpp"
#include "kt/host/utilities.hpp"
#include "kt/remote/ssh.hpp"
#include "kt/remote/ssh_parallel.hpp"

namespace kt::upgrade::node_fanout {

constexpr double kConnectTimeout = 1;

Json& meta(Json& report);

// The node name of a host; the host itself when it is no node's.
std::string node_of(const InverseHostMap& ihosts, const std::string& host);
std::vector<std::string> keys_of(const HostMap& hosts);
std::string joined(const std::vector<std::string>& texts, std::string_view separator);

// A line this step writes itself: stage, node when one is concerned, then the text.
void node_event(Stage stage, const std::optional<std::string>& node, std::string_view key,
                std::string_view text);
// An error of one node: "[{node}] {error}" on standard error, or a "client-error" event.
void report_node_error(const Args& args, const std::string& node, const std::string& error);
// A note on standard error in text mode, or an event with `stderr` in JSON mode.
void notice(const Args& args, Stage stage, const std::string& text);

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
    if (!clients.contains(host) || !clients.at(host).thread || !clients.at(host).thread->done())
      pending.push_back(node_of(ihosts, host));
  }
  return pending;
}

// With --remoted, a key the server daemon signed for `comment`; none otherwise, or when it
// could not be made.
std::shared_ptr<const RemotedKey> remoted_key(const ServerState& state, const Json& config,
                                              const std::string& comment);

std::optional<Secret> ask_password(const HostMap& hosts);

// A line of a node that decodes as a JSON object nesting no deeper than `depth`: anything
// deeper than the encoder writes would be dumped recursively on a task's small stack.
std::optional<Json> node_object(std::string_view line, int depth = kMaxJsonDepth);

// The tool to `path` on every node of `hosts`, grouped by platform (push.cpp): by `platforms`
// (node name -> its "distro" and "arch") when given, else by kt-serverd's platform records.
PushResult push_tool(const ServerState& state, const Json& config, const HostMap& hosts, bool agent,
                     const std::optional<Secret>& password, const std::string& path,
                     const Json* platforms = nullptr);

// One command for every node, and how it reaches them.
struct NodeCommand {
  std::string command;
  std::string key_purpose;  // "{}" takes the nodes, for the remoted key's request
  std::optional<std::string> inject;
  bool agent;
  const std::optional<Secret>& password;
  // With --remoted, a key made already for these nodes (none: one is made for the command).
  std::shared_ptr<const RemotedKey> key = {};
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

  NodeFanOut(const ServerState& state_, const HostMap& nodes, const std::string& label, bool echo);
  void run(const Json& config, const NodeCommand& node_command);
};

}  // namespace kt::upgrade::node_fanout
