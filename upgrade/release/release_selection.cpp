/*
 * Settles which release tarball this server run uses, makes sure it is in the store and unpacked,
 * and starts the upgrade report with it. ReleaseSelection::run picks the path from the arguments.
 * A plain run downloads the latest release. Options that name a version or a listing query the
 * service's version list and download the chosen release. When nothing was downloaded, the first
 * release of the store is used. With --skip-download, or when the service offers nothing newer,
 * the final pick comes from the store: the given version, --yes, or a prompt. Failures stop
 * through jquit, and select_release turns a terminal interrupt into one.
 */
#include "release/release_selection.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <system_error>
#include <vector>

#include "front/events.hpp"
#include "front/inventory.hpp"
#include "kt/host/prompts.hpp"
#include "kt/host/tasks.hpp"
#include "kt/host/utilities.hpp"
#include "kt/host/version.hpp"
#include "release/release_store.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// Gives null for an absent text, so the report carries the key in both cases.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json text_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

// Gives null when the size cannot be read, for example a missing file, instead of failing the run.
Json file_size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? Json(nullptr) : Json(size);
}

// Keys come in the container's own order; choose_from_store offers them, and takes the first one
// with --yes.
std::vector<std::string> keys_of(const StoreReleases& releases) {
  std::vector<std::string> keys;
  for (const auto& [version, path] : releases) keys.push_back(version);
  return keys;
}

std::vector<std::string> keys_of(const Targets& targets) {
  std::vector<std::string> keys;
  for (const auto& [version, url] : targets.items()) keys.push_back(version);
  return keys;
}

void print_line(const std::string& text) { emit_line(stdout, text); }

// Ends the process with status 0, the exit used for listings and download-only runs. No report
// reaches the caller.
[[noreturn]] void exit_ok() {
  std::fflush(stdout);
  std::exit(0);
}

