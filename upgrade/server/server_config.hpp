#pragma once
// Readers of the validated cluster configuration (a document of collections, each a map from
// section name to section) and of the local client settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kt/host/json.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {

// A reference to a section of a collection.
struct SectionReference {
  std::string collection;
  std::string name;
  friend bool operator==(const SectionReference&, const SectionReference&) = default;
};

// Either form of a reference: {"_reference_type": collection, "_reference_name": section},
// or the text "collection.section" cut at its first ".". No value for anything else.
std::optional<SectionReference> resolve_reference(const Json& reference);

// The section, or nullptr when the collection or the section is missing.
const Json* find_section(const Json& config, std::string_view collection, std::string_view name);

// The IP address of the default interface of the node named by config.global's
// `kt-serverd-node`; no value when any link of that chain is missing.
std::optional<std::string> server_node_address(const Json& config);

// Node name -> host name of the compute nodes to contact, in document order.
using HostMap = nlohmann::ordered_map<std::string, std::string>;

// The active compute nodes (status missing or "Active"), the server node left out, each with
// the non-empty `hostname` of its default interface; nodes without one are left out
// silently. Ends the run when config.global or its `kt-serverd-node` is missing. With
// --debug every step is a plain line on standard output.
HostMap get_node_list(ServerLink state, const Json& config);

// config.global's `ssh_agent`, true when absent.
bool get_ssh_agent(ServerLink state, const Json& config);

// KT_ROOT/etc/kestrune/kt-client.conf.
std::filesystem::path client_conf_path();

// The document of a client settings file; an empty object when the file is missing or
// empty. Throws std::runtime_error when it cannot be read or is not YAML.
Json read_client_settings(const std::filesystem::path& conf);

// read_client_settings of kt-client.conf under KT_ROOT.
Json get_client_settings();

}  // namespace kt::upgrade
