/*
 * Upgrades the server packages from a local release store: it stops the server daemons, runs a DNF
 * upgrade on the release's package files, checks that each package reached the selected version,
 * then reloads systemd and starts the daemons again. upgrade_server_packages sets the order; the
 * work goes through ServerUpgradeSteps hooks (store upgrade, installed-version check, sleep,
 * server wait and a DaemonControl), and the systemd classes here provide that control. Daemons
 * stop in server_daemons order and start in reverse, so kt-serverd, listed last, starts first and
 * the driver waits for it before checking the others. A Ctrl-C during the package run ends the run
 * with a report of package versions and stopped daemons.
 */
#include "server/server_upgrade.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>

#include "front/events.hpp"
#include "front/inventory.hpp"
#include "kt/service/systemd.hpp"
#include "kt/host/interrupt.hpp"
#include "kt/host/utilities.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// With three starts per daemon and a pause after each failure, up to 9 seconds of pauses pass
// before giving up.
constexpr int kStartAttempts = 3;
// Ten checks with a 3-second pause between them allow about 27 seconds for a daemon to become
// active.
constexpr int kStatusChecks = 10;
constexpr std::chrono::seconds kPause{3};
// Added to the package set for every store upgrade, even when the caller did not list it.
constexpr const char* kRpmsPackage = "kestrune-rpms";

