#pragma once
// The image steps of a server run: Provisioner images through kt-provision and Cloner images
// through kt-image, in the dry run (filling the report) and in the upgrade phase.
#include <string_view>

#include "front/state.hpp"
#include "kt/host/json.hpp"
#include "kt/host/result.hpp"
#include "server/server_upgrade.hpp"

namespace kt::upgrade {

// Dry run: (false, the report) or (true, the failed list command's output). Upgrade:
// (false, "Finished with upgrading images") or (true, an object: `errors`, the list of
// failure texts, and `images`, the names of the images that failed).
Result<Json, Json> pivot_to_images(const ServerState& state, const Json& config, Json& report,
                                   std::string_view selected_version, bool dry_run = false,
                                   const CommandRunner& runner = default_runner());

// Dry run: (false, kt-image's output) or (true, the failed command's output). Upgrade:
// (false, "Finished with upgrading cloner images") or (true, the failed command's output).
Result<Json, Json> pivot_to_cloner_images(const ServerState& state, const Json& config,
                                          Json& report, std::string_view selected_version,
                                          bool dry_run = false,
                                          const CommandRunner& runner = default_runner());

// The upgrade command's "upgrade-image" lines read into the Cloner part of the report
// (`cloner-images` and `_meta`.`cloner-images`); true when some image has a differing package.
// Per-image errors are shown as they are met.
bool read_cloner_results(const ServerState& state, std::string_view output,
                         std::string_view expected_version, Json& report);

}  // namespace kt::upgrade
