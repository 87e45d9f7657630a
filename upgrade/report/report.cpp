/*
 * Holds the rules and formats of the upgrade report, a JSON object whose `_meta` member carries
 * flags, the selected version and lookup tables, beside `server`, `clients`, `images` and
 * `cloner-images`. Versions are judged by build_id_standing, which compares only whole-number
 * build ids after the last dash; the server walk, node choice and text report all lean on it.
 * report_from_text and empty_report always return a report with an object `_meta`, which the
 * `_meta` readers here expect. create_report_file serves both the advance probe of a directory and
 * the writing of the report itself.
 */
#include "report/report.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "front/events.hpp"
#include "kt/host/fd.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReportPrefix = "kt-upgrade-report-";
constexpr const char* kReportSuffix = ".json";

// Accepts one to 18 ASCII digits, so the value always fits a long long: the largest,
// 999999999999999999, is below 2^63. An empty or signed id is refused.
bool is_whole_number(std::string_view text) {
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimmed(std::string_view text) {
  const auto* space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// An error record is an object whose only member is `error`; an object with `error` beside other
// members is read as packages.
bool is_error_record(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains("error");
}

// ---- text report ----

void package_lines(std::vector<std::string>& lines, const Json& packages, std::string_view selected,
                   const char* newer, bool debug) {
  // Walks one node's or image's packages in object order, adding one indented line per package, or
  // none for a passed-over one.
  for (const auto& item : packages.items()) {
    const Json& value = item.value();
    if (!value.is_string()) continue;  // no version: nothing to say
    const std::string version = value.get<std::string>();
    const Standing standing = build_id_standing(version, selected);
    // Under --debug, a version whose own build id is unreadable gets a DEBUG line first; such a
    // version can only have been judged Newer here.
    if (debug && standing != Standing::UpToDate && standing != Standing::PassedOver &&
        !build_id(version)) {
      lines.push_back("DEBUG " + version);
    }
    // Example with selected 2.1-40: 2.1-40 is up to date, 2.1 is passed over silently, 2.1-41 and
    // 2.1-rc get `newer`, and 2.1-39 gets "Can upgrade from 2.1-39 to 2.1-40".
    switch (standing) {
      case Standing::UpToDate:
        lines.push_back(fmt::format("\t{}: Already up-to-date", item.key()));
        break;
      case Standing::PassedOver:
        break;
      case Standing::Newer:
        lines.push_back(fmt::format("\t{}: {}", item.key(), newer));
        break;
      case Standing::Older:
        lines.push_back(
            fmt::format("\t{}: Can upgrade from {} to {}", item.key(), version, selected));
        break;
    }
  }
}

// One line per line of the text, so that making each line safe for the terminal later keeps
// the breaks.
void error_lines(std::vector<std::string>& lines, const Json& record) {
  // `at` expects the record to have `error`, as is_error_record ensures; a null error adds
  // nothing, and any other non-text value is shown as its JSON.
  const Json& error = record.at("error");
  if (error.is_string()) {
    for (auto& line : split_lines(error.get_ref<const std::string&>())) lines.push_back(std::move(line));
  } else if (!error.is_null()) {
    lines.push_back(error.dump());
  }
}

// An image entry may be null, an error record or a package object; null means the image needs
// nothing, and anything else is ignored.
void entry_lines(std::vector<std::string>& lines, const Json& entry, std::string_view selected,
                 const char* newer, bool debug) {
  if (entry.is_null()) {
    lines.emplace_back("\tAlready up-to-date");
  } else if (is_error_record(entry)) {
    error_lines(lines, entry);
  } else if (entry.is_object()) {
    package_lines(lines, entry, selected, newer, debug);
  }
}

// Shows an image by its `_meta` `names` entry when that is text, otherwise by the identifier
// itself.
std::string image_name(const Json& report, const std::string& id) {
  const Json& meta = report.at("_meta");
  if (meta.contains("names") && meta.at("names").is_object() && meta.at("names").contains(id) &&
      meta.at("names").at(id).is_string()) {
    return meta.at("names").at(id).get<std::string>();
  }
  return id;
}

}  // namespace

// ---- report members ----

// A member of `_meta` that counts only when it is true.
bool meta_flag(const Json& report, const char* name) {
  const Json& meta = report.at("_meta");
  // Compares to the JSON value true, so 1, "true" or a missing member all count as false.
  return meta.contains(name) && meta.at(name) == true;
}

std::optional<std::string> meta_text(const Json& report, const char* name) {
  const Json& meta = report.at("_meta");
  if (meta.contains(name) && meta.at(name).is_string()) return meta.at(name).get<std::string>();
  return std::nullopt;
}

bool non_empty_object(const Json& report, const char* name) {
  return report.contains(name) && report.at(name).is_object() && !report.at(name).empty();
}

// ---- build-id rule ----

std::optional<long long> build_id(std::string_view version) {
  // Only the part after the last dash counts: "1.2-3-45" gives 45, while "1.2-3-4a" and "1.2-"
  // give nothing.
  const auto dash = version.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto id = version.substr(dash + 1);
  if (!is_whole_number(id)) return std::nullopt;
  return std::stoll(std::string(id));
}

// Worked case, selected 2.0-100: 2.0-99 is Older, 2.0-101 and 2.0-x are Newer, 2.0 is PassedOver.
// A selected version without a build id makes every dashed version Newer.
Standing build_id_standing(std::string_view version, std::string_view selected_version) {
  if (version == selected_version) return Standing::UpToDate;
  if (version.find('-') == std::string_view::npos) return Standing::PassedOver;
  const auto installed = build_id(version);
  const auto selected = build_id(selected_version);
  // Without a comparable build id nothing can be judged older, so nothing is downgraded.
  if (!installed || !selected || *installed > *selected) return Standing::Newer;
  return Standing::Older;
}

// Records each package in `server` up to and including the first Newer one, which ends the walk;
// later packages are neither recorded nor compared. Non-text versions are recorded but not
// compared.
ServerWalk walk_server_packages(const Packages& packages, std::string_view selected_version) {
  ServerWalk walk;
  for (const auto& item : packages.items()) {
    const Json& value = item.value();
    walk.server[item.key()] = value;
    if (!value.is_string()) continue;
    const std::string version = value.get<std::string>();
    if (std::find(walk.versions.begin(), walk.versions.end(), version) == walk.versions.end()) {
      walk.versions.push_back(version);
    }
    const Standing standing = build_id_standing(version, selected_version);
    if (standing == Standing::Newer) {
      if (!build_id(version)) walk.unreadable_build = version;
      break;
    }
    // Any Older package seen before the walk ends sets the flag.
    if (standing == Standing::Older) walk.mismatch = true;
  }
  return walk;
}

// ---- report file ----

Json empty_report() { return Json{{"_meta", Json::object()}}; }

Json report_from_text(std::string_view text) {
  // Whitespace around the JSON, such as the trailing newline write_report_file adds, is stripped
  // before decoding.
  auto decoded = decode(trimmed(text));
  // Undecodable text or a non-object value such as an array gives a fresh report with an empty
  // `_meta`, not a failure.
  if (!decoded || !decoded->is_object()) return empty_report();
  Json report = std::move(*decoded);
  if (!report.contains("_meta") || !report.at("_meta").is_object())
    report["_meta"] = Json::object();
  return report;
}

namespace {

// A new report file in `dir`: mkstemps gives a new name, O_CREAT|O_EXCL, mode 0600 whatever
// the umask.
Result<std::pair<UniqueFd, fs::path>> create_report_file(const fs::path& dir) {
  using R = Result<std::pair<UniqueFd, fs::path>>;
  // mkstemps replaces the six X's; the suffix length, 5 for ".json", tells it where they end.
  std::string pattern = (dir / (std::string(kReportPrefix) + "XXXXXX" + kReportSuffix)).string();
  UniqueFd fd(::mkstemps(pattern.data(), static_cast<int>(std::strlen(kReportSuffix))));
  if (!fd)
    return R::fail(
        fmt::format("cannot create a file in {}: {}", dir.string(), std::strerror(errno)));
  return R::ok({std::move(fd), fs::path(pattern)});
}

}  // namespace

std::optional<std::string> report_dir_problem(const fs::path& dir) {
  auto file = create_report_file(dir);
  if (file.failed) return file.error;
  ::unlink(file.value.second.c_str());
  return std::nullopt;
}

void require_report_dir(const ServerState& state, const fs::path& dir) {
  const Args& args = state.args;
  // These modes write no report file, so their directory is not probed.
  if (args.upgrade_only || args.download_only || args.list_versions) return;
  if (const auto problem = report_dir_problem(dir)) {
    jquit(state, "Cannot write the upgrade report: " + *problem, Stage::SystemicError);
  }
}

Result<fs::path> write_report_file(const Json& report, const fs::path& dir) {
  using R = Result<fs::path>;
  // Encoded before the file is made, so a report without a JSON form leaves no empty file behind.
  const auto text = encode(report);
  if (!text) return R::fail("the report has no JSON form");
  auto file = create_report_file(dir);
  if (file.failed) return R::fail(file.error);
  const auto& [fd, path] = file.value;
  const std::string line = *text + "\n";
  std::size_t written = 0;
  // Loops because write may take fewer bytes than asked; an interrupted call is retried, and any
  // other failure removes the partial file before reporting.
  while (written < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::unlink(path.c_str());
      return R::fail(fmt::format("cannot write {}: {}", path.string(), reason));
    }
    written += static_cast<std::size_t>(n);
  }
  return R::ok(path);
}

