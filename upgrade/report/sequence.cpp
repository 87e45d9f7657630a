/*
 * Runs the closing part of an upgrade: it either builds the dry-run report from the server's
 * packages or reads one back from a file for --upgrade-only, then decides whether anything is left
 * to do, asks for confirmation and upgrades. The node, image, unpacking, package and daemon steps
 * are reached through SequenceSteps, so this code fixes their order and conditions. The report is
 * one Json passed by reference and grown in place: report_server fills `server` and `_meta`, the
 * client and image dry runs add their members, and upgrade_server reads them back.
 */
#include "report/sequence.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "front/events.hpp"
#include "kt/host/fd.hpp"
#include "report/report.hpp"
#include "report/upgrade_record.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// ---- dry run ----

Json json_or_null(const OptText& text) { return text ? Json(*text) : Json(nullptr); }

// null for no Provisioner selection, true or false for a blanket choice, or the list of names.
Json image_selection_json(const ImageSelection& images) {
  if (std::holds_alternative<std::monostate>(images)) return nullptr;
  if (const bool* all = std::get_if<bool>(&images)) return *all;
  return std::get<std::vector<std::string>>(images);
}

// The Cloner selection has no unset state: only a flag or a list.
Json cloner_selection_json(const ClonerSelection& cloner) {
  if (const bool* all = std::get_if<bool>(&cloner)) return *all;
  return std::get<std::vector<std::string>>(cloner);
}

// The run-state record for --debug. The SSH password never is part of it.
Json state_dump(const ServerState& state) {
  const Args& a = state.args;
  Json args = {{"download_only", a.download_only},
               {"skip_download", a.skip_download},
               {"list_versions", a.list_versions},
               {"select_version", a.select_version},
               {"selected_version", json_or_null(a.selected_version)},
               {"select_images", a.select_images},
               {"images", json_or_null(a.images)},
               {"all_images", a.all_images},
               {"cloner_images", json_or_null(a.cloner_images)},
               {"all_cloner_images", a.all_cloner_images},
               {"server_only", a.server_only},
               {"dry_run", a.dry_run},
               {"password", a.password},
               {"remoted", a.remoted},
               {"yes", a.yes},
               {"temp_dir", json_or_null(a.temp_dir)},
               {"base_url", json_or_null(a.base_url)},
               {"timeout", json_or_null(a.timeout)},
               {"channel", json_or_null(a.channel)},
               {"ignore_checksum", a.ignore_checksum},
               {"force", a.force},
               {"json", a.json},
               {"upgrade_only", json_or_null(a.upgrade_only)},
               {"no_delete", a.no_delete},
               {"skip_nodes", a.skip_nodes},
               {"debug", a.debug}};
  return {{"args", args},
          {"url", state.url},
          {"tool", state.tool.string()},
          {"images", image_selection_json(state.images)},
          {"cloner", cloner_selection_json(state.cloner)},
          {"packages", *state.packages}};
}

void debug_dumps(const ServerState& state, const Json& report) {
  // A copy, so erasing `config` for display leaves the real report intact.
  Json shown = report;
  shown.at("_meta").erase("config");
  emit_line(stdout, encode(shown, true).value_or("(report has no JSON form)"));
  emit_line(stdout, encode(state_dump(state), true).value_or("(state has no JSON form)"));
}

std::string failure_text(const Json& failure) {
  if (failure.is_string()) return failure.get<std::string>();
  // Failures may nest: {"errors": ["a", 3]} becomes "a" and "3" on two lines; any other value is
  // shown as its JSON.
  if (failure.is_object() && failure.contains("errors")) return failure_text(failure["errors"]);
  if (failure.is_array()) {
    std::vector<std::string> texts;
    for (const auto& item : failure)
      texts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    return fmt::format("{}", fmt::join(texts, "\n"));
  }
  return failure.dump();
}

bool has_cloner_selection(const ServerState& state) {
  // A list, or true, means a Cloner step; only false means none.
  const bool* all = std::get_if<bool>(&state.cloner);
  return all == nullptr || *all;
}
bool has_provisioner_selection(const ServerState& state) {
  return !std::holds_alternative<std::monostate>(state.images);
}

