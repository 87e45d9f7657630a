/*
 * Reads the installed suite packages from `rpm -qa`, tells the node type from them, compares
 * release versions and runs external commands in a trimmed environment. parse_package_listing
 * trims each line and uses split_package_line to take name, version and release apart.
 * get_offline_packages runs the query, then routes held-back names to NotifyUser notices and
 * unrecognised lines to debug output. Version texts become four numbers compared field by field;
 * the overloads without an installed version take it from startup(). Both run and the package
 * query use command_environment.
 */
#include "front/inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <compare>
#include <stdexcept>

#include "front/events.hpp"
#include "kt/host/utilities.hpp"

// The POSIX process environment; command_environment walks it.
extern char** environ;

namespace kt::upgrade {

namespace {

constexpr std::string_view kSuiteWord = "kestrune";
// Seconds allowed for the package query.
constexpr double kQueryTimeLimit = 15.0;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Returns a view into the input, not a copy; an all-space text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string_view trim_end(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t\n\r\f\v");
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// A text made of decimal digits only, as a number; nullopt otherwise (or on overflow).
std::optional<long long> whole_number(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ReleaseVersion {
  long long major = 0, year = 0, month = 0, build = 0;
  // The defaulted comparison goes member by member in declaration order, so 2.30.4-7 is older than
  // 2.30.11-1 because month 4 < 11.
  auto operator<=>(const ReleaseVersion&) const = default;  // NOLINT(modernize-use-nullptr)
};

// MAJOR.YEAR.MONTH-BUILD: cut at the first two "." and then the first "-".
std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  // Example "4.23.9-12": dots at 1 and 4, rest "9-12", dash at 1 -> {4, 23, 9, 12}. Whatever
  // follows the first dash of the rest, further dots included, is one field handed to maybe_int.
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(second + 1);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto field = [](std::string_view part) { return maybe_int(Json(std::string(part))); };
  const auto major = field(text.substr(0, first));
  const auto year = field(text.substr(first + 1, second - first - 1));
  const auto month = field(rest.substr(0, dash));
  const auto build = field(rest.substr(dash + 1));
  if (!major || !year || !month || !build) return std::nullopt;
  return ReleaseVersion{*major, *year, *month, *build};
}

}  // namespace

// ---- package listing -----------------------------------------------------------------

std::optional<PackageLine> split_package_line(std::string_view raw) {
  // Example "kestrune-server-4.23.9-12.el9.x86_64": the last "." precedes the architecture and
  // follows the last "-", nvr is everything before it, the next "-" back splits version from name:
  // name "kestrune-server", version "4.23.9", release "12".
  const std::string_view line = trim(raw);
  const std::size_t arch_dot = line.rfind('.');
  const std::size_t last_dash = line.rfind('-');
  if (arch_dot == std::string_view::npos || last_dash == std::string_view::npos ||
      arch_dot < last_dash || arch_dot + 1 == line.size()) {
    return std::nullopt;
  }
  const std::string_view nvr = line.substr(0, arch_dot);
  // The last dash found in `line` indexes `nvr` too, because nvr is a prefix of line ending at
  // arch_dot, which lies past that dash.
  const std::size_t release_dash = last_dash;
  // Guards the `release_dash - 1` below from wrapping around.
  if (release_dash == 0) return std::nullopt;
  const std::size_t version_dash = nvr.rfind('-', release_dash - 1);
  if (version_dash == std::string_view::npos) return std::nullopt;
  const std::string_view name = nvr.substr(0, version_dash);
  const std::string_view version = nvr.substr(version_dash + 1, release_dash - version_dash - 1);
  const std::string_view release = nvr.substr(release_dash + 1);
  if (name.empty() || version.empty() || release.empty()) return std::nullopt;
  return PackageLine{std::string(name), std::string(version),
                     std::string(release.substr(0, release.find('.')))};
}

PackageListing parse_package_listing(std::string_view listing) {
  PackageListing result;
  const std::string_view text = trim(listing);
  // find gives npos on the last line; min turns it into the text size, and `end + 1` then ends the
  // loop.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    // A cheap filter: only lines holding the suite word anywhere go further.
    if (!contains(line, kSuiteWord)) continue;
    auto entry = split_package_line(line);
    if (!entry) {
      result.unrecognised.emplace_back(line);
      continue;
    }
    // Checked before the release test, so held-back packages are reported whatever their release.
    if (contains(entry->name, "quavell") || contains(entry->name, "slurm")) {
      result.held_back.push_back(std::move(entry->name));
      continue;
    }
    // The release, already cut at its first ".", must be digits only: "12" is kept, "0rc1" is
    // dropped silently and does not count as unrecognised.
    if (!whole_number(entry->release)) continue;
    // A suite tag in another package's release does not make it a suite package.
    if (!contains(entry->name, kSuiteWord)) continue;
    // A name listed twice keeps its first position and its last version, since operator[] assigns
    // in place.
    result.packages[entry->name] = entry->version + "-" + entry->release;
  }
  return result;
}

// ---- inventory -----------------------------------------------------------------------

Packages get_offline_packages(const Args& args, bool quiet) {
  ExecOptions options;
  options.timeout = kQueryTimeLimit;
  options.debug = args.debug;
  options.env = command_environment();
  // The words run without a shell, with the 15-second limit and the trimmed library path.
  const ExecResult query = execute(std::vector<std::string>{"rpm", "-qa"}, options);
  const std::string listing = query.out.value_or("");
  // A listing without the suite word counts as failure, whatever the exit status: the error output
  // goes to standard error and the inventory is empty.
  if (!contains(listing, kSuiteWord)) {
    eprint_line(trim_end(query.err.value_or("")));
    return Packages::object();
  }
  PackageListing parsed = parse_package_listing(listing);
  if (!quiet) {
    for (const auto& name : parsed.held_back) {
      jprint(args, fmt::format("Will not upgrade package {}", name), Stage::NotifyUser);
    }
  }
  if (args.debug) {
    for (const auto& line : parsed.unrecognised) eprint("Skipped unrecognised package line:", line);
  }
  return std::move(parsed.packages);
}

Packages check_installed_versions(const Args& args) {
  // Nothing is printed here in JSON mode.
  if (!args.json) emit_line(stdout, "Checking installed packages...");
  return get_offline_packages(args, false);
}

Packages get_installed_kt_packages(const Args& args) { return get_offline_packages(args, true); }

Result<std::pair<std::string, Packages>> get_node_type(const Args& args) {
  Packages packages = get_offline_packages(args, true);
  if (packages.empty()) {
    return Result<std::pair<std::string, Packages>>::fail("No Kestrune packages installed");
  }
  // The type hinges on that one package name; any other nonempty inventory is "client".
  std::string type = packages.contains("kestrune-server") ? "server" : "client";
  return Result<std::pair<std::string, Packages>>::ok({std::move(type), std::move(packages)});
}

// ---- versions ------------------------------------------------------------------------

std::optional<int> try_version_compare(std::string_view other,
                                       const std::optional<std::string>& installed) {
  const auto theirs = parse_release_version(other);
  if (!theirs) return std::nullopt;
  // Checked after `other` is parsed, so a malformed `other` gives nullopt even without an
  // installed version.
  if (!installed) return 1;
  const auto ours = parse_release_version(*installed);
  if (!ours) return std::nullopt;
  const auto order = *theirs <=> *ours;
  return std::is_lt(order) ? -1 : (std::is_gt(order) ? 1 : 0);
}

bool is_comparable_version(std::string_view text) { return parse_release_version(text).has_value(); }

int version_compare(std::string_view other_version, const std::optional<std::string>& installed) {
  if (const auto result = try_version_compare(other_version, installed)) return *result;
  // Reached only when a text is malformed; a missing installed version shows as ''.
  throw std::invalid_argument(fmt::format("Cannot compare version '{}' with installed version '{}'",
                                          other_version, installed.value_or("")));
}

int version_compare(std::string_view other_version) {
  return version_compare(other_version, startup().kt_version);
}

std::optional<std::string> full_version(std::string_view upgrade_os, std::string_view upgrade_arch,
                                        const std::optional<std::string>& installed) {
  if (!installed) return std::nullopt;
  // Example: "4.23.9-12", "el9", "x86_64" -> "4.23.9-12.el9.x86_64".
  return fmt::format("{}.{}.{}", *installed, upgrade_os, upgrade_arch);
}

std::optional<std::string> full_version(std::string_view upgrade_os,
                                        std::string_view upgrade_arch) {
  return full_version(upgrade_os, upgrade_arch, startup().kt_version);
}

// ---- commands ------------------------------------------------------------------------

std::vector<std::string> command_environment() {
  constexpr std::string_view kLibraryPath = "LD_LIBRARY_PATH=";
  std::vector<std::string> env;
  // Also copes with a null environ.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // Every existing LD_LIBRARY_PATH entry is dropped, then exactly one with an empty value is
    // appended.
    if (!variable.starts_with(kLibraryPath)) env.emplace_back(variable);
  }
  env.emplace_back(kLibraryPath);
  return env;
}

std::optional<double> run_time_limit(const OptText& timeout) {
  if (!timeout) return std::nullopt;
  const auto seconds = maybe_int(Json(*timeout));
  if (!seconds) return std::nullopt;
  // A negative count is clamped, so "-5" gives 0.0; a text maybe_int turns into no number gives no
  // limit.
  return static_cast<double>(std::max(*seconds, 0LL));
}

Result<std::string> run(const std::vector<std::string>& command, const OptText& timeout) {
  ExecOptions options;
  options.timeout = run_time_limit(timeout);
  options.env = command_environment();
  ExecResult result = execute(command, options);
  if (!result.error) return Result<std::string>::ok(result.out.value_or(""));
  // A failure's text is the error output when it is not empty, else the standard output.
  if (result.err && !result.err->empty()) return Result<std::string>::fail(std::move(*result.err));
  return Result<std::string>::fail(result.out.value_or(""));
}

}  // namespace kt::upgrade