namespace {

std::string unpushed_prefix(std::string_view node) {
  return fmt::format("Could not copy tool to node '{}': ", node);
}

}  // namespace

// The prefix is shared with is_unpushed_node_record, which recognises the record by it; node 'a'
// yields "Could not copy tool to node 'a': " followed by the reason.
Json unpushed_node_record(std::string_view node, std::string_view reason) {
  return Json{{"error", unpushed_prefix(node) + std::string(reason)}};
}

bool is_unpushed_node_record(std::string_view node, const Json& entry) {
  if (!is_error_record(entry) || !entry.at("error").is_string()) return false;
  // Matches by prefix for this node name only, so the same reason recorded under another node does
  // not count.
  return entry.at("error").get_ref<const std::string&>().starts_with(unpushed_prefix(node));
}

std::vector<ReportImage> provisioner_images_to_upgrade(const Args& args,
                                                       const ImageSelection& selection,
                                                       const Json& report) {
  std::vector<ReportImage> chosen;
  // monostate means no Provisioner selection, so there is no step to choose images for.
  if (std::holds_alternative<std::monostate>(selection)) return chosen;
  // `value` copies with defaults, so a report without `_meta` or `images` gives an empty list.
  const Json meta = report.value("_meta", Json::object());
  const Json flags = meta.value("images", Json::object());
  const Json names = meta.value("names", Json::object());
  if (!flags.is_object()) return chosen;
  const auto* list = std::get_if<std::vector<std::string>>(&selection);
  for (const auto& [id, flag] : flags.items()) {
    if (flag != true) continue;
    const auto name_value = names.is_object() ? names.find(id) : names.end();
    const std::string name =
        names.is_object() && name_value != names.end() && name_value->is_string()
            ? name_value->get<std::string>()
            : id;
    // When the selection is not a list, every image marked true counts as listed; with a list,
    // either its identifier or its name may match.
    const bool listed = list == nullptr ||
                        std::find(list->begin(), list->end(), id) != list->end() ||
                        std::find(list->begin(), list->end(), name) != list->end();
    if (args.all_images || listed) chosen.push_back(ReportImage{id, name});
  }
  return chosen;
}

