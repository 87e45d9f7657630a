/*
 * Implements the pieces the client fan-out steps share: lines and events about nodes, the remoted
 * key, the password prompt, the parsing of node lines, and ClientSession's password holding.
 * SSHCache files every output line under its host. In JSON mode it turns the line into a
 * "from-node" event; otherwise it prints it between an erase and a restore of the progress line.
 * NodeFanOut ties these together: its SSH clients report through the cache, and its progress line
 * reads their task states while `run` executes one command on every host.
 */
#include "cluster/node_fanout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "kt/host/hostlist.hpp"
#include "kt/host/prompts.hpp"
#include "kt/host/utilities.hpp"
#include "kt/remote/remoted.hpp"
#include "server/client_lite.hpp"

namespace kt::upgrade {

namespace node_fanout {

namespace {

// What one node may answer: a package report is a few KiB, an upgrade's output some tens, in
// at most a few thousand lines.
constexpr OutputBounds kNodeOutputBounds{
    .total = std::size_t{4} << 20, .line = std::size_t{64} << 10, .lines = std::size_t{64} << 10};

// Hosts come out in the map's node-name order. NodeFanOut uses this list for its SSH clients and
// for the progress total.
std::vector<std::string> hosts_of(const HostMap& hosts) {
  std::vector<std::string> values;
  for (const auto& [node, host] : hosts) values.push_back(host);
  return values;
}

}  // namespace

Json& meta(Json& report) { return report["_meta"]; }

// Falls back to the host, so a line from a host absent from the map is still labelled.
std::string node_of(const InverseHostMap& ihosts, const std::string& host) {
  const auto found = ihosts.find(host);
  return found == ihosts.end() ? host : found->second;
}

std::vector<std::string> keys_of(const HostMap& hosts) {
  std::vector<std::string> keys;
  for (const auto& [node, host] : hosts) keys.push_back(node);
  return keys;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

void node_event(Stage stage, const std::optional<std::string>& node, std::string_view key,
                std::string_view text) {
  Json extra = Json::object();
  if (node) extra["node"] = *node;
  emit_event(build_event(stage, extra, key, std::string(text)), false);
}

void report_node_error(const Args& args, const std::string& node, const std::string& error) {
  if (args.json) {
    node_event(Stage::ClientError, node, "stderr", error);
  } else {
    emit_line(stderr, fmt::format("[{}] {}", node, error));
  }
}

void notice(const Args& args, Stage stage, const std::string& text) {
  if (args.json) {
    node_event(stage, std::nullopt, "stderr", text);
  } else {
    emit_line(stderr, text);
  }
}

std::shared_ptr<const RemotedKey> remoted_key(const ServerState& state, const Json& config,
                                              const std::string& comment) {
  // Without --remoted nothing is signed, and the result is the same empty pointer that a failure
  // below returns.
  if (!state.args.remoted) return {};
  try {
    auto lite = std::make_shared<KTClientLite>(make_config(state, config));
    KTRemotedSSHKey key(remoted_signing(lite), {.comment = comment});
    return key.remoted_key();
  } catch (const std::exception& e) {
    // A failure is shown only in text mode with --debug. Otherwise it is silent, and the fan-out
    // goes on without a remoted key.
    if (!state.args.json && state.args.debug) {
      eprint("Cannot create remoted key:");
      eprint(e.what());
    }
    return {};
  }
}

std::optional<Secret> ask_password(const HostMap& hosts) {
  // The nodes are compressed as a host list in the prompt, in the "node[03,07-09]" form.
  return prompt_password(fmt::format("Password for '{}': ", compress_hostlist(keys_of(hosts))));
}

std::optional<Json> node_object(std::string_view line, int depth) {
  // Parsing without exceptions yields a discarded value on bad input. Bad input, a non-object and
  // too deep a nesting all give nullopt.
  auto decoded = Json::parse(line, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object() || !nests_within(decoded, depth)) return std::nullopt;
  return decoded;
}

NodeFanOut::NodeFanOut(const ServerState& state_, const HostMap& nodes, const std::string& label,
                       bool echo)
    : state(state_),
      ihosts(invert(nodes)),
      hosts(hosts_of(nodes)),
      progress(state_.args, label, hosts.size()),
      cache(state_.args, ihosts, echo, &progress),
      ssh(hosts, {.debug = state_.args.debug}) {
  // Caps what each node may send, so one node cannot fill the server's memory with output.
  ssh.output_bounds = kNodeOutputBounds;
}

void NodeFanOut::run(const Json& config, const NodeCommand& node_command) {
  // An empty map returns before any key, holder or command is made.
  if (hosts.empty()) return;  // nobody to sign a key for or to contact
  // Made before the key exists and kept until the NodeFanOut ends: as the first member, it is
  // destroyed after the SSH clients that hold the key.
  if (state.args.remoted && !holding_key) holding_key.emplace();
  // A key the caller already made is reused. Otherwise the "{}" of `key_purpose` takes the
  // compressed host list.
  const auto key = node_command.key ? node_command.key
                                    : remoted_key(state, config, fmt::format(fmt::runtime(node_command.key_purpose),
                                                                             compress_hostlist(hosts)));
  if (state.args.debug) emit_line(stdout, "DEBUG: " + node_command.command);
  // `fan_out` turns a Ctrl-C during the command into `quit_interrupted`.
  fan_out([&] {
    // The pending list is read from `ssh.output` while `run_command` is still filling it, so hosts
    // whose task has not started yet also count as pending.
    with_progress(
        progress, [&] { return pending_nodes(hosts, ssh.output, ihosts); },
        [&] {
          // The steps read what the collector keeps, never the clients' own lines.
          ssh.run_command(node_command.command, {.realtime = true,
                                                 .keep_output = false,
                                                 .output_callback = cache.output_callback(),
                                                 .timeout = kConnectTimeout,
                                                 .password = node_command.password,
                                                 .allow_agent = node_command.agent,
                                                 .inject = node_command.inject,
                                                 .kt_remoted_key = key});
        });
  });
}

}  // namespace node_fanout

using namespace node_fanout;

// ---- what the steps keep for a run ---------------------------------------------------------

void ClientSession::keep(std::optional<Secret> typed) {
  // The old password is wiped first, so `keep(std::nullopt)` leaves nothing held.
  forget();
  if (!typed) return;
  // The process is made not dumpable before the secret moves in, so it is never held while
  // dumpable.
  holding.emplace();
  password = std::move(typed);
}

void ClientSession::forget() {
  password.reset();  // a Secret wipes its bytes as it goes
  // The password goes before the dump protection is released.
  holding.reset();
}

InverseHostMap invert(const HostMap& hosts) {
  InverseHostMap inverse;
  // If two nodes share a host, the later node in map order wins.
  for (const auto& [node, host] : hosts) inverse[host] = node;
  return inverse;
}

// ---- SSHCache ------------------------------------------------------------------------

SSHCache::SSHCache(const Args& args, InverseHostMap ihosts, bool echo, FanOutProgress* progress)
    : args_(args), ihosts_(std::move(ihosts)), echo_(echo), progress_(progress) {}

void SSHCache::show(std::FILE* stream, const std::string& text) {
  // The progress line is cleared first so that the node line does not land in the middle of it.
  if (progress_) progress_->erase();
  emit_line(stream, text);
  if (progress_) progress_->restore();
}

std::string from_node_text(std::string_view node, std::string_view line) {
  // For example, the line {"kt-client":"1.2"} from n1 gives "From node 'n1': Package 'kt-client'
  // at version 1.2". A non-string version is dumped as JSON, and an empty object leaves nothing
  // after the colon.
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
  // Lines are keyed by host, not by node name; readers of `lines()` map back through the inverse
  // map.
  if (keep_lines_) stdout_[ssh.host].emplace_back(line);
  // With --debug in text mode, every line goes to standard output, whatever `echo_` says.
  if (args_.debug && !args_.json) show(stdout, fmt::format("[{}]: {}", node, line));
  if (args_.json) {
    Json extra{{"node", node}};
    // `out` ("stdout" or "stderr") becomes the event's key.
    Json event = build_event(Stage::FromNode, extra, out, from_node_text(node, line));
    if (args_.debug) {
      event["debug:type"] = std::string(out);
      event["debug:line"] = std::string(line);
    }
    emit_event(event, false);
  } else if (echo_) {
    show(out == "stdout" ? stdout : stderr, fmt::format("[{}] {}", node, line));
  }
}

KTSSHClient::OutputCallback SSHCache::output_callback() {
  // The lambda captures `this`, so it must not outlive the cache. NodeFanOut declares `ssh` after
  // `cache`, so the clients are destroyed first.
  return [this](KTSSHClient& ssh, std::string_view out, std::string_view line) {
    callback(ssh, out, line);
  };
}

}  // namespace kt::upgrade