std::string join_words(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

// Entries of a directory in listing order; none when it cannot be read.
std::vector<fs::directory_entry> listing(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // An unreadable directory gives an empty list; an error while iterating stops with the entries
  // read so far.
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

// The name holds "-{version}" where the version ends: at "." or at the end of the name, so
// 2.24.05-1 is not found in a name of 2.24.05-12.
bool names_version(std::string_view name, std::string_view version) {
  const std::string marked = fmt::format("-{}", version);
  // For example, with version "2.24.05-1", "kestrune-2.24.05-12.el9" has the marker followed by
  // "2" and is rejected, while "kestrune-2.24.05-1.el9" has it followed by "." and matches. The
  // search resumes one past each hit, so later occurrences are still tried.
  for (auto at = name.find(marked); at != std::string_view::npos;
       at = name.find(marked, at + 1)) {
    const auto end = at + marked.size();
    if (end == name.size() || name[end] == '.') return true;
  }
  return false;
}

// The first entry of the store that is not a regular file and whose name holds the version.
std::optional<fs::path> release_directory(const fs::path& store, std::string_view version) {
  for (const auto& entry : listing(store)) {
    std::error_code ec;
    // Regular files are skipped, so an .rpm whose name holds the version is never taken as the
    // release directory.
    if (entry.is_regular_file(ec)) continue;
    if (names_version(entry.path().filename().string(), version)) return entry.path();
  }
  return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text, so a text shorter than the prefix compares unequal without
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void debug_error(const Args& args, const std::string& text) {
  if (args.debug) eprint(text);
}

void stop_daemons(const ServerState& state, DaemonControl& daemons) {
  for (const auto& daemon : server_daemons()) {
    try {
      // A daemon that fails to stop is logged only under --debug, and the upgrade goes on.
      daemons.stop(daemon);
    } catch (const std::exception& e) {
      debug_error(state.args, fmt::format("Could not stop daemon {}: {}", daemon, e.what()));
    }
  }
}

std::string package_list(const Packages& packages) {
  std::vector<std::string> names;
  for (const auto& item : packages.items()) names.push_back(item.key());
  return join_words(names);
}

// Every server package, kestrune-rpms included by now, must be at the selected version.
void post_check(const ServerState& state, std::string_view selected_version,
                const Packages& installed) {
  // state.packages includes kestrune-rpms here, since upgrade_packages_from_store adds it. A
  // package that is missing, has a non-text version, or has another version ends the run.
  for (const auto& item : state.packages->items()) {
    const std::string& name = item.key();
    if (!installed.contains(name)) {
      jquit(state, fmt::format("Failed to upgrade '{}' on server", name), Stage::ServerError);
    }
    const Json& version = installed.at(name);
    if (!version.is_string() || version.get<std::string>() != selected_version) {
      jquit(state, fmt::format("Failed to upgrade '{}' on server to latest version", name),
            Stage::ServerError);
    }
  }
}

bool start_with_retries(const ServerState& state, const std::string& daemon, DaemonUnit& unit,
                        const ServerUpgradeSteps& steps) {
  // The first start that does not throw counts as success; the pause comes only after a failure.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    try {
      unit.start();
      return true;
    } catch (const std::exception& e) {
      debug_error(state.args, fmt::format("Could not start daemon {}: {}", daemon, e.what()));
      steps.sleep(kPause);
    }
  }
  return false;
}

// Up to ten checks, three seconds apart, for the state "active".
void await_active(const ServerState& state, const std::string& daemon, DaemonUnit& unit,
                  const ServerUpgradeSteps& steps) {
  // Counting starts at 1, so the tenth failed check ends the run and no more than nine pauses
  // pass.
  for (int check = 1;; ++check) {
    std::string status;
    try {
      status = unit.status();
    } catch (const std::exception& e) {
      status = e.what();
    }
    if (status == "active") return;
    if (check == kStatusChecks) {
      jquit(state, fmt::format("Problem with starting daemon: {}", daemon), Stage::ServerError);
    }
    steps.sleep(kPause);
  }
}

void start_daemons(const ServerState& state, const ServerUpgradeSteps& steps) {
  bool waited_for_server = false;
  const auto& daemons = server_daemons();
  // Reverse order starts kt-serverd first and kt-clientd last.
  for (auto it = daemons.rbegin(); it != daemons.rend(); ++it) {
    const std::string& daemon = *it;
    std::unique_ptr<DaemonUnit> unit;
    try {
      // A daemon whose unit cannot be made is skipped entirely; it neither triggers the server
      // wait nor gets a status check.
      unit = steps.daemons->unit(daemon);
    } catch (const std::exception&) {
      debug_error(state.args, fmt::format("Could not load daemon, skipping {}", daemon));
      continue;
    }
    if (!start_with_retries(state, daemon, *unit, steps)) {
      // Once the server wait is done, a daemon that will not start is reported and skipped. Before
      // that, the run asks for intervention and still goes on to the wait and the status checks.
      if (waited_for_server) {
        jprint(state, fmt::format("Could not start daemon, skipping {}", daemon),
               Stage::NotifyUser);
        continue;
      }
      jprint(state, fmt::format("Intervention needed to start {}...", daemon), Stage::NotifyUser);
    }
    // The first daemon to get here is normally kt-serverd: nothing goes on until it answers.
    if (!waited_for_server) {
      waited_for_server = true;
      steps.wait_for_server();
    }
    // await_active ends the run if the daemon never reports "active".
    await_active(state, daemon, *unit, steps);
  }
}

// Whether a daemon runs now, as its unit says; a unit that cannot be asked counts as stopped.
bool daemon_active(const std::string& daemon, const ServerUpgradeSteps& steps) {
  try {
    // A new unit is made for each query, so nothing is cached between daemons.
    return steps.daemons->unit(daemon)->status() == "active";
  } catch (const std::exception&) {
    return false;
  }
}

// Ctrl-C reached the package manager too: say what it left, each server package's version
// and which daemons are down, since nothing starts them again.
[[noreturn]] void stop_interrupted(const ServerState& state, const ServerUpgradeSteps& steps) {
  // Installed versions are read after the interrupted run, so they show what the package manager
  // actually left.
  const Packages installed = steps.check_installed_versions();
  std::string text = "Package upgrade interrupted. Server packages now:";
  Json versions = Json::object();
  for (const auto& item : state.packages->items()) {
    const std::string& name = item.key();
    const Json version =
        installed.contains(name) ? installed.at(name) : Json("not installed");
    versions[name] = version;
    text += fmt::format("\n\t{}: {}", name, version.is_string() ? version.get<std::string>()
                                                               : std::string("unknown"));
  }
  std::vector<std::string> stopped;
  for (const auto& daemon : server_daemons()) {
    if (!daemon_active(daemon, steps)) stopped.push_back(daemon);
  }
  text += "\nStopped daemons: " + (stopped.empty() ? std::string("none")
                                                   : fmt::format("{}", fmt::join(stopped, ", ")));
  // The stop event carries "packages" (name -> version) and "stopped" (daemon names) as extra
  // members.
  jquit(state, text, Stage::ServerError, Json{{"packages", versions}, {"stopped", stopped}});
}

class SystemdUnitHandle final : public DaemonUnit {
 public:
  // Only resolves the name: reaching systemd is left to start(), with its retries.
  explicit SystemdUnitHandle(const std::string& daemon) : unit_(daemon) {}
  void start() override { unit_.start(); }
  std::string status() override { return unit_.status(); }

 private:
  KTSystemdUnit unit_;
};

class SystemdDaemonControl final : public DaemonControl {
 public:
  // "replace" is passed through as the systemd job mode.
  void stop(const std::string& daemon) override { manager_.stop(daemon, "replace"); }
  void reload_systemd() override { manager_.reload_systemd(); }
  std::unique_ptr<DaemonUnit> unit(const std::string& daemon) override {
    return std::make_unique<SystemdUnitHandle>(daemon);
  }

 private:
  KTSystemd manager_;
};

}  // namespace

