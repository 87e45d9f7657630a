#pragma once
// The upgrade report: the build-id rule, the server's part of the dry run, the report file
// and the text report.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/host/host.hpp"
#include "kt/host/json.hpp"
#include "kt/host/result.hpp"
#include "kt/host/utilities.hpp"
#include "front/state.hpp"

namespace kt::upgrade {

// ---- build-id rule -------------------------------------------------------------------

// How an installed version stands against the selected one, by build id alone.
enum class Standing { UpToDate, PassedOver, Newer, Older };

// The build id of a version text: the part after its last "-" when it is a whole number.
std::optional<long long> build_id(std::string_view version);

// Equal: up to date; no "-": passed over; a build id that is not a whole number or is
// greater than the selected one: newer; otherwise older.
Standing build_id_standing(std::string_view version, std::string_view selected_version);

// ---- the server's part of the dry run --------------------------------------------------

struct ServerWalk {
  Json server = Json::object();       // package name -> installed version, as recorded
  bool mismatch = false;              // some recorded package can be upgraded
  std::vector<std::string> versions;  // distinct recorded versions, first seen first
  // The version that stopped the walk when its build id is not a whole number.
  std::optional<std::string> unreadable_build;
};

// Walks the installed packages in order; a package newer than the selected version is the
// last one recorded.
ServerWalk walk_server_packages(const Packages& packages, std::string_view selected_version);

// ---- report file -----------------------------------------------------------------------

// Writes the report as one plain JSON line into a new file with a unique name in `dir`,
// created exclusively with mode 0600. Fails with a one-line reason.
Result<std::filesystem::path> write_report_file(
    const Json& report, const std::filesystem::path& dir = system_temp_dir());

// Why no report file can be made in `dir` (the reason write_report_file would give), found
// by making and removing one; nothing when it can.
std::optional<std::string> report_dir_problem(const std::filesystem::path& dir);

// For a run that will write a report file (not --upgrade-only, --download-only or
// --list-versions): stops before anything is changed when `dir` cannot take it.
void require_report_dir(const ServerState& state, const std::filesystem::path& dir);

// The report stored in `text`: the decoded object (with `_meta` made an object when it is
// missing or is not one), or an empty report when the text holds no JSON object.
Json report_from_text(std::string_view text);

Json empty_report();

// ---- report members --------------------------------------------------------------------

// A member of `_meta` that counts only when it is true.
bool meta_flag(const Json& report, const char* name);
// A text member of `_meta`.
std::optional<std::string> meta_text(const Json& report, const char* name);
// A member of the report that is an object with members.
bool non_empty_object(const Json& report, const char* name);

// The error record of a node that did not receive the tool, so that nothing was run there:
// "Could not copy tool to node '{node}': {reason}".
Json unpushed_node_record(std::string_view node, std::string_view reason);
bool is_unpushed_node_record(std::string_view node, const Json& entry);

// Why a node's kt-clientd is down, when a run of this tool stopped it and did not see it back
// (`stopped-clientd` of `_meta`: node name -> that reason, from the node's package report).
std::optional<std::string> stopped_clientd(const Json& report, const std::string& node);
// Some node has such a daemon: there is something to do even with every package at the release.
bool any_stopped_clientd(const Json& report);

// The nodes of the report's `clients` that the upgrade phase works on, in report order. Even
// --force passes over a node that did not receive the tool: whatever lies at the path there
// is not ours. A node whose kt-clientd this tool stopped is chosen whatever its packages say.
std::vector<std::string> nodes_to_upgrade(const Json& report, bool force);

// A Provisioner image by identifier, and its name (the identifier when `_meta` `names` has
// none).
struct ReportImage {
  std::string id;
  std::string name;
};

// The Provisioner images the upgrade phase upgrades, in report order: marked true in `_meta`
// `images` and, unless --all-images, named in the selection by identifier or name. None
// without a selection (no Provisioner step).
std::vector<ReportImage> provisioner_images_to_upgrade(const Args& args,
                                                       const ImageSelection& selection,
                                                       const Json& report);

// The Cloner images the upgrade phase upgrades, in report order: marked true in `_meta`
// `cloner-images` and chosen by the selection (all with true, those listed with a list,
// none with false).
std::vector<std::string> cloner_images_to_upgrade(const ClonerSelection& selection,
                                                  const Json& report);

// ---- text report -----------------------------------------------------------------------

// The lines of the text report ("\t" starts an indented line).
std::vector<std::string> text_report(const Json& report, bool debug);

}  // namespace kt::upgrade
