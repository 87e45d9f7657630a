/*
 * Reads the validated cluster configuration, a document of collections each mapping section names
 * to sections, through member lookups that give nullptr in place of throwing. resolve_reference
 * and find_section follow references between sections. server_node_address and get_node_list both
 * follow config.global's kt-serverd-node reference to a node, the first to that node's default
 * interface and address, the second to leave that node out of the host list. The client settings
 * YAML under KT_ROOT is read separately.
 */
#include "server/server_config.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "front/events.hpp"
#include "kt/host/env.hpp"
#include "kt/host/utilities.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// The member of an object, or nullptr when the value is no object or has no such member.
const Json* member(const Json& object, std::string_view name) {
  // Arrays and scalars give nullptr, so find is only ever used on objects.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member that holds a text, or no value.
std::optional<std::string> text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const Json* global_section(const Json& config) { return find_section(config, "config", "global"); }

// The interface of a node section named by its `default_ethernet`.
const Json* default_interface(const Json& node) {
  // default_ethernet names a key of the node's ethernet map; "eth0", for example, selects
  // ethernet.eth0.
  const auto name = text_member(node, "default_ethernet");
  const Json* interfaces = member(node, "ethernet");
  if (!name || !interfaces) return nullptr;
  return member(*interfaces, *name);
}

void debug_line(ServerLink state, const std::string& line) {
  if (state.args.debug) emit_line(stdout, line);
}

// Python-like truth of a setting's value.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  // 0 and 0.0 are false; every other number is true.
  if (value.is_number()) return value != 0;
  // "", [] and {} are false, as in Python.
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  // Any other kind counts as true.
  return true;
}

}  // namespace

std::optional<SectionReference> resolve_reference(const Json& reference) {
  if (reference.is_string()) {
    const auto& text = reference.get_ref<const std::string&>();
    // The text is cut at the first dot, so "node.srv.a" gives collection "node" and name "srv.a";
    // text without a dot gives no value.
    const auto dot = text.find('.');
    if (dot == std::string::npos) return std::nullopt;
    return SectionReference{text.substr(0, dot), text.substr(dot + 1)};
  }
  // The object form. Any other value, such as a number, gives no value because text_member finds
  // no member.
  auto collection = text_member(reference, "_reference_type");
  auto name = text_member(reference, "_reference_name");
  if (!collection || !name) return std::nullopt;
  return SectionReference{std::move(*collection), std::move(*name)};
}

const Json* find_section(const Json& config, std::string_view collection, std::string_view name) {
  const Json* sections = member(config, collection);
  return sections ? member(*sections, name) : nullptr;
}

std::optional<std::string> server_node_address(const Json& config) {
  const Json* global = global_section(config);
  // Each link becomes null when the one before it is missing, so a broken chain gives no value
  // without throwing.
  const Json* reference = global ? member(*global, "kt-serverd-node") : nullptr;
  const auto server = reference ? resolve_reference(*reference) : std::nullopt;
  const Json* node = server ? find_section(config, server->collection, server->name) : nullptr;
  const Json* interface = node ? default_interface(*node) : nullptr;
  return interface ? text_member(*interface, "ipaddress") : std::nullopt;
}

HostMap get_node_list(ServerLink state, const Json& config) {
  const Json* global = global_section(config);
  // Unlike server_node_address, a missing global section here ends the run.
  if (!global) jquit(state.args, "kt-serverd is missing config.global", Stage::ServerError);
  const Json* reference = member(*global, "kt-serverd-node");
  if (!reference) {
    jquit(state.args, "kt-serverd is missing config.global.kt-serverd-node", Stage::ServerError);
  }
  std::optional<std::string> server_node;
  // The server node is only recognised when the reference points into the "node" collection;
  // otherwise no node is skipped as the server.
  if (auto server = resolve_reference(*reference); server && server->collection == "node") {
    server_node = server->name;
  }

  HostMap hosts;
  const Json* nodes = member(config, "node");
  if (!nodes || !nodes->is_object()) return hosts;
  for (const auto& [name, node] : nodes->items()) {
    debug_line(state, fmt::format("Checking node {}..", name));
    // Comparing with an empty optional is never equal, so then no node is skipped here.
    if (name == server_node) {
      debug_line(state, fmt::format("{} is the server node, skipping..", name));
      continue;
    }
    // A missing status counts as active; any other value, including a non-text one such as
    // "Inactive" or 0, skips the node.
    if (const Json* status = member(node, "status"); status && *status != "Active") {
      debug_line(state, fmt::format("{} is inactive, skipping..", name));
      continue;
    }
    debug_line(state, fmt::format("Checking hostnames for {}..", name));
    const Json* interface = default_interface(node);
    const auto hostname = interface ? text_member(*interface, "hostname") : std::nullopt;
    // Nodes without a hostname, or with an empty one, are left out with no message except under
    // --debug.
    if (hostname && !hostname->empty()) {
      debug_line(state, fmt::format("Found hostname {} for {}..", *hostname, name));
      hosts[name] = *hostname;
    }
  }
  return hosts;
}

bool get_ssh_agent(ServerLink, const Json& config) {
  const Json* global = global_section(config);
  const Json* setting = global ? member(*global, "ssh_agent") : nullptr;
  // An absent setting means true; the text "false" is non-empty and so also reads as true.
  return setting ? truthy(*setting) : true;
}

fs::path client_conf_path() { return KT_ROOT() / "etc/kestrune/kt-client.conf"; }

Json read_client_settings(const fs::path& conf) {
  std::error_code ec;
  // A missing file gives an empty object; read errors from read_yaml are not caught here.
  if (!fs::exists(conf, ec)) return Json::object();
  auto document = read_yaml(conf);
  // An empty file parses to null and gives an empty object too.
  if (!document || document->is_null()) return Json::object();
  return std::move(*document);
}

Json get_client_settings() { return read_client_settings(client_conf_path()); }

}  // namespace kt::upgrade
