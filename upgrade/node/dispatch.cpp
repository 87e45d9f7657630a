#include "node/dispatch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "front/events.hpp"
#include "front/inventory.hpp"
#include "kt/host/env.hpp"
#include "kt/host/utilities.hpp"
#include "node/clientd_record.hpp"
#include "node/image_mode.hpp"
#include "node/node_mode.hpp"

namespace kt::upgrade {

namespace {

// The package report: the inventory as one plain JSON line, whatever --debug says. Before it,
// on standard error, the note of a kt-clientd this tool stopped and did not see back.
int print_package_report(const Packages& packages) {
  const auto text = encode(packages);
  if (!text) {
    eprint("Cannot encode the installed packages");
    return 1;
  }
  if (clientd_record_exists()) eprint(kClientdStoppedLine);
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

}  // namespace

std::filesystem::path installed_tool() { return KT_ROOT() / "usr/sbin/kt-upgrade"; }

std::optional<int> run_machine_paths(const StartState& start, MachineInventory& inventory) {
  auto node = get_node_type(start);
  if (node.failed) {
    if (start.args.packages) return 1;
    jquit(start, node.error, Stage::DetectPackages);
  }
  auto& [node_type, packages] = node.value;
  if (start.args.packages) return print_package_report(packages);

  inventory = {node_type, std::make_shared<Packages>(std::move(packages))};
  const bool hidden_mode = hidden_mode_requested(start.args);
  if (inventory.node_type != "server" && !hidden_mode)
    jquit(start, "Please run command on the Kestrune server node", Stage::DetectPackages);
  if (!hidden_mode) return std::nullopt;
  run_hidden_mode(start, installed_tool(), inventory.packages);
  return 0;
}

int run_node_main(int argc, const char* const* argv) {
  const Args args = arguments(argc, argv);
  if (const auto option = server_only_option(args)) {
    eprint(fmt::format("kt-upgrade: this build runs on compute nodes and in images; {} is served "
                       "only by the server program, /usr/sbin/kt-upgrade on the server node",
                       *option));
    return 2;
  }
  try {
    // A node has no daemon configuration of its own to read the API's port from.
    const StartState start{args, api_url(args, [] { return std::optional<std::string>(); })};
    MachineInventory inventory;
    if (const auto status = run_machine_paths(start, inventory)) return *status;
    // Only reached without --packages or a hidden mode, which server_only_option refused.
    return 2;
  } catch (const std::exception& error) {
    jquit(args, error.what(), Stage::SystemicError);
  }
}

}  // namespace kt::upgrade
