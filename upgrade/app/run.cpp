/*
 * Drives a kt-upgrade run from parsed arguments to exit status. It first settles the cloner and
 * provisioner image choices, stops through jquit on a bad cloner choice, and may end early with a
 * status from the machine paths. It then builds the ServerState and, in server_run, binds the
 * machine's own systemd, package manager, sleeping and client session into ServerUpgradeSteps and
 * SequenceSteps for closing_sequence. Those lambdas capture the state, server steps and session by
 * reference, so all three are locals of server_run that live until closing_sequence returns.
 */
#include "app/run.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "cluster/clients.hpp"
#include "front/events.hpp"
#include "images/images.hpp"
#include "front/inventory.hpp"
#include "kt/host/env.hpp"
#include "kt/host/prompts.hpp"
#include "kt/host/utilities.hpp"
#include "kt/host/version.hpp"
#include "kt/link/nodes.hpp"
#include "node/dispatch.hpp"
#include "release/release_selection.hpp"
#include "release/release_store.hpp"
#include "report/report.hpp"
#include "report/sequence.hpp"
#include "images/selection.hpp"
#include "server/server_api.hpp"
#include "server/server_upgrade.hpp"
#include "front/state.hpp"

namespace kt::upgrade {

namespace {

ClonerSelection cloner_or_stop(const StartState& start) {
  auto cloner = cloner_selection(start.args);
  // An invalid cloner choice ends the run as a user error; otherwise the selection's value is
  // returned.
  if (cloner.failed) jquit(start, "Cannot use --cloner-images: " + cloner.error, Stage::UserError);
  return cloner.value;
}

ImageSelection provisioner_images(const StartState& start) {
  // The image-list fetch and the checkbox prompt are passed in as callables, so
  // provisioner_selection decides whether to call them.
  return provisioner_selection(
      start.args, [&] { return get_image_list(start); },
      [](std::string_view title, const std::vector<std::string>& choices) {
        return prompt_checkbox(title, choices);
      });
}

// The server upgrade on this machine: its systemd, its package manager, its daemon.
ServerUpgradeSteps server_upgrade_steps(const ServerState& state, DaemonControl& daemons) {
  ServerUpgradeSteps steps;
  // A raw pointer: the DaemonControl is owned by server_run's unique_ptr, which outlives these
  // steps.
  steps.daemons = &daemons;
  steps.wait_for_server = [&state] { wait_for_server(state); };
  steps.check_installed_versions = [&state] { return check_installed_versions(state); };
  steps.upgrade_from_store = [&state](std::string_view version) {
    // Every store upgrade gets the --timeout text from the arguments as its time limit.
    return upgrade_packages_from_store(state, version, state.args.timeout);
  };
  // The real pause, where the tests record the length instead.
  steps.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  return steps;
}

// The report and sequence steps of this build.
SequenceSteps sequence_steps(const ServerState& state, const ServerUpgradeSteps& server,
                             ClientSession& session) {
  // Each step only forwards to the routine it names, with the state, session and server steps
  // captured by reference.
  SequenceSteps steps;
  steps.client_dry_run = [&state, &session](Json& report) {
    pivot_to_clients_dry_run(state, report, session);
  };
  steps.client_upgrade = [&state, &session](Json& report) {
    return pivot_to_clients(state, report, session);
  };
  steps.get_server_config = [&state] { return get_server_config(state); };
  steps.check_server_version = [&state](std::string_view version, bool restarted) {
    check_server_version(state, version, restarted);
  };
  steps.upgrade_server_packages = [&state, &server](std::string_view version) {
    upgrade_server_packages(state, version, server);
  };
  steps.unpack_release = [](const std::filesystem::path& tarball) {
    return unpack_release(tarball);
  };
  steps.installed_version = [] { return get_version(); };
  steps.generate_remoted_ca = [] {
    // The remoted CA is made by running the kt-sshkey command line through execute.
    return execute(std::string("kt-sshkey --generate-remoted-ca"));
  };
  steps.ask_yes_no = [](std::string_view question) { return ask_yes_no(question); };
  steps.cloner_images = [&state](const Json& config, Json& report, std::string_view version,
                                 bool dry_run) {
    return pivot_to_cloner_images(state, config, report, version, dry_run);
  };
  steps.provisioner_images = [&state](const Json& config, Json& report,
                                      std::string_view version, bool dry_run) {
    return pivot_to_images(state, config, report, version, dry_run);
  };
  return steps;
}

// The socket-owner check comes before any daemon is touched, so an unsupported build stops as a
// systemic error first.
int server_run(const ServerState& state) {
  // kt-serverd is believed only after its socket's owner is checked: a libcurl that cannot
  // stop a call there would let that check fall away unseen.
  if (const auto why = local_owner_check_unsupported()) jquit(state, *why, Stage::SystemicError);
  // Held for the whole function, because the server steps keep only a raw pointer to it.
  const auto daemons = systemd_daemon_control();
  const ServerUpgradeSteps server = server_upgrade_steps(state, *daemons);
  ClientSession session;  // the SSH password lives here, for this run only
  const SequenceSteps steps = sequence_steps(state, server, session);
  // The report directory is checked before the release is chosen and the closing sequence runs.
  require_report_dir(state, steps.report_dir);
  Json report = select_release(state);
  return closing_sequence(state, report, steps);
}

int run(const Args& parsed) {
  const StartState start{parsed, api_url(parsed)};
  const ClonerSelection cloner = cloner_or_stop(start);
  const ImageSelection images = provisioner_images(start);

  MachineInventory machine;
  // A status from the machine paths ends the run early with that status; a run that goes on keeps
  // machine.packages for the shared state.
  if (const auto status = run_machine_paths(start, machine)) return *status;

  const ServerState state{start.args, start.url, installed_tool(), images, cloner, machine.packages};
  // In JSON mode the stage catalogue is printed before anything in the server run.
  if (state.args.json) print_stage_catalogue(state.args);
  return server_run(state);
}

}  // namespace

int run_main(int argc, const char* const* argv) {
  const Args args = arguments(argc, argv);
  // Arguments are parsed before the try, so only errors escaping run are turned into a
  // systemic-error stop, carrying the exception's text and written as an event when JSON is asked
  // for.
  try {
    return run(args);
  } catch (const std::exception& error) {
    // Whatever escapes a routine still ends the run as a stop, in the stream when asked.
    jquit(args, error.what(), Stage::SystemicError);
  }
}

}  // namespace kt::upgrade
