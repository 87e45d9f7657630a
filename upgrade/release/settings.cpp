/*
 * Builds the update service settings in layers: the ServiceSettings defaults, then the YAML conf
 * file, then two environment variables, each layer replacing only the values it sets. Any
 * exception thrown while reading or checking the file becomes one failure that names the file, and
 * the environment is read only after the file has succeeded. The fixed query parameters come from
 * the startup values.
 */
#include "release/settings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <system_error>

#include "front/inventory.hpp"
#include "kt/host/env.hpp"
#include "kt/host/utilities.hpp"
#include "front/state.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// A member of the settings map as text; throws when present but not a text.
std::optional<std::string> text_member(const Json& map, const char* name) {
  // An absent member and a YAML null both count as unset, so the caller keeps its current value.
  if (!map.contains(name) || map[name].is_null()) return std::nullopt;
  if (!map[name].is_string()) throw std::runtime_error(fmt::format("{} must be a text", name));
  return map[name].get<std::string>();
}

void read_conf_file(const fs::path& conf, ServiceSettings& settings) {
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked (ec set), keeps the defaults instead
  // of failing.
  if (!fs::exists(conf, ec)) return;
  const std::optional<Json> data = read_yaml(conf);
  if (!data) return;
  if (!data->is_object()) throw std::runtime_error("not a map of settings");
  if (auto url = text_member(*data, "upgrade_url")) settings.upgrade_url = *url;
  if (auto bundle = text_member(*data, "ca_bundle")) settings.ca_bundle = fs::path(*bundle);
}

}  // namespace

fs::path upgrade_conf_path() { return KT_ROOT() / "etc/kestrune/kt-upgrade.conf"; }

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

Result<ServiceSettings> load_service_settings(const fs::path& conf, const EnvLookup& env) {
  ServiceSettings settings;
  try {
    read_conf_file(conf, settings);
  } catch (const std::exception& error) {
    return Result<ServiceSettings>::fail(fmt::format(
        "Cannot read update service settings from {}: {}", conf.string(), error.what()));
  }
  // An empty variable counts as unset, so KT_UPGRADE_URL set to nothing does not blank the URL.
  if (auto url = env("KT_UPGRADE_URL"); url && !url->empty()) settings.upgrade_url = *url;
  if (auto bundle = env("KT_UPGRADE_CA_BUNDLE"); bundle && !bundle->empty()) {
    settings.ca_bundle = fs::path(*bundle);
  }
  return Result<ServiceSettings>::ok(std::move(settings));
}

QueryParams UPGRADE_PARAMS() {
  const StartupValues& values = startup();
  return {
      {"os", values.os},
      {"arch", values.arch},
      {"currentver", full_version(values.os, values.arch)},
      {"ktversion", "kt2"},
  };
}

}  // namespace kt::upgrade