void image_dry_runs(const ServerState& state, const Json& config, Json& report,
                    const std::string& selected, const SequenceSteps& steps) {
  auto dry_run = [&](const ImageStep& step) {
    // The last argument is true for a dry run and false in image_upgrades; both pass the same
    // config copy.
    const auto result = step(config, report, selected, true);
    if (result.failed) {
      jquit(state, "Error handling images: " + failure_text(result.error), Stage::ImageError);
    }
  };
  // Cloner images go before Provisioner images, in the dry run and the upgrade alike.
  if (has_cloner_selection(state)) dry_run(steps.cloner_images);
  if (has_provisioner_selection(state)) dry_run(steps.provisioner_images);
}

// The images a failed step names as failed; no value when it names none (all failed).
std::optional<std::vector<std::string>> failed_images(const Json& failure) {
  if (!failure.is_object() || !failure.contains("images") || !failure["images"].is_array())
    return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : failure["images"])
    names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
  return names;
}

void image_upgrades(const ServerState& state, const Json& config, Json& report,
                    const std::string& selected, const SequenceSteps& steps,
                    UpgradeRecord& record) {
  auto upgrade = [&](const ImageStep& step, bool cloner) {
    const auto result = step(config, report, selected, false);
    if (result.failed) {
      // Recorded before jquit, with no list when the failure names no images.
      record.image_step_failed(cloner, failed_images(result.error));
      jquit(state, failure_text(result.error), Stage::ImageError);
    }
    // A success value is shown through failure_text too, so text, lists and {"errors": ...}
    // objects print alike.
    jprint(state, failure_text(result.value), Stage::ServerImagePivot);
  };
  if (has_cloner_selection(state)) upgrade(steps.cloner_images, true);
  if (has_provisioner_selection(state)) upgrade(steps.provisioner_images, false);
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

// Why a stored report may not be believed, or nothing: it decides hosts, path and
// repository of a root run, so only root (or whoever runs the tool) may have written it.
std::optional<std::string> untrusted_report(const struct stat& st) {
  // An owner of root or the effective user passes; any other owner is refused, named when the
  // password database knows them.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    const passwd* owner = ::getpwuid(st.st_uid);
    return fmt::format("it is owned by {} (uid {}), not by root", owner ? owner->pw_name : "another user",
                       st.st_uid);
  }
  // Group or other write bits refuse the file: mode 0664 names its group, 0646 names others.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("it is writable by {} (mode {:04o})",
                       (st.st_mode & S_IWOTH) != 0 ? "others" : "its group", st.st_mode & 07777);
  }
  return std::nullopt;
}

// The report of --upgrade-only: an empty one when the file holds no JSON object. The file
// goes unless --no-delete, whether or not it decoded. The checks are made on the opened
// file itself, so nothing can be swapped in between.
Json read_stored_report(const ServerState& state, const fs::path& file) {
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO from
  // blocking the open before fstat rejects anything but a regular file.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) {
      jquit(state, fmt::format("Refusing report file {}: it is a symbolic link", file.string()),
            Stage::SystemicError);
    }
    jquit(state, "Invalid path for input file", Stage::SystemicError);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    jquit(state, "Invalid path for input file", Stage::SystemicError);
  }
  if (const auto why = untrusted_report(st)) {
    jquit(state, fmt::format("Refusing report file {}: {}", file.string(), *why), Stage::SystemicError);
  }
  std::string text;
  // Reads in 64 KiB pieces to the end, retrying on interruption.
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) jquit(state, "Invalid path for input file", Stage::SystemicError);
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::error_code ec;
  // Removal errors are ignored through `ec`; the report is still decoded from the text already
  // read.
  if (!state.args.no_delete) fs::remove(file, ec);
  return report_from_text(text);
}