std::vector<std::string> cloner_images_to_upgrade(const ClonerSelection& selection,
                                                  const Json& report) {
  std::vector<std::string> chosen;
  const Json meta = report.value("_meta", Json::object());
  const Json flags = meta.value("cloner-images", Json::object());
  if (!flags.is_object()) return chosen;
  const auto* list = std::get_if<std::vector<std::string>>(&selection);
  const bool all = !list && std::get<bool>(selection);
  for (const auto& [name, flag] : flags.items()) {
    if (flag != true) continue;
    if (all || (list && std::find(list->begin(), list->end(), name) != list->end()))
      chosen.push_back(name);
  }
  return chosen;
}

std::optional<std::string> stopped_clientd(const Json& report, const std::string& node) {
  if (!report.contains("_meta") || !report.at("_meta").is_object()) return std::nullopt;
  const Json& meta = report.at("_meta");
  const auto stopped = meta.find("stopped-clientd");
  if (stopped == meta.end() || !stopped->is_object()) return std::nullopt;
  const auto reason = stopped->find(node);
  if (reason == stopped->end() || !reason->is_string()) return std::nullopt;
  return reason->get<std::string>();
}

bool any_stopped_clientd(const Json& report) {
  if (!report.contains("_meta") || !report.at("_meta").is_object()) return false;
  const Json& meta = report.at("_meta");
  const auto stopped = meta.find("stopped-clientd");
  return stopped != meta.end() && stopped->is_object() && !stopped->empty();
}