const std::vector<std::string>& server_daemons() {
  static const std::vector<std::string> daemons{
      "kt-clientd",         "kt-packaged",     "kt-statsd", "kt-external-statsd",
      "kt-console-serverd", "kt-ipxe-serverd", "kt-serverd"};
  return daemons;
}

std::vector<fs::path> release_package_files(const Packages& packages, std::string_view version,
                                            const fs::path& release_dir) {
  const auto entries = listing(release_dir);
  std::vector<fs::path> files;
  for (const auto& item : packages.items()) {
    // The version ends at the "." before the release's platform.
    const std::string prefix = fmt::format("{}-{}.", item.key(), version);
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      if (starts_with(name, prefix) && ends_with(name, ".rpm")) {
        files.push_back(entry.path());
        // Only the first match in listing order is taken. A package with no file is left out here,
        // and post_check ends the run for it later.
        break;
      }
    }
  }
  return files;
}

Result<std::monostate> upgrade_packages_from_store(const ServerState& state,
                                                   std::string_view version, const OptText& timeout,
                                                   const NamedFlags& flags, const fs::path& store,
                                                   const CommandRunner& runner) {
  using R = Result<std::monostate>;
  const auto release_dir = release_directory(store, version);
  if (!release_dir) {
    return R::fail(fmt::format("Cannot find version '{}' in {}", version, store.string()));
  }
  Packages& packages = *state.packages;
  // The null version marks a package not yet seen; it is written into the shared package set, so
  // post_check and stop_interrupted include it.
  if (!packages.contains(kRpmsPackage)) packages[kRpmsPackage] = nullptr;

  const auto files = release_package_files(packages, version, *release_dir);
  // With no file at all DNF would upgrade every package of the machine from its repositories.
  if (files.empty()) {
    return R::fail(
        fmt::format("No package files for version '{}' in {}", version, release_dir->string()));
  }
  auto command = dnf_upgrade_command(flags);
  // The package files follow the command and its flags, one argument each.
  for (const auto& file : files) command.push_back(file.string());
  if (state.args.debug) {
    emit_line(stdout, join_words(command));
  }
  // The runner's error text is returned as it is; upgrade_server_packages adds its own heading
  // before ending the run.
  const auto result = runner(command, timeout);
  if (result.failed) return R::fail(result.error);
  return R::ok({});
}

std::unique_ptr<DaemonControl> systemd_daemon_control() {
  return std::make_unique<SystemdDaemonControl>();
}

void upgrade_server_packages(const ServerState& state, std::string_view selected_version,
                             const ServerUpgradeSteps& steps) {
  if (!state.args.json) emit_line(stdout, "Stopping daemons...");
  // Daemons are stopped before the package run so the upgrade does not replace files of running
  // services.
  stop_daemons(state, *steps.daemons);

  jprint(state, "Upgrading packages: " + package_list(*state.packages),
         Stage::ServerUpgradePackages, Json{{"packages", *state.packages}});
  std::optional<Result<std::monostate>> run;
  {
    // The package manager gets the terminal's Ctrl-C itself; this run waits for it to end
    // rather than leave a transaction half done.
    CaughtInterrupt interrupt;
    run = steps.upgrade_from_store(selected_version);
    // The interrupt is checked only after the upgrade returns, so a Ctrl-C at any time during it
    // leads to the interrupted report, even if the run finished.
    if (interrupt.interrupted()) stop_interrupted(state, steps);
  }
  // run is always set here, because stop_interrupted never returns.
  const auto& upgraded = *run;
  if (upgraded.failed) {
    jquit(state, "Could not upgrade server packages:\n" + upgraded.error, Stage::ServerError);
  }
  // The version check comes before any daemon restarts, so a mismatch ends the run with the
  // daemons still stopped.
  post_check(state, selected_version, steps.check_installed_versions());

  if (!state.args.json) emit_line(stdout, "Starting daemons...");
  jprint(state, "Reloading systemd...", Stage::NotifyUser);
  try {
    // A failed reload is logged only under --debug; starting the daemons is still attempted.
    steps.daemons->reload_systemd();
  } catch (const std::exception& e) {
    debug_error(state.args, fmt::format("Could not reload systemd: {}", e.what()));
  }
  start_daemons(state, steps);
}

}  // namespace kt::upgrade
