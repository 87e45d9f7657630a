// Provisioner images through the suite's kt-provision.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "front/events.hpp"
#include "images/image_tools.hpp"
#include "images/images.hpp"
#include "kt/host/env.hpp"
#include "kt/host/utilities.hpp"
#include "report/report.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {

namespace {

using namespace image_tools;

// The words are built in a fixed order: tool, --format=web, an optional --debug, the image
// kt-upgrade subcommand with repository and version, an optional --packages, and the identifier
// last.
struct Provision : ToolRun {
  // The words of a package query (with "--packages") or of an upgrade of one image.
  std::vector<std::string> image_command(const std::string& id, bool packages) const {
    std::vector<std::string> command{tool, "--format=web"};
    if (state.args.debug) command.emplace_back("--debug");
    command.insert(command.end(), {"image", "kt-upgrade", "--inject-repo=" + server_url,
                                   "--expected-version=" + expected});
    if (packages) command.emplace_back("--packages");
    command.push_back(id);
    return command;
  }
};

// An image passes when there is no list, or when its identifier or its name is in it.
bool selected(const ImageSelection& selection, const std::string& id, const std::string& name) {
  // Any selection that holds no list, such as true or no value, lets every image pass. An empty
  // list lets none pass.
  const auto* list = std::get_if<std::vector<std::string>>(&selection);
  if (list == nullptr) return true;
  return std::find(list->begin(), list->end(), id) != list->end() ||
         std::find(list->begin(), list->end(), name) != list->end();
}

Json listed_images(const std::string& output) {
  const auto answer = decode(output);
  // Output that does not decode, or decodes to a non-object, gives an empty map, so the dry run
  // reports no images instead of failing.
  if (!answer || !answer->is_object()) return Json::object();
  const Json& images = member(*answer, "images", Json::object());
  // Only an object under images is used; an array or text there is treated as empty.
  return images.is_object() ? images : Json::object();
}

Result<Json, Json> dry_run(const Provision& run, Json& report) {
  const auto& args = run.state.args;
  // A failed list command ends the dry run with its error output, before the report is touched.
  const auto listed = run.runner({run.tool, "--format=web", "image", "list"}, {});
  if (listed.failed) return Result<Json, Json>::fail(listed.error);
  const Json images = listed_images(listed.value);

  // The three maps are reset on each dry run, so images from an earlier report never linger. All
  // three are keyed by image identifier.
  report["images"] = Json::object();
  report["_meta"]["images"] = Json::object();
  report["_meta"]["names"] = Json::object();
  bool any = false;
  for (const auto& [id, record] : images.items()) {
    const Json& name_value = member(record, "name", Json());
    // Records without a text name are skipped and never enter the report.
    if (!name_value.is_string()) continue;
    const std::string name = name_value.get<std::string>();
    if (!selected(run.state.images, id, name)) continue;
    // With --force no packages are queried: each selected image gets a null package entry and a
    // true flag.
    if (args.force) {
      report["images"][id] = nullptr;
      report["_meta"]["images"][id] = true;
      report["_meta"]["names"][id] = name;
      continue;
    }
    const auto command = run.image_command(id, true);
    run.debug("[DEBUG] " + command_text(command));
    const auto queried = run.runner(command, {});
    // A failed query, or an answer that is not a JSON object, leaves the image out of the report.
    // The reason shows only in debug output.
    const auto answer = queried.failed ? std::nullopt : decode(queried.value);
    if (!answer || !answer->is_object()) {
      run.debug("[DEBUG] " + (queried.failed ? queried.error : queried.value));
      continue;
    }
    Json packages = member(*answer, "packages", Json::object());
    // A packages member that is not an object becomes an empty one, which any_differs treats as
    // matching, so the image is recorded as up to date.
    if (!packages.is_object()) packages = Json::object();
    const bool differs = any_differs(packages, run.expected);
    // Example: packages {a: "2.1", b: "2.0"} against expected "2.1" make differs true for the
    // image, which also sets any.
    any = any || differs;
    report["images"][id] = std::move(packages);
    report["_meta"]["images"][id] = differs;
    report["_meta"]["names"][id] = name;
  }
  if (args.debug) {
    // Each map is printed as indented JSON, with {} when encoding gives no text.
    for (const auto& [title, value] : {std::pair{"[DEBUG] Images:", report["images"]},
                                       std::pair{"[DEBUG] Meta Images:", report["_meta"]["images"]},
                                       std::pair{"[DEBUG] Meta Image Names:", report["_meta"]["names"]}}) {
      emit_line(stdout, title);
      emit_line(stdout, encode(value, true).value_or("{}"));
      emit_line(stdout, "");
    }
  }
  // This is set only after the loop, and the whole report is also the success value.
  report["_meta"]["any-images"] = any;
  return Result<Json, Json>::ok(report);
}

// The failure text of one image's failed upgrade, from kt-provision's answer.
std::string upgrade_failure(const Provision& run, const std::string& name,
                            const std::string& output) {
  const auto answer = decode(output);
  if (!answer) {
    run.debug("[DEBUG] " + output);
    return "Could not decode error message";
  }
  // The error object defaults to empty, so an answer without an error member yields the no-output
  // message.
  const Json& error = member(*answer, "error", Json::object());
  auto text_of = [&error](const char* key) -> std::optional<std::string> {
    const Json& value = member(error, key, Json());
    if (value.is_null()) return std::nullopt;
    return as_text(value);
  };
  const auto stdout_text = text_of("stdout");
  const auto stderr_text = text_of("stderr");
  // The message prefers error.message, then stderr, then stdout. A member present as null counts
  // as absent, and a non-text member is shown as JSON.
  const std::string message =
      text_of("message").value_or(stderr_text.value_or(stdout_text.value_or("<no output captured>")));
  if (run.state.args.debug) {
    std::vector<std::string> packages;
    const Json& listed = member(error, "packages", Json::array());
    if (listed.is_array()) {
      for (const auto& package : listed) packages.push_back(as_text(package));
    }
    run.debug(fmt::format("[DEBUG] Error upgrading image '{}'", name));
    run.debug("[DEBUG] stdout:\n" + stdout_text.value_or(""));
    run.debug("[DEBUG] stderr:\n" + stderr_text.value_or(""));
    run.debug("[DEBUG] message:\n" + message);
    run.debug(fmt::format("[DEBUG] packages:\n{}", fmt::join(packages, " ")));
  }
  return fmt::format("Error upgrading image '{}': {}", name, message);
}

Result<Json, Json> upgrade(const Provision& run, const Json& report) {
  const auto& args = run.state.args;
  // upgrade reads the _meta maps that a dry run wrote into the report.
  const Json& meta = report.at("_meta");
  const Json& flags = member(meta, "images", Json::object());
  const Json& names = member(meta, "names", Json::object());
  auto name_of = [&names](const std::string& id) {
    // This falls back to the identifier when no text name was recorded.
    const Json& name = member(names, id.c_str(), Json());
    return name.is_string() ? name.get<std::string>() : id;
  };

  if (flags.is_object()) {
    for (const auto& [id, flag] : flags.items()) {
      // Only flags equal to true are logged; false and null flags are skipped.
      if (flag == true) run.debug(fmt::format("[DEBUG] {} {} {}", id, name_of(id), flag.dump()));
    }
  }
  std::vector<std::string> chosen;
  // The images come from provisioner_images_to_upgrade, given the arguments, the selection and the
  // report. Their order sets the order of the upgrade commands.
  for (const auto& image : provisioner_images_to_upgrade(args, run.state.images, report))
    chosen.push_back(image.id);
  // The line is left out in JSON mode and when no image is chosen.
  if (!args.json && !chosen.empty()) {
    std::vector<std::string> shown;
    for (const auto& id : chosen) shown.push_back(name_of(id));
    emit_line(stdout, fmt::format("Attempting to upgrade images: {}...", fmt::join(shown, ",")));
  }
  Json failures = Json::array();
  Json failed = Json::array();
  // Every chosen image is tried even after a failure. failures and failed grow together, one entry
  // each per failed image.
  for (const auto& id : chosen) {
    const auto command = run.image_command(id, false);
    run.debug("CMD " + command_text(command));
    const auto upgraded = run.runner(command, {});
    run.debug("RUN " + (upgraded.failed ? upgraded.error : upgraded.value));
    if (upgraded.failed) {
      // The failed command's error output is decoded for the message.
      failures.push_back(upgrade_failure(run, name_of(id), upgraded.error));
      failed.push_back(name_of(id));
    }
  }
  // A single failed image makes the whole step fail, carrying both lists.
  if (!failures.empty()) {
    return Result<Json, Json>::fail(
        Json{{"errors", std::move(failures)}, {"images", std::move(failed)}});
  }
  return Result<Json, Json>::ok("Finished with upgrading images");
}

}  // namespace

Result<Json, Json> pivot_to_images(const ServerState& state, const Json& config, Json& report,
                                   std::string_view selected_version, bool dry_run_mode,
                                   const CommandRunner& runner) {
  const auto server_url = get_server_url(config);
  // Without a server URL, neither mode runs and the report is left untouched.
  if (!server_url) return Result<Json, Json>::fail(kNoServerUrl);
  // The tool path lies under KT_ROOT. The expected version is --expected-version when given, else
  // the selected version.
  const Provision run{{state, runner, (KT_ROOT() / "usr/sbin/kt-provision").string(), *server_url,
                  expected_version(state.args, selected_version)}};
  return dry_run_mode ? dry_run(run, report) : upgrade(run, report);
}

}  // namespace kt::upgrade
