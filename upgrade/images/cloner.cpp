// Cloner images through the suite's kt-image.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "front/events.hpp"
#include "images/image_tools.hpp"
#include "images/images.hpp"
#include "kt/host/env.hpp"
#include "kt/host/hostlist.hpp"
#include "kt/host/utilities.hpp"
#include "report/report.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {

namespace {

using namespace image_tools;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// Every separator ends a piece, empty pieces included: "a,,b" -> "a", "", "b"; "" -> one empty
// piece.
std::vector<std::string> cut(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string_view::npos;
       start = end + 1) {
    pieces.emplace_back(text.substr(start, end - start));
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

// The image names of the list answer: its `images` object's member names, or its array's
// elements. Output that is not JSON lists none.
std::vector<std::string> listed_names(const std::string& output) {
  std::vector<std::string> names;
  const auto answer = decode(output);
  if (!answer) return names;
  // A missing member gives null, which is neither object nor array, so nothing is listed.
  const Json& images = member(*answer, "images", Json());
  if (images.is_object()) {
    for (const auto& item : images.items()) names.push_back(item.key());
  } else if (images.is_array()) {
    for (const auto& name : images) names.push_back(as_text(name));
  }
  return names;
}

// One image's result: its report entry and `_meta` entry; `differs` when it has a
// differing package. An entry left as it was is not touched.
void record_result(const std::string& image, Json result, const Json& errors,
                   std::string_view expected, Json& entries, Json& flags, bool& differs) {
  // An error entry sets the image's flag to null, which keeps it apart from false (nothing
  // differs) and true (something differs).
  auto error_record = [&](Json text) {
    entries[image] = Json{{"error", std::move(text)}};
    flags[image] = nullptr;
  };
  const Json& error_text = member(errors, image.c_str(), Json());
  if (result.is_string()) {
    // A string result is decoded when it holds JSON; a string that does not decode stays a string
    // and becomes an error entry.
    if (auto decoded = decode(result.get<std::string>())) result = std::move(*decoded);
  }
  if (!result.is_object()) return error_record(error_text);
  // A version answer instead of a report: when it equals the expected version, the entry set
  // earlier stays as it is; otherwise kt-image's stdout, or else its stderr, becomes the error.
  if (result.contains("version")) {
    if (result.at("version") == Json(std::string(expected))) return;
    return error_record(result.contains("stdout") ? result.at("stdout")
                                                  : member(result, "stderr", Json()));
  }
  if (!result.contains("report")) return error_record(error_text);
  const Json& packages = result.at("report");
  const bool image_differs = any_differs(packages, expected);
  entries[image] = packages;
  flags[image] = image_differs;
  // Accumulates across images and lines, so one differing image makes the whole answer true.
  differs = differs || image_differs;
}

struct Cloner : ToolRun {
  // The tool, "--format=web", "image-kt-upgrade" and the options both modes pass.
  std::vector<std::string> upgrade_command() const {
    const Args& args = state.args;
    // The server's URL goes in as the repository to inject, and the expected version is fixed for
    // both modes.
    std::vector<std::string> command{tool, "--format=web", "image-kt-upgrade",
                                     "--inject-repo=" + server_url};
    if (args.debug) command.emplace_back("--debug");
    if (args.base_url) command.push_back("--base-url=" + *args.base_url);
    if (args.timeout) command.push_back("--timeout=" + *args.timeout);
    command.push_back("--expected-version=" + expected);
    return command;
  }

  Result<std::string> run_upgrade_command(const std::vector<std::string>& command) const {
    debug("CMD " + command_text(command));
    auto ran = runner(command, {});
    debug("RUN " + (ran.failed ? ran.error : ran.value));
    return ran;
  }
};

Json state_dump(const ServerState& state) {
  Json cloner = nullptr;
  if (const auto* all = std::get_if<bool>(&state.cloner)) cloner = *all;
  if (const auto* names = std::get_if<std::vector<std::string>>(&state.cloner)) cloner = *names;
  return {{"url", state.url},
          {"tool", state.tool.string()},
          {"cloner", cloner},
          {"cloner_images", state.args.cloner_images ? Json(*state.args.cloner_images) : Json()},
          {"all_cloner_images", state.args.all_cloner_images}};
}

Result<Json, Json> dry_run(const Cloner& run, Json& report) {
  const Args& args = run.state.args;
  // A failed image list fails the whole dry run before any upgrade command runs.
  const auto listed = run.runner({run.tool, "--format=web", "image-list"}, {});
  if (listed.failed) return Result<Json, Json>::fail(listed.error);

  // The name filter takes the option's text as it is: no host-list expansion here.
  std::set<std::string> filter;
  if (args.cloner_images) {
    for (auto& name : cut(*args.cloner_images, ',')) filter.insert(std::move(name));
  }
  // Both sections are reset first, so earlier entries vanish; each listed image that passes the
  // filter starts as null with flag false, and the results below overwrite these.
  report["cloner-images"] = Json::object();
  report["_meta"]["cloner-images"] = Json::object();
  for (const auto& name : listed_names(listed.value)) {
    // Without --cloner-images every listed image is kept.
    if (args.cloner_images && !filter.contains(name)) continue;
    report["cloner-images"][name] = nullptr;
    report["_meta"]["cloner-images"][name] = false;
  }

  auto command = run.upgrade_command();
  command.emplace_back("--dry-run");
  // Only the dry run passes --all; the upgrade below always names images instead.
  if (args.all_cloner_images) command.emplace_back("--all");
  if (args.cloner_images) command.push_back("--image-names=" + *args.cloner_images);
  const auto ran = run.run_upgrade_command(command);
  // The state is dumped before the command's failure is checked, so it appears under --debug even
  // on failure.
  if (args.debug) emit_line(stdout, encode(state_dump(run.state), true).value_or("{}"));
  if (ran.failed) return Result<Json, Json>::fail(ran.error);

  const bool any = read_cloner_results(run.state, ran.value, run.expected, report);
  if (args.debug) {
    emit_line(stdout, encode(report["cloner-images"], true).value_or("{}"));
    emit_line(stdout, encode(report["_meta"]["cloner-images"], true).value_or("{}"));
  }
  // True when any image reported a differing package.
  report["_meta"]["any-cloner-images"] = any;
  return Result<Json, Json>::ok(ran.value);
}

Result<Json, Json> upgrade(const Cloner& run, const Json& report) {
  const Args& args = run.state.args;
  // --all-cloner-images replaces the server state's selection with "all" before the report is
  // consulted.
  const std::vector<std::string> chosen = cloner_images_to_upgrade(
      args.all_cloner_images ? ClonerSelection{true} : run.state.cloner, report);
  if (!args.json && !chosen.empty()) {
    emit_line(stdout, fmt::format("Attempting to upgrade cloner images: {}...",
                                  compress_hostlist(chosen)));
  }
  // kt-image runs even when nothing is chosen.
  auto command = run.upgrade_command();
  // The option's own text wins over the chosen list; otherwise the chosen names are joined with
  // commas, which gives an empty "--image-names=" when none were chosen.
  command.push_back("--image-names=" +
                    args.cloner_images.value_or(fmt::format("{}", fmt::join(chosen, ","))));
  const auto ran = run.run_upgrade_command(command);
  if (ran.failed) return Result<Json, Json>::fail(ran.error);
  // Success rests only on the command's result; its output is not read here.
  return Result<Json, Json>::ok("Finished with upgrading cloner images");
}

}  // namespace

bool read_cloner_results(const ServerState& state, std::string_view output,
                         std::string_view expected_version, Json& report) {
  bool any = false;
  Json& entries = report["cloner-images"];
  Json& flags = report["_meta"]["cloner-images"];
  // Each output line is tried as one JSON event; lines that are not objects of stage
  // "upgrade-image" are skipped.
  for (const auto& piece : split_lines(output)) {
    const std::string line = trimmed(piece);
    if (line.empty()) continue;
    const auto decoded = decode(line);
    if (!decoded || !decoded->is_object() ||
        member(*decoded, "stage", Json()) != Json("upgrade-image")) {
      continue;
    }
    const Json& errors = member(*decoded, "errors", Json::object());
    if (errors.is_object()) {
      for (const auto& item : errors.items()) {
        const std::string text = as_text(item.value());
        // Each image's error is reported as an ImageError event in JSON mode, or as "[image] text"
        // on standard error otherwise.
        if (state.args.json) {
          jprint(state, text, Stage::ImageError);
        } else {
          eprint(fmt::format("[{}] {}", item.key(), text));
        }
      }
    }
    const Json& results = member(*decoded, "results", Json::object());
    if (!results.is_object()) continue;
    for (const auto& item : results.items()) {
      record_result(item.key(), item.value(), errors, expected_version, entries, flags, any);
    }
  }
  return any;
}

Result<Json, Json> pivot_to_cloner_images(const ServerState& state, const Json& config,
                                          Json& report, std::string_view selected_version,
                                          bool dry_run_mode, const CommandRunner& runner) {
  const auto server_url = get_server_url(config);
  // Without a server URL nothing runs and the failure carries kNoServerUrl.
  if (!server_url) return Result<Json, Json>::fail(kNoServerUrl);
  const Cloner run{{state, runner, (KT_ROOT() / "usr/sbin/kt-image").string(), *server_url,
                  expected_version(state.args, selected_version)}};
  // The dry run fills `report`; the upgrade only reads it to pick the images.
  return dry_run_mode ? dry_run(run, report) : upgrade(run, report);
}

}  // namespace kt::upgrade