std::vector<std::string> nodes_to_upgrade(const Json& report, bool force) {
  std::vector<std::string> chosen;
  if (!report.contains("clients") || !report["clients"].is_object()) return chosen;
  // Falls back to an empty text when `_meta` has no selected_version.
  const std::string selected = report["_meta"].value("selected_version", "");
  for (const auto& item : report["clients"].items()) {
    const auto& entry = item.value();
    // With force, every node is chosen, even one with an error record, except one the tool never
    // reached.
    if (force) {
      if (!is_unpushed_node_record(item.key(), entry)) chosen.push_back(item.key());
      continue;
    }
    if (!entry.is_object() || entry.contains("error")) continue;
    // Its packages may all be at the release: its daemon still has to come back.
    if (stopped_clientd(report, item.key())) {
      chosen.push_back(item.key());
      continue;
    }
    for (const auto& package : entry.items()) {
      if (!package.value().is_string()) continue;
      const auto version = package.value().get<std::string>();
      // The decision rests on the first package that has a dash and differs from the selected
      // version: the node is chosen when that package is not Newer, and the loop stops either way.
      // Example, selected 3.0-20: {a: 3.0-20, b: 3.0, c: 3.0-15} chooses the node on c.
      if (version == selected || version.find('-') == std::string::npos) continue;
      if (build_id_standing(version, selected) != Standing::Newer) chosen.push_back(item.key());
      break;
    }
  }
  return chosen;
}

// ---- text report ----

std::vector<std::string> text_report(const Json& report, bool debug) {
  const std::string selected = meta_text(report, "selected_version").value_or("None");
  std::vector<std::string> lines{"Selected Version: " + selected, "", "Server"};
  if (report.contains("server") && report.at("server").is_object()) {
    for (const auto& item : report.at("server").items()) {
      const Json& value = item.value();
      // Server lines compare by plain equality, not the build-id rule, so any differing version
      // gets a "Can upgrade" line; a non-text version shows as None.
      const std::string version = value.is_string() ? value.get<std::string>() : "None";
      if (version == selected) {
        lines.push_back(fmt::format("\t{}: Already up-to-date", item.key()));
      } else {
        lines.push_back(
            fmt::format("\t{}: Can upgrade from {} to {}", item.key(), version, selected));
      }
    }
  }
  if (non_empty_object(report, "clients")) {
    lines.insert(lines.end(), {"", "Clients"});
    for (const auto& item : report.at("clients").items()) {
      lines.push_back("- " + item.key());
      const Json& entry = item.value();
      if (is_error_record(entry)) {
        error_lines(lines, entry);
      } else if (entry.is_object()) {
        package_lines(lines, entry, selected, "Newer than upgrade version", debug);
        // The daemon reason follows the package lines only for package objects, not for error
        // records.
        if (const auto reason = stopped_clientd(report, item.key())) lines.push_back("\t" + *reason);
      }
    }
  }
  if (non_empty_object(report, "images")) {
    lines.insert(lines.end(), {"", "Images"});
    for (const auto& item : report.at("images").items()) {
      lines.push_back("- " + image_name(report, item.key()));
      entry_lines(lines, item.value(), selected, "Newer than repository version", debug);
    }
  }
  if (non_empty_object(report, "cloner-images")) {
    lines.insert(lines.end(), {"", "Cloner Images"});
    for (const auto& item : report.at("cloner-images").items()) {
      lines.push_back("- " + item.key());
      entry_lines(lines, item.value(), selected, "Newer than repository version", debug);
    }
  }
  return lines;
}

}  // namespace kt::upgrade
