#pragma once
// The installed suite packages (from the RPM database), the node type, the driver's version
// comparison, and `run`, the wrapper for package-manager and suite-tool commands.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front/cli.hpp"
#include "kt/host/result.hpp"
#include "front/state.hpp"

namespace kt::upgrade {

// ---- package listing (pure) ----------------------------------------------------------

// One line of `rpm -qa`: name-version-release.arch, the release cut at its first ".".
struct PackageLine {
  std::string name;
  std::string version;
  std::string release;
};

// Splits a listing line. nullopt for a line without that shape: empty, no architecture
// after the release (the last "." must follow the last "-"), fewer than two "-" before it,
// or an empty name, version or release.
std::optional<PackageLine> split_package_line(std::string_view line);

struct PackageListing {
  Packages packages = Packages::object();  // name -> "{version}-{release}", listing order
  std::vector<std::string> held_back;      // quavell and slurm packages, listing order
  std::vector<std::string> unrecognised;   // kestrune lines without the package shape
};

// The suite packages of an `rpm -qa` listing: lines holding "kestrune" whose package name
// holds it too, without quavell and slurm packages (kept in `held_back`) and without
// releases that do not begin with a whole number.
PackageListing parse_package_listing(std::string_view listing);

// ---- inventory -----------------------------------------------------------------------

// Reads the RPM database. Unless `quiet`, each quavell or slurm package gets a NotifyUser
// notice. A failed query writes its error output as one line to standard error and gives an
// empty inventory.
Packages get_offline_packages(const Args& args, bool quiet = false);
// In text mode first prints "Checking installed packages...", then reads with notices.
Packages check_installed_versions(const Args& args);
// The inventory without notices.
Packages get_installed_kt_packages(const Args& args);
// ("server" or "client", inventory); fails with "No Kestrune packages installed".
Result<std::pair<std::string, Packages>> get_node_type(const Args& args);

template <class State>
Packages get_offline_packages(const State& state, bool quiet = false) {
  return get_offline_packages(state.args, quiet);
}
template <class State>
Packages check_installed_versions(const State& state) {
  return check_installed_versions(state.args);
}
template <class State>
Packages get_installed_kt_packages(const State& state) {
  return get_installed_kt_packages(state.args);
}
template <class State>
Result<std::pair<std::string, Packages>> get_node_type(const State& state) {
  return get_node_type(state.args);
}

// ---- versions ------------------------------------------------------------------------

// `other` compared with `installed` (MAJOR.YEAR.MONTH-BUILD, field by field as numbers):
// -1 when other is older, 0 when equal, 1 when newer. With no installed version every
// well-formed version counts as newer. nullopt when a text has not the four-field form.
std::optional<int> try_version_compare(std::string_view other,
                                       const std::optional<std::string>& installed);
// Whether `text` has the four-field form with every number small enough to compare.
bool is_comparable_version(std::string_view text);
// As above; throws std::invalid_argument for a malformed text.
int version_compare(std::string_view other_version, const std::optional<std::string>& installed);
// Against the installed version KT_VERSION.
int version_compare(std::string_view other_version);

// "{installed}.{os}.{arch}", or nullopt without an installed version.
std::optional<std::string> full_version(std::string_view upgrade_os, std::string_view upgrade_arch,
                                        const std::optional<std::string>& installed);
// With the installed version KT_VERSION.
std::optional<std::string> full_version(std::string_view upgrade_os, std::string_view upgrade_arch);

// ---- commands ------------------------------------------------------------------------

// This program's environment with LD_LIBRARY_PATH set to the empty text, so that suite
// libraries never leak into system tools.
std::vector<std::string> command_environment();

// The time limit of `run`: whole seconds from the text, no limit when it is missing or not a
// whole number; a negative number is an already expired limit (0).
std::optional<double> run_time_limit(const OptText& timeout);

// Runs the words with no shell in command_environment(). (false, stdout) on success; on
// failure (true, stderr when not empty, else stdout, else "").
Result<std::string> run(const std::vector<std::string>& command, const OptText& timeout = {});

}  // namespace kt::upgrade
