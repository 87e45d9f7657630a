/*
 * Entry point of the upgrade tool: it parses the arguments, derives the API URL, resolves the
 * image selections, detects the node type and its installed packages, and then dispatches.
 * --packages prints the inventory as JSON and returns. The hidden client and image modes run their
 * routine without the server-node check, and any other run needs a server node before the server
 * state and release selection. A std::exception that escapes run becomes a stop at the
 * SystemicError stage.
 */
#include "run.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "events.hpp"
#include "images.hpp"
#include "inventory.hpp"
#include "kt/env.hpp"
#include "kt/prompts.hpp"
#include "kt/utilities.hpp"
#include "node_mode.hpp"
#include "selection.hpp"
#include "server_api.hpp"
#include "state.hpp"

namespace kt::upgrade {

namespace {

constexpr const char* kDefaultServer = "localhost:13201";

// A --cloner-images value that cannot be used ends the run at the UserError stage.
ClonerSelection cloner_or_stop(const StartState& start) {
  auto cloner = cloner_selection(start.args);
  if (cloner.failed) jquit(start, "Cannot use --cloner-images: " + cloner.error, Stage::UserError);
  return cloner.value;
}

// The image list and the checkbox prompt are handed over as callbacks instead of being fetched or
// shown here.
ImageSelection provisioner_images(const StartState& start) {
  return provisioner_selection(
      start.args, [&] { return get_image_list(start); },
      [](std::string_view title, const std::vector<std::string>& choices) {
        return prompt_checkbox(title, choices);
      });
}

// The package report: the inventory as one plain JSON line, whatever --debug says.
int print_package_report(const Packages& packages) {
  const auto text = encode(packages);
  if (!text) {
    eprint("Cannot encode the installed packages");
    return 1;
  }
  // The added newline ends the single JSON line, and the flush pushes it out before the status is
  // returned.
  std::fputs((*text + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

bool hidden_mode_requested(const Args& args) {
  return args.upgrade_client || args.upgrade_image || args.upgrade_cloner_image;
}

// The hidden modes, first match wins; each returns when its routine is done.
void run_hidden_mode(const StartState& start, const std::filesystem::path& tool,
                     const PackagesPtr& packages) {
  const Args& args = start.args;
  if (args.upgrade_client) {
    upgrade_client(ClientState{args, start.url, tool, packages});
  } else if (args.upgrade_image) {
    upgrade_image(ImageState{args, start.url, tool, *args.upgrade_image, packages});
  } else {
    upgrade_cloner_image(ImageState{args, start.url, tool, *args.upgrade_cloner_image, packages});
  }
}

[[noreturn]] void select_release(const ServerState& state) {
  jquit(state, "Release selection is not available in this build", Stage::UserError);
}

int run(const Args& parsed) {
  const StartState start{parsed, api_url(parsed)};
  const ClonerSelection cloner = cloner_or_stop(start);
  const ImageSelection images = provisioner_images(start);

  auto node = get_node_type(start);
  if (node.failed) {
    // With --packages, a failed detection gives only exit status 1 and no stop; otherwise the run
    // stops at the DetectPackages stage.
    if (start.args.packages) return 1;
    jquit(start, node.error, Stage::DetectPackages);
  }
  auto& [node_type, inventory] = node.value;
  if (start.args.packages) return print_package_report(inventory);

  const auto tool = KT_ROOT() / "usr/sbin/kt-upgrade";
  const auto packages = std::make_shared<Packages>(std::move(inventory));
  const bool hidden_mode = hidden_mode_requested(start.args);
  // The server-node check applies only outside the hidden modes.
  if (node_type != "server" && !hidden_mode)
    jquit(start, "Please run command on the Kestrune server node", Stage::DetectPackages);
  if (hidden_mode) {
    run_hidden_mode(start, tool, packages);
    return 0;
  }

  const ServerState state{start.args, start.url, tool, images, cloner, packages};
  // With --json, the stage catalogue is printed before release selection.
  if (state.args.json) print_stage_catalogue(state.args);
  select_release(state);
}

}  // namespace

std::string api_url(const Args& args) {
  // An empty --base-url would give "http:///api"; it counts as not given.
  std::string base;
  if (args.base_url && !args.base_url->empty()) {
    base = *args.base_url;
  } else {
    base = get_server_url().value_or(kDefaultServer);
  }
  return "http://" + base + "/api";
}

// The arguments are parsed outside the try, so the catch can still hand them to jquit.
int run_main(int argc, const char* const* argv) {
  const Args args = arguments(argc, argv);
  try {
    return run(args);
  } catch (const std::exception& error) {
    // Whatever escapes a routine still ends the run as a stop, in the stream when asked.
    jquit(args, error.what(), Stage::SystemicError);
  }
}

}  // namespace kt::upgrade
