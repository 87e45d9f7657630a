#include "node/node_mode.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "front/events.hpp"
#include "front/inventory.hpp"
#include "kt/host/env.hpp"
#include "kt/host/fd.hpp"
#include "kt/host/host.hpp"
#include "kt/service/systemd.hpp"
#include "kt/host/utilities.hpp"
#include "kt/host/version.hpp"
#include "node/clientd_record.hpp"
#include "node/package_upgrade.hpp"
#include "node/repo_file.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClientDaemon = "kt-clientd";

// Another DNF's lock is waited for, but not without end: DNF's own wait for it has no limit,
// so DNF is told to give up at once, and is started again until this much time has passed.
constexpr std::chrono::seconds kDnfLockWait{60};
constexpr std::chrono::seconds kDnfLockRetry{2};

std::string node_name(const ClientState& state) { return state.args.node.value_or(""); }

// Every event of this mode names the node it comes from.
Json node_member(const ClientState& state) {
  return Json{{"node", state.args.node ? Json(*state.args.node) : Json(nullptr)}};
}

[[noreturn]] void client_quit(const ClientState& state, std::string_view message) {
  jquit(state, message, Stage::ClientError, node_member(state));
}

void text_line(const ClientState& state, std::string_view line) {
  if (!state.args.json) emit_line(stdout, line);
}

void debug_line(const ClientState& state, std::string_view line) {
  if (state.args.debug) emit_line(stdout, line);
}

std::vector<std::string> package_names(const Packages& packages) {
  std::vector<std::string> names;
  for (const auto& item : packages.items()) names.push_back(item.key());
  return names;
}

bool version_differs(const Json& version, std::string_view expected) {
  return !version.is_string() || version.get<std::string>() != expected;
}

void stop_client_daemon(const ClientState& state) {
  text_line(state, "Stopping kt-clientd...");
  try {
    KTSystemdUnit(kClientDaemon).stop();
  } catch (const std::exception& e) {
    if (state.args.debug) eprint(fmt::format("Could not stop {}: {}", kClientDaemon, e.what()));
  }
}

// The start request's own failure is reported as the status the unit is left in.
std::string start_client_daemon(const ClientState& state) {
  text_line(state, "Starting kt-clientd...");
  std::string status;
  try {
    KTSystemdUnit unit(kClientDaemon);
    try {
      if (const auto job = unit.start()) wait_for_job(*job);
    } catch (const std::exception& e) {
      if (state.args.debug) eprint(fmt::format("Could not start {}: {}", kClientDaemon, e.what()));
    }
    status = unit.status();
  } catch (const std::exception& e) {
    status = e.what();
  }
  return status;
}

// DNF's setting that makes it give up at once where another process holds its lock.
constexpr std::pair<const char*, const char*> kExitOnLock{"setopt", "exit_on_lock=True"};

// A DNF command given kExitOnLock, started again while another process holds the lock, for at
// most kDnfLockWait.
Result<std::string> run_dnf(const std::vector<std::string>& command, const OptText& timeout) {
  const auto give_up = std::chrono::steady_clock::now() + kDnfLockWait;
  for (;;) {
    auto result = run(command, timeout);
    // DNF's own words for a lock held by a live process.
    const bool locked = result.failed && result.error.find("already locked by") != std::string::npos;
    if (!locked || std::chrono::steady_clock::now() + kDnfLockRetry > give_up) return result;
    std::this_thread::sleep_for(kDnfLockRetry);
  }
}

// Whether every package of the start-up inventory is still at the version it had then: DNF
// failed and rolled back, or changed nothing.
bool packages_unchanged(const ClientState& state, const Packages& installed) {
  for (const auto& item : state.packages->items()) {
    if (!installed.contains(item.key()) || installed.at(item.key()) != item.value()) return false;
  }
  return true;
}

// kt-clientd started and found active; the note of its stop goes then. Otherwise the status
// it was left in.
std::optional<std::string> bring_back_client_daemon(const ClientState& state) {
  const auto status = start_client_daemon(state);
  if (status != "active") return status;
  remove_clientd_record();
  return std::nullopt;
}

// A failure after the stop. Where the packages are still what they were, the node is as it was
// before the run, and so is its daemon: it is started again. Packages half-way keep it stopped
// (a daemon on mixed versions), and the note of the stop stays for a later run.
[[noreturn]] void quit_after_stop(const ClientState& state, const std::string& message) {
  if (packages_unchanged(state, get_installed_kt_packages(state))) {
    if (const auto status = bring_back_client_daemon(state)) {
      // Said before the stop message, which stays the run's own.
      const auto problem = fmt::format("Problem with kt-clientd: {}", *status);
      if (state.args.json) {
        Json extra = node_member(state);
        emit_event(build_event(Stage::ClientError, extra, "stderr", problem), false);
      } else {
        eprint(problem);
      }
    }
  }
  client_quit(state, message);
}

void upgrade_or_quit(const ClientState& state, const std::vector<std::string>& names) {
  const auto upgraded = upgrade_with_fallback(
      state.args, names,
      {.flags = {kExitOnLock}, .runner = run_dnf, .repo_id = inject_repo_id(get_distro())});
  if (upgraded.failed) quit_after_stop(state, "Could not upgrade client packages:\n" + upgraded.error);
}

// DNF's lock of the package database: its holder's PID in this file, written under flock.
constexpr const char* kDnfLockFile = "/var/lib/dnf/rpmdb_lock.pid";

