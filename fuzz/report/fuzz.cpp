// Upgrade report files read back with --upgrade-only: the text report, the report's own
// JSON form read back, and the whole upgrade phase with every outside step stubbed out.
// The first byte picks options; the rest is the file.
#include <cstdlib>

#include "front/state.hpp"
#include "fuzz.hpp"
#include "kt/host/utilities.hpp"
#include "report/report.hpp"
#include "report/sequence.hpp"

namespace fs = std::filesystem;
using kt::Json;

namespace {

// Each outside step gets a fixed answer, so closing_sequence runs without a server, packages,
// prompts or nodes.
kt::upgrade::SequenceSteps stub_steps(const fs::path& scratch) {
  kt::upgrade::SequenceSteps steps;
  steps.get_server_config = [] { return Json::object(); };
  steps.check_server_version = [](std::string_view, bool) {};
  steps.upgrade_server_packages = [](std::string_view) {};
  steps.unpack_release = [](const fs::path&) {
    return kt::Result<std::vector<std::string>>::ok({"member: refused"});
  };
  steps.store = "/kestrune/software/kestrune";  // only compared with, never touched
  steps.installed_version = [] { return std::optional<std::string>("2.24.03-7"); };
  steps.generate_remoted_ca = [] { return kt::ExecResult{}; };
  steps.ask_yes_no = [](std::string_view) { return true; };
  steps.report_dir = scratch;
  steps.client_dry_run = [](Json&) {};
  steps.client_upgrade = [](Json&) { return kt::upgrade::ClientStepOutcome{}; };
  // Both image steps succeed and hand back the report they were given, unchanged.
  const auto image_step = [](const Json&, Json& report, std::string_view, bool) {
    return kt::Result<Json, Json>::ok(report);
  };
  steps.cloner_images = image_step;
  steps.provisioner_images = image_step;
  steps.journal = [](const kt::upgrade::JournalEntry&) { return kt::Result<bool>::ok(true); };
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kt::fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one directory serves every run of the process; report.json in it is overwritten on
  // each run.
  static const kt::fuzz::ScratchDir scratch;
  // An empty input has no option byte, so there is nothing to run.
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const auto text = kt::fuzz::text_of(data + 1, size - 1);

  const Json report = kt::upgrade::report_from_text(text);
  // Whatever the text, the reader must give back an object whose "_meta" is an object.
  if (!report.is_object() || !report.contains("_meta") || !report["_meta"].is_object()) abort();
  (void)kt::upgrade::text_report(report, options & 1);
  // Round trip: whenever the report encodes, reading that encoding back must give the same report.
  if (const auto line = kt::encode(report)) {
    if (kt::upgrade::report_from_text(*line) != report) abort();
  }

  const fs::path file = scratch.path() / "report.json";
  // The raw text is written, not the parsed report, so the upgrade phase reads exactly what the
  // input held.
  kt::fuzz::write_file(file, text);
  kt::upgrade::ServerState state;
  state.args.upgrade_only = file.string();
  state.args.no_delete = true;
  state.args.json = true;
  state.args.yes = true;
  // Option bits: 1 turns on debug (and sets the text report flag above), 2 force, 4 server only, 8
  // skip nodes.
  state.args.debug = options & 1;
  state.args.force = options & 2;
  state.args.server_only = options & 4;
  state.args.skip_nodes = options & 8;
  state.packages = std::make_shared<kt::upgrade::Packages>(kt::upgrade::Packages::object());
  Json stored;
  try {
    // While this lives, exit() in the sequence throws Exited, caught below, so the fuzzer keeps
    // running.
    const kt::fuzz::ExitCatcher stops;
    (void)kt::upgrade::closing_sequence(state, stored, stub_steps(scratch.path()));
  } catch (const kt::fuzz::Exited&) {
  }
  return 0;
}
