#pragma once
// The middle of a server run: settle on one release, have it in the store and unpacked, and
// start the upgrade report with it; or list the versions; or end a download-only run.
#include <filesystem>
#include <optional>
#include <string>

#include "kt/host/json.hpp"
#include "front/state.hpp"
#include "release/update_service.hpp"

namespace kt::upgrade {

// What release selection works with; the defaults are this machine's start-up values.
struct ReleaseContext {
  std::filesystem::path store = startup().store;                 // STORE
  std::optional<std::string> kt_version = startup().kt_version;  // KT_VERSION
  // The update service; none: from the settings file and environment, read only when the
  // run needs the service. Its downloads always go to `store`.
  std::optional<UpdateService> service;
};

// The upgrade report, {"_meta": {...}}, with the chosen release. Exits with status 0 after
// a listing (--list-versions) or a download-only run, and stops through jquit on failure.
Json select_release(const ServerState& state, const ReleaseContext& context = {});

}  // namespace kt::upgrade