// get_version reads the version file anew; an unreadable file counts as none.
std::optional<std::string> installed_version_now() {
  try {
    // Only a std::exception counts as "no version"; any other throw passes through.
    return get_version();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Holds references to the state and the context, so both must outlive it. It also caches the
// update service once that is built.
class ReleaseSelection {
 public:
  ReleaseSelection(const ServerState& state, const ReleaseContext& context)
      : state_(state), args_(state.args), context_(context) {
    // Any of these options means the user named what to fetch or list. That takes the
    // version-query path instead of the plain latest download.
    specific_ = args_.download_only || args_.list_versions || args_.select_version ||
                args_.selected_version.has_value();
    // When --upgrade-only is given with any value, downloading, unpacking and the store choice are
    // all skipped, so run returns an empty _meta.
    upgrade_only_ = args_.upgrade_only.has_value();
  }

  Json run() {
    Json report = {{"_meta", Json::object()}};
    Json& meta = report["_meta"];
    std::optional<Downloaded> downloaded;
    if (!upgrade_only_ && !args_.skip_download && !specific_) {
      downloaded = stop_on_failure(download_latest(state_, service()));
    }
    if (!upgrade_only_ && specific_) downloaded = query_and_download(meta);
    // A download from either path fixes the tarball. Otherwise the first store release is used,
    // and an empty store stops the run there.
    if (downloaded) {
      record_download(meta, *downloaded);
    } else if (!upgrade_only_) {
      use_newest_store_release(meta);
    }
    // meta["tarball"] is set by here: record_download or use_newest_store_release set it, and the
    // latter stops the run when it cannot.
    if (!upgrade_only_) unpack(meta["tarball"].get<std::string>());
    // A download-only run ends after unpacking, before any store choice.
    if (args_.download_only) exit_ok();
    // With --skip-download, or when the service had nothing newer, the store choice overwrites
    // tarball and selected_version in meta.
    if (!upgrade_only_ && (args_.skip_download || no_newer_)) choose_from_store(meta);
    return report;
  }

 private:
  // Built on first use, so a run that never contacts the service never reads its configuration; a
  // configuration error stops the run. The store is set for both kinds of service, so downloads
  // land there.
  const UpdateService& service() {
    if (!service_) {
      if (context_.service) {
        service_ = context_.service;
      } else {
        auto configured = default_update_service(context_.store);
        if (configured.failed) jquit(state_, configured.error, Stage::UpgradeServerError);
        service_ = std::move(configured.value);
      }
      service_->store = context_.store;
    }
    return *service_;
  }

  StoreReleases store_releases() const {
    return get_downloaded_tarballs(state_, context_.store, context_.kt_version);
  }

  // Unwraps a download result, or stops the run with its error.
  Downloaded stop_on_failure(const DownloadResult& result) {
    if (result.failed) jquit(state_, result.error, Stage::UpgradeServerError);
    return result.value;
  }

  // The version query, then the listing or the download of the chosen version; nothing
  // when the service offers no release that is not older than the installed one.
  std::optional<Downloaded> query_and_download(Json& meta) {
    const auto versions = get_kt_versions(state_, service());
    // A failed query is tolerated only for --list-versions, which can still list the store's
    // releases.
    if (versions.failed && !args_.list_versions) {
      jquit(state_, "Cannot get available versions from upgrade server", Stage::UpgradeServerError);
    }
    const Json answer = versions.failed ? Json::object() : versions.value;
    // latest is kept only when it is a string; otherwise it is null and is shown as "None".
    const Json latest =
        answer.contains("latest") && answer["latest"].is_string() ? answer["latest"] : Json();
    const Targets targets =
        build_targets(answer.contains("available") ? answer["available"] : Json::array());
    // The listing exits here, before the empty check, so it is printed even when nothing is
    // offered online.
    if (args_.list_versions) list_versions(targets, latest);
    // targets already excludes releases older than the installed version, so empty means nothing
    // new, or that the query failed. no_newer_ then sends run to choose_from_store.
    if (targets.empty()) {
      jprint(state_, "No new upgrades available, using current server version",
             Stage::UpgradeChecking);
      no_newer_ = true;
      return std::nullopt;
    }
    meta["latest"] = latest;
    meta["targets"] = targets;
    jprint(state_, fmt::format("Latest version detected: {}", shown(latest)), Stage::LatestVersion,
           {{"version", latest}});
    if (args_.selected_version) {
      jprint(state_, fmt::format("Selected version: {}", *args_.selected_version),
             Stage::SelectedVersion, {{"version", *args_.selected_version}});
    }
    return stop_on_failure(download_user_version(state_, service(), targets));
  }

  // Version to URL for each offered release; entries that are not objects or carry no
  // version text are left out, and so are older releases unless only downloading.
  Targets build_targets(const Json& available) const {
    Targets targets = Json::object();
    if (!available.is_array()) return targets;
    for (const auto& entry : available) {
      if (!entry.is_object() || !entry.contains("version") || !entry["version"].is_string()) {
        continue;
      }
      const auto version = entry["version"].get<std::string>();
      if (!is_version_text(version)) continue;
      // A version_compare result of -1 means older than the installed version. With
      // --download-only, older releases stay listed and downloadable.
      if (!args_.download_only && version_compare(version, context_.kt_version) == -1) continue;
      // A missing or non-text URL becomes null instead of dropping the version. A version that is
      // offered twice keeps its last entry.
      targets[version] = entry.contains("url") && entry["url"].is_string() ? entry["url"] : Json();
    }
    return targets;
  }

  static std::string shown(const Json& text) {
    return text.is_string() ? text.get<std::string>() : std::string("None");
  }

  [[noreturn]] void list_versions(const Targets& targets, const Json& latest) const {
    const auto online = keys_of(targets);
    const auto offline = keys_of(store_releases());
    std::vector<std::string> all = online;
    all.insert(all.end(), offline.begin(), offline.end());
    // descending also removes duplicates, so a version that is both online and in the store
    // appears once.
    all = descending(std::move(all));
    // Shows the newest of both lists; the service's latest is used only when both lists are empty.
    const Json newest = all.empty() ? latest : Json(all.front());
    const Json current = optional_text(context_.kt_version);
    if (args_.json) {
      // offline keeps the store's order, while online and targets are sorted.
      const Json listing = {{"current", current},
                            {"latest", newest},
                            {"online", text_list(descending(online))},
                            {"offline", text_list(offline)},
                            {"targets", text_list(all)}};
      // When encoding fails, "{}" is printed instead.
      print_line(encode(listing).value_or("{}"));
      exit_ok();
    }
    const std::set<std::string> available_offline(offline.begin(), offline.end());
    print_line("NOTE: (*) after version means it is available offline");
    print_line("");
    print_line("Available Upgrade Targets:");
    for (const auto& version : all) {
      // (*) marks versions that are also present in the store.
      print_line(available_offline.contains(version) ? version + " (*)" : version);
    }
    print_line("");
    print_line(fmt::format("Latest Available Version: {}", shown(newest)));
    print_line(fmt::format("Currently Installed Version: {}", shown(current)));
    exit_ok();
  }

  void record_download(Json& meta, const Downloaded& downloaded) const {
    const std::string tarball = downloaded.path.string();
    // The version sits in the file name between the first '-' and the last ".el":
    // "x-2.4.0-3.el9.tar.gz" gives "2.4.0-3". It is null when either mark is missing.
    const Json version = optional_text(version_from_file_name(downloaded.path.filename().string()));
    meta["tarball"] = tarball;
    meta["tarball_size"] = downloaded.bytes;
    meta["selected_version"] = version;
    jprint(state_, "Download completed", Stage::UpgradeDownloadComplete,
           {{"tarball", tarball}, {"tarball_size", downloaded.bytes}, {"version", version}});
  }

  void use_newest_store_release(Json& meta) const {
    const StoreReleases releases = store_releases();
    if (releases.empty()) {
      jquit(state_, "Cannot reach upgrade server and nothing downloaded",
            Stage::UpgradeServerError);
    }
    // The first entry in the store's order is reported as the latest download.
    const auto& [version, path] = *releases.begin();
    // The size is null when it cannot be read; the run still goes on.
    const Json size = file_size_of(path);
    meta["tarball"] = path.string();
    meta["tarball_size"] = size;
    meta["selected_version"] = version;
    jprint(state_, fmt::format("Using latest download: {}", version),
           Stage::UpgradeDownloadComplete,
           {{"tarball", path.string()}, {"tarball_size", size}, {"version", version}});
  }

  void unpack(const std::string& tarball) const {
    // Refused members are only reported on stderr; the run continues with everything else
    // unpacked.
    const auto unpacked = unpack_release(tarball, context_.store);
    if (unpacked.failed) {
      jquit(state_, fmt::format("Cannot unpack {}: {}", tarball, unpacked.error),
            Stage::UpgradeServerError);
    }
    for (const auto& refused : unpacked.value) {
      eprint(fmt::format("Not unpacked from {}: {}", tarball, refused));
    }
  }

  void choose_from_store(Json& meta) const {
    const StoreReleases releases = store_releases();
    const auto choices = keys_of(releases);
    // Order of choice: the given version; the installed version when the store is empty; the first
    // store release with --yes; otherwise the user's pick.
    std::optional<std::string> chosen = args_.selected_version;
    if (!chosen && choices.empty()) {
      // With an empty store this only records the installed version in meta. The lookup below
      // cannot find it, so the run stops as a user error.
      chosen = installed_version_now();
    } else if (!chosen && args_.yes) {
      chosen = choices.front();
    } else if (!chosen) {
      chosen = prompt_choice("Select Kestrune version to upgrade to", choices);
    }
    meta["selected_version"] = optional_text(chosen);
    // A chosen version missing from the store stops the run. That includes a version older than
    // the installed one, because those are left out of the store list.
    const auto release = chosen ? releases.find(*chosen) : releases.end();
    if (release == releases.end()) {
      jquit(state_, "Specified version that does not exist", Stage::UserError);
    }
    meta["tarball"] = release->second.string();
    // Recorded under "file_size", unlike the "tarball_size" that the other paths set.
    meta["file_size"] = file_size_of(release->second);
  }

  const ServerState& state_;
  const Args& args_;
  const ReleaseContext& context_;
  std::optional<UpdateService> service_;
  bool specific_ = false;
  bool upgrade_only_ = false;
  // Set when the version query offered no release that is not older than the installed one.
  bool no_newer_ = false;
};

}  // namespace

Json select_release(const ServerState& state, const ReleaseContext& context) {
  try {
    // The selection lives only for this call, and a CtrlCInterrupt thrown by http_get during it
    // ends up in the handler below.
    return ReleaseSelection(state, context).run();
  } catch (const CtrlCInterrupt&) {
    // An unfinished download stays in the hidden partial folder, where no run takes it.
    jquit(state, "Download interrupted, nothing was upgraded", Stage::UpgradeServerError);
  }
}

}  // namespace kt::upgrade
