#pragma once
// The server's own upgrade: stop the suite's daemons, upgrade the suite packages from the
// release store with DNF, check them, reload systemd and start the daemons again.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "front/cli.hpp"
#include "kt/host/result.hpp"
#include "front/state.hpp"
#include "node/package_upgrade.hpp"

namespace kt::upgrade {

// The suite's daemons in stop order; they start in the reverse order, kt-serverd first.
const std::vector<std::string>& server_daemons();

// The files DNF is given: for each server package, in map order, the first entry of
// `release_dir` in listing order whose name begins with "{package}-{version}." and ends in
// ".rpm". Packages without one are left out.
std::vector<std::filesystem::path> release_package_files(const Packages& packages,
                                                         std::string_view version,
                                                         const std::filesystem::path& release_dir);

// Upgrades the server packages (with kestrune-rpms added to the shared map when missing)
// from the release directory of `version` in `store`.
Result<std::monostate> upgrade_packages_from_store(
    const ServerState& state, std::string_view version, const OptText& timeout,
    const NamedFlags& flags = {}, const std::filesystem::path& store = startup().store,
    const CommandRunner& runner = default_runner());

// One daemon's unit as the restart sequence uses it. Failures are thrown.
class DaemonUnit {
 public:
  virtual ~DaemonUnit() = default;
  virtual void start() = 0;
  virtual std::string status() = 0;
};

// The service manager as the restart sequence uses it. Failures are thrown.
class DaemonControl {
 public:
  virtual ~DaemonControl() = default;
  virtual void stop(const std::string& daemon) = 0;
  virtual void reload_systemd() = 0;
  // A handle on the daemon's unit; throws when it cannot be loaded.
  virtual std::unique_ptr<DaemonUnit> unit(const std::string& daemon) = 0;
};

// The host's systemd over D-Bus.
std::unique_ptr<DaemonControl> systemd_daemon_control();

// What the server upgrade works with besides the run state.
struct ServerUpgradeSteps {
  DaemonControl* daemons = nullptr;
  std::function<void()> wait_for_server;
  std::function<Packages()> check_installed_versions;
  // upgrade_packages_from_store with the selected version and --timeout.
  std::function<Result<std::monostate>(std::string_view version)> upgrade_from_store;
  std::function<void(std::chrono::seconds)> sleep;
};

// Stops the daemons, upgrades and checks the packages, starts the daemons again. Returns
// only when all of that is done; ends the run otherwise.
void upgrade_server_packages(const ServerState& state, std::string_view selected_version,
                             const ServerUpgradeSteps& steps);

}  // namespace kt::upgrade
