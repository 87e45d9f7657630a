#pragma once
// The upgrade sequence: the dry run that writes the report, the closing sequence of a server
// run, and the upgrade phase that works from the report.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/state.hpp"
#include "report/journal.hpp"
#include "kt/host/host.hpp"
#include "kt/host/json.hpp"
#include "kt/host/result.hpp"
#include "kt/host/utilities.hpp"

namespace kt::upgrade {

// A Cloner or Provisioner step: (configuration, report, selected version, dry run) ->
// (failure: a text or a list of texts; success: a text, or the filled report).
using ImageStep = std::function<Result<Json, Json>(
    const Json& config, Json& report, std::string_view selected_version, bool dry_run)>;

// What the client step of the upgrade phase did.
struct ClientStepOutcome {
  bool images_may_follow = true;  // false: skip the image steps
  std::vector<std::string> upgraded;
  std::vector<std::string> failed;
};

// Everything the sequence calls outside this module.
struct SequenceSteps {
  std::function<Json()> get_server_config;
  std::function<void(std::string_view selected_version, bool restarted)> check_server_version;
  std::function<void(std::string_view selected_version)> upgrade_server_packages;
  // Removes the tarball's unpacked directory and unpacks it into the store; fails with why.
  std::function<Result<std::vector<std::string>>(const std::filesystem::path& tarball)>
      unpack_release;
  std::filesystem::path store = startup().store;
  std::function<std::optional<std::string>()> installed_version;
  std::function<ExecResult()> generate_remoted_ca;
  std::function<bool(std::string_view question)> ask_yes_no;
  std::filesystem::path report_dir = system_temp_dir();

  std::function<void(Json& report)> client_dry_run;
  std::function<ClientStepOutcome(Json& report)> client_upgrade;
  ImageStep cloner_images;
  ImageStep provisioner_images;
  JournalSink journal = send_journal_entry;  // the record of the upgrade phase
};

// The major number of a version text is 1.
bool is_release_1x(const std::optional<std::string>& installed_version);
// --server-only, or the 1.x rule.
bool limited_to_server(const Args& args, const std::optional<std::string>& installed_version);
// One of --all-images, --all-cloner-images, --images, --cloner-images.
bool image_options_given(const Args& args);

// The dry run: fills the report, writes the report file, emits and shows the report.
Json& report_server(const ServerState& state, Json& report, const SequenceSteps& steps);

// The upgrade phase, from a report of this run or one read back from a file.
void upgrade_server(const ServerState& state, Json& report, const SequenceSteps& steps);

// From the release selection's report to the end of the run; the result is the exit status.
int closing_sequence(const ServerState& state, Json& report, const SequenceSteps& steps);

}  // namespace kt::upgrade