// The PID of a live process other than this one that holds DNF's lock, if any.
std::optional<long> dnf_lock_holder() {
  UniqueFd fd(::open(kDnfLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char text[32] = {};
  const auto n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (pid <= 0 || pid == ::getpid()) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return std::nullopt;
  return pid;
}

// Another process's DNF lock is waited for while nothing has been changed: a lock held past
// the bound fails the node with kt-clientd as it was.
void wait_for_dnf_lock(const ClientState& state) {
  const auto give_up = std::chrono::steady_clock::now() + kDnfLockWait;
  for (;;) {
    const auto holder = dnf_lock_holder();
    if (!holder) return;
    if (std::chrono::steady_clock::now() + kDnfLockRetry > give_up) {
      client_quit(state, fmt::format("Could not upgrade client packages:\nDNF's lock is held by process {}",
                                     *holder));
    }
    std::this_thread::sleep_for(kDnfLockRetry);
  }
}

// The first package that did not reach the selected version, as its failure message.
std::optional<std::string> post_check(const ClientState& state, std::string_view selected_version,
                                      const Packages& installed) {
  const auto node = node_name(state);
  for (const auto& item : state.packages->items()) {
    if (!installed.contains(item.key())) {
      return fmt::format("Failed to upgrade '{}' on {}", item.key(), node);
    }
    if (version_differs(installed.at(item.key()), selected_version)) {
      return fmt::format("Failed to upgrade '{}' on {} to selected version", item.key(), node);
    }
  }
  return std::nullopt;
}

bool packages_differ(const ClientState& state, std::string_view expected) {
  for (const auto& item : state.packages->items()) {
    if (version_differs(item.value(), expected)) return true;
  }
  return false;
}

// packages_differ, with each package's check shown under --debug.
bool any_package_differs(const ClientState& state, std::string_view expected) {
  debug_line(state, "Checking installed package versions...");
  for (const auto& item : state.packages->items()) {
    const auto version = item.value().is_string() ? item.value().get<std::string>() : std::string();
    debug_line(state, fmt::format("Checking if {} {} is {}...", item.key(), version, expected));
  }
  return packages_differ(state, expected);
}

// The server's session can go away while DNF runs (the administrator's interrupt, a lost
// link, a crash of the server's run). The steps after DNF (the check, kt-clientd) must still
// run: a line for a session that has gone is then lost instead of ending the process.
void outlive_the_session() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

std::pair<bool, std::string> check_client_version(const ClientState& state, bool verify) {
  text_line(state, "Checking client version...");
  const fs::path version_path = KT_LIBEXEC() / "version";
  std::optional<std::string> version;
  try {
    version = get_version();
  } catch (const std::exception&) {
    version.reset();
  }
  if (!version) client_quit(state, fmt::format("{} does not exist", version_path.string()));
  const bool match = state.args.expected_version && *version == *state.args.expected_version;
  // The server chose the node for a package behind, or for a kt-clientd this tool stopped: the
  // version file alone does not end the run then.
  if (match && !verify && !packages_differ(state, *state.args.expected_version) &&
      !clientd_record_exists()) {
    text_line(state, "Nothing to do, already upgraded");
    std::exit(0);
  }
  return {match, *version};
}

void upgrade_client_packages(const ClientState& state, std::string_view selected_version) {
  // What can fail without changing the node comes before the stop.
  wait_for_dnf_lock(state);
  if (const auto noted = write_clientd_record(selected_version); noted.failed)
    client_quit(state, noted.error);
  stop_client_daemon(state);
  const auto names = package_names(*state.packages);
  text_line(state, fmt::format("Upgrading packages: {}", fmt::join(names, " ")));
  upgrade_or_quit(state, names);
  if (const auto failure = post_check(state, selected_version, check_installed_versions(state)))
    quit_after_stop(state, *failure);
  if (const auto status = bring_back_client_daemon(state))
    client_quit(state, fmt::format("Problem with kt-clientd: {}", *status));
}

void upgrade_client(const ClientState& state) {
  outlive_the_session();
  check_client_version(state);
  const std::string expected = state.args.expected_version.value_or("");
  if (state.args.inject_repo) {
    debug_line(state, "Rewriting DNF repo...");
    const auto written = write_inject_repo(get_distro(), get_arch(), *state.args.inject_repo);
    if (written.failed) client_quit(state, written.error);
  }
  debug_line(state, "Clearing DNF cache...");
  const auto clean = run_dnf({"dnf", fmt::format("--{}={}", kExitOnLock.first, kExitOnLock.second), "clean", "all"},
                             std::nullopt);
  if (clean.failed) {
    if (state.args.debug) eprint(clean.error);
    client_quit(state, "Could not expire DNF cache");
  }
  if (any_package_differs(state, expected)) {
    debug_line(state, "Upgrading client packages...");
    upgrade_client_packages(state, expected);
    debug_line(state, "Upgraded client packages");
  } else {
    debug_line(state, "No packages to upgrade");
    // The packages got there, but a run of this tool that stopped kt-clientd ended before
    // the daemon was back.
    if (clientd_record_exists()) {
      if (const auto status = bring_back_client_daemon(state))
        client_quit(state, fmt::format("Problem with kt-clientd: {}", *status));
    }
  }
  debug_line(state, "Checking if client packages are now the selected version...");
  const auto [match, version] = check_client_version(state, true);
  if (!match) client_quit(state, fmt::format("Node is still reporting as version {}", version));
  Json extra = node_member(state);
  extra["version"] = version;
  jprint(state, "Upgrade complete!", Stage::ClientUpgradeComplete, extra);
}

}  // namespace kt::upgrade
