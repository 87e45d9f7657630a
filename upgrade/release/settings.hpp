#pragma once
// Where the vendor's update service is and how its certificate is trusted, and the fixed
// query parameters every call to it carries.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "release/http_stream.hpp"
#include "kt/host/result.hpp"

namespace kt::upgrade {

inline constexpr const char* kDefaultUpgradeUrl = "https://updates.kestrune.example/kestrune";

struct ServiceSettings {
  std::string upgrade_url = kDefaultUpgradeUrl;    // UPGRADE_URL
  std::optional<std::filesystem::path> ca_bundle;  // none: the system's trust store
};

// KT_ROOT/etc/kestrune/kt-upgrade.conf
std::filesystem::path upgrade_conf_path();

// Reads a variable of the environment; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// `upgrade_url` and `ca_bundle` from the YAML file (a missing file keeps the defaults), then
// KT_UPGRADE_URL and KT_UPGRADE_CA_BUNDLE when set and not empty. Fails when the file
// exists but cannot be read, is not a YAML map, or holds a value that is not a text.
Result<ServiceSettings> load_service_settings(
    const std::filesystem::path& conf = upgrade_conf_path(), const EnvLookup& env = process_env);

// UPGRADE_PARAMS: os, arch, currentver (the full version; left out without a version
// file) and ktversion "kt2".
QueryParams UPGRADE_PARAMS();

}  // namespace kt::upgrade
