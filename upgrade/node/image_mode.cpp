/*
 * Runs the in-image upgrade for both image kinds through one routine, upgrade_in_image, which the
 * two entry points call with a different ImageKind. The routine first compares the installed suite
 * version with --expected-version and returns early on a match. Under --dry-run it only reports.
 * Otherwise it may rewrite the repository file and clean the DNF cache, then upgrades the
 * inventory's packages by name with a fallback to the server's repository, and rereads the
 * inventory to confirm each package reached the expected version. Every event carries the image
 * name through with_image, and failures go through jquit.
 */
#include "node/image_mode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <string>
#include <vector>

#include "front/events.hpp"
#include "front/inventory.hpp"
#include "kt/host/utilities.hpp"
#include "node/package_upgrade.hpp"
#include "node/repo_file.hpp"

namespace kt::upgrade {

namespace {

// What tells the two image kinds apart; everything else they do alike.
struct ImageKind {
  // A fmt format string with one placeholder, filled with the image name at run time, so it is
  // passed through fmt::runtime.
  const char* nothing_to_do;  // with the image name
  bool announce_repo;         // the repository rewrite is an "image-get-repo" event
};
// Provisioner images announce the repository rewrite as an event; Cloner images show it only under
// --debug.
constexpr ImageKind kProvisioner{"Nothing to do for image '{}', already upgraded", true};
constexpr ImageKind kCloner{"Nothing to do for cloner image '{}', already upgraded", false};

void debug_line(const ImageState& state, std::string_view text) {
  if (state.args.debug) emit_line(stdout, text);
}

// Sets "image" first, then copies each member of `members` over it, so a member named "image"
// would replace the image name.
Json with_image(const ImageState& state, Json members = Json::object()) {
  Json extra{{"image", state.image_name}};
  for (auto& item : members.items()) extra[item.key()] = std::move(item.value());
  return extra;
}

std::vector<std::string> package_names(const Packages& packages) {
  std::vector<std::string> names;
  for (const auto& item : packages.items()) names.push_back(item.key());
  return names;
}

// Each package of `wanted` that `installed` does not hold at `expected`, with what it holds.
std::vector<std::string> packages_behind(const Packages& wanted, const Packages& installed,
                                         const std::string& expected) {
  // Only the keys of `wanted` are used, not its versions. Example: wanted {"a", "b"}, installed
  // {"a": "2.1"}, expected "2.2" gives "'a' is at version 2.1" and "'b' is not installed"; a
  // non-string version is shown in its JSON form, such as null.
  std::vector<std::string> behind;
  for (const auto& item : wanted.items()) {
    const auto found = installed.find(item.key());
    if (found == installed.end()) {
      behind.push_back(fmt::format("'{}' is not installed", item.key()));
    } else if (!found->is_string() || found->get<std::string>() != expected) {
      behind.push_back(fmt::format("'{}' is at version {}", item.key(),
                                   found->is_string() ? found->get<std::string>() : found->dump()));
    }
  }
  return behind;
}

// The repository file for this machine and the cache clean; stops on failure.
void point_at_server_repository(const ImageState& state, const ImageKind& kind,
                                const std::string& server_url) {
  if (kind.announce_repo) {
    jprint(state, "Rewriting DNF repo...", Stage::ImageGetRepo, with_image(state));
  } else {
    debug_line(state, "Rewriting DNF repo...");
  }
  // No path is passed, so the file goes to write_inject_repo's default location; its section id is
  // inject_repo_id(startup().os), the same id the upgrade's fallback enables.
  const auto written = write_inject_repo(startup().os, startup().arch, server_url);
  if (written.failed) {
    jquit(state, "Could not write DNF repo: " + written.error, Stage::ImageError, with_image(state));
  }
  debug_line(state, "Clearing DNF cache...");
  // Cleaning the cache makes the next DNF run read the repository just written rather than stale
  // metadata.
  if (run({"dnf", "clean", "all"}).failed) {
    jquit(state, "Could not expire DNF cache", Stage::ImageError, with_image(state));
  }
}

void upgrade_in_image(const ImageState& state, const ImageKind& kind) {
  const Args& args = state.args;
  // Used only in the dry-run line; an absent --expected-version shows as "None".
  const std::string expected = args.expected_version.value_or("None");
  const auto& installed = startup().kt_version;
  // Two optionals are compared, so when neither an installed version nor --expected-version
  // exists, this also counts as already upgraded.
  if (installed == args.expected_version) {
    jprint(state, fmt::format(fmt::runtime(kind.nothing_to_do), state.image_name),
           Stage::ImageCheckVersion, with_image(state, {{"version", installed ? Json(*installed) : Json(nullptr)}}));
    return;
  }
  // A dry run changes nothing: in text mode a blank line comes before the report event, which
  // carries the whole inventory, and the planned step comes after it.
  if (args.dry_run) {
    if (!args.json) emit_line(stdout, "");
    jprint(state, "Dry Run Report", Stage::ImageDryRunReport,
           with_image(state, {{"report", *state.packages}}));
    if (!args.json) {
      emit_line(stdout, fmt::format("* Upgrade packages on {} to {}", state.image_name, expected));
    }
    return;
  }
  if (args.inject_repo) point_at_server_repository(state, kind, *args.inject_repo);

  const auto names = package_names(*state.packages);
  jprint(state, fmt::format("Upgrading packages: {}", fmt::join(names, " ")),
         Stage::ImageUpgradePackages, with_image(state, {{"packages", *state.packages}}));
  // If the first attempt fails, the retry enables only the repository named by inject_repo_id for
  // this OS.
  const auto upgraded = upgrade_with_fallback(args, names, {.repo_id = inject_repo_id(startup().os)});
  if (upgraded.failed) {
    jquit(state, "Could not upgrade image packages:\n" + upgraded.error, Stage::ImageUpgradePackages,
          with_image(state));
  }
  // DNF also ends well when it could not reach the server's repository or skipped a
  // package: only the inventory read anew says whether the image is at the release.
  if (args.expected_version) {
    // This check runs only when --expected-version is given, since otherwise there is no version
    // to compare against.
    const auto behind = packages_behind(*state.packages, check_installed_versions(state),
                                        *args.expected_version);
    if (!behind.empty()) {
      jquit(state,
            fmt::format("Could not upgrade image packages:\n{}", fmt::join(behind, "\n")),
            Stage::ImageUpgradePackages, with_image(state));
    }
  }
  jprint(state, "Upgrade complete!", Stage::ImageUpgradeComplete, with_image(state));
}

}  // namespace

// The two entry points differ only in the ImageKind they pass.
void upgrade_image(const ImageState& state) { upgrade_in_image(state, kProvisioner); }

void upgrade_cloner_image(const ImageState& state) { upgrade_in_image(state, kCloner); }

}  // namespace kt::upgrade