// The tarball must be one of the store's: its unpacked directory is removed before the
// unpacking, and a report read back from a file must not name any other directory.
std::optional<fs::path> store_tarball(const Json& report, const fs::path& store) {
  const auto tarball = meta_text(report, "tarball");
  if (!tarball || tarball->empty()) return std::nullopt;
  // Normalising first means "/store/../etc/x.tar" is judged as "/etc/x.tar" and refused; only a
  // file directly inside the store passes.
  const fs::path path = fs::path(*tarball).lexically_normal();
  if (path.parent_path() != store.lexically_normal()) return std::nullopt;
  const auto name = path.filename().string();
  // A path like "/store/." normalises to "/store/", whose parent is the store but whose file name
  // is empty, so it is refused here.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return path;
}

void generate_ca_keys(const ServerState& state, const SequenceSteps& steps) {
  jprint(state, "Generating kt-remoted CA keys...", Stage::GeneratingCaKey);
  const ExecResult result = steps.generate_remoted_ca();
  if (result.error) {
    // stderr is shown when it has text, otherwise stdout; the notice below follows even when the
    // key step failed.
    const std::string err = result.err.value_or("");
    const std::string error = err.empty() ? result.out.value_or("") : err;
    jprint(state, fmt::format("Error running 'kt-sshkey --generate-remoted-ca': {}", error),
           Stage::NotifyUser);
  }
  jprint(state,
         "Detected upgrade from 1.x to 2.x, only server upgraded. Please re-run upgrade tool "
         "again to upgrade rest of cluster.",
         Stage::NotifyUser);
}

}  // namespace

// ---- the sequence ----

bool is_release_1x(const std::optional<std::string>& installed_version) {
  if (!installed_version) return false;
  // Only the major number counts: "1.9.2" and "1" are 1.x, "10.0" is not.
  return installed_version->substr(0, installed_version->find('.')) == "1";
}

bool limited_to_server(const Args& args, const std::optional<std::string>& installed_version) {
  return args.server_only || is_release_1x(installed_version);
}

bool image_options_given(const Args& args) {
  return args.all_images || args.all_cloner_images || args.images || args.cloner_images;
}

Json& report_server(const ServerState& state, Json& report, const SequenceSteps& steps) {
  // Members are looked up anew each time: adding one may move the others.
  const std::string selected = meta_text(report, "selected_version").value_or("");
  // With no selected_version the selected text is empty, so the first dashed package is judged
  // Newer and ends the walk.
  const ServerWalk walk = walk_server_packages(*state.packages, selected);
  if (state.args.debug && walk.unreadable_build)
    emit_line(stdout, "DEBUG " + *walk.unreadable_build);
  report["server"] = walk.server;
  report["_meta"]["server"] = walk.mismatch;

  jprint(state, "Versions installed on server: " + joined(walk.versions, ", "),
         Stage::ServerVersions, Json{{"packages", walk.server}});
  if (!state.args.json) emit_line(stdout, "");

  // Stored before the dry runs; the image dry runs get a copy of it.
  report["_meta"]["config"] = steps.get_server_config();

  // A --server-only run or a 1.x server stops after the server's part.
  if (!limited_to_server(state.args, steps.installed_version())) {
    if (!state.args.skip_nodes) {
      steps.client_dry_run(report);
    }
    if (image_options_given(state.args)) {
      // A copy: the image steps add members to `_meta`, which may move `config`.
      const Json config = report.at("_meta").at("config");
      image_dry_runs(state, config, report, selected, steps);
    }
  }

  if (!state.args.json) emit_line(stdout, "");
  if (state.args.debug) debug_dumps(state, report);

  // The file is written only after every dry run and the debug dumps; a write failure goes to
  // jquit.
  const auto file = write_report_file(report, steps.report_dir);
  if (file.failed) {
    jquit(state, "Cannot write the upgrade report: " + file.error, Stage::SystemicError);
  }
  jprint(state, "Dry Run Report", Stage::ServerDryRunReport,
         Json{{"report", report}, {"file", file.value.string()}});
  if (!state.args.json) {
    for (const auto& line : text_report(report, state.args.debug)) emit_line(stdout, line);
  }
  return report;
}

void upgrade_server(const ServerState& state, Json& report, const SequenceSteps& steps) {
  const Args& args = state.args;
  const auto selected_text = meta_text(report, "selected_version");
  // Without it there is nothing to upgrade to or to check the daemon against.
  if (!selected_text) jquit(state, "Invalid upgrade report given", Stage::ServerError);
  const std::string& selected = *selected_text;
  // A missing config becomes null rather than failing.
  const Json config = report.at("_meta").value("config", Json(nullptr));
  // --skip-nodes turns off the report's server flag here; --force can still start the server
  // upgrade below.
  const bool server_needs_upgrade = !args.skip_nodes && meta_flag(report, "server");

  jprint(state, "Selected Version: " + selected, Stage::UpgradeStart);
  // A 1.x server limits the run to itself unless --server-only already does; only in that case are
  // the CA keys made at the end.
  const bool rule_1x = !args.server_only && is_release_1x(steps.installed_version());
  UpgradeRecord record(state,
                       upgrade_plan(args, report, server_needs_upgrade || args.force,
                                    !args.server_only && !rule_1x,
                                    ImageChoice{state.images, state.cloner}),
                       steps.journal);

  if (server_needs_upgrade || args.force) {
    // A report whose tarball is missing or not directly in the store is refused as invalid.
    const auto tarball = store_tarball(report, steps.store);
    if (!tarball) jquit(state, "Invalid upgrade report given", Stage::ServerError);
    const auto unpacked = steps.unpack_release(*tarball);
    if (unpacked.failed) {
      jquit(state, fmt::format("Cannot unpack {}: {}", tarball->string(), unpacked.error),
            Stage::ServerError);
    }
    // Each entry the unpack refused is only reported; the upgrade goes on.
    for (const auto& refused : unpacked.value) {
      eprint(fmt::format("Not unpacked from {}: {}", tarball->string(), refused));
    }
    steps.upgrade_server_packages(selected);
  }
  // The check runs even when nothing was upgraded; the second argument is true when the server was
  // not flagged, even under --force.
  steps.check_server_version(selected, !server_needs_upgrade);

  if (!args.server_only && !rule_1x) {
    bool images_may_follow = true;
    if (!args.skip_nodes) {
      const ClientStepOutcome clients = steps.client_upgrade(report);
      // Done and failed nodes go to the record before images are tried.
      record.nodes_done(clients.upgraded, clients.failed);
      images_may_follow = clients.images_may_follow;
    }
    // Images follow when the client step allows and either the report has an `images` object with
    // members or image options were given.
    if (images_may_follow && (non_empty_object(report, "images") || image_options_given(args))) {
      image_upgrades(state, config, report, selected, steps, record);
    }
  }
  if (rule_1x) generate_ca_keys(state, steps);
  jprint(state, "Upgrade complete!", Stage::ServerUpgradeComplete);
  record.finished();
}

int closing_sequence(const ServerState& state, Json& report, const SequenceSteps& steps) {
  const Args& args = state.args;
  // --upgrade-only replaces whatever report the caller passed with the stored one; otherwise it is
  // built in place.
  if (args.upgrade_only) {
    report = read_stored_report(state, *args.upgrade_only);
  } else {
    report_server(state, report, steps);
  }
  // A dry run ends after the report, with 0.
  if (args.dry_run) return 0;
  if (!args.json) emit_line(stdout, "");

  // Something to do means a flagged server, clients or images, a stopped kt-clientd, or --force.
  if (!args.force && !meta_flag(report, "server") && !meta_flag(report, "any-clients") &&
      !meta_flag(report, "any-images") && !meta_flag(report, "any-cloner-images") &&
      !any_stopped_clientd(report)) {
    jprint(state, "Nothing to upgrade", Stage::ServerNoUpgrade);
    return 0;
  }
  // Under --json or --yes no question is asked; a refusal returns 1 and nothing is upgraded.
  if (!args.json && !args.yes && !steps.ask_yes_no("Continue with upgrade? [y/n] ")) return 1;
  upgrade_server(state, report, steps);
  return 0;
}

}  // namespace kt::upgrade
