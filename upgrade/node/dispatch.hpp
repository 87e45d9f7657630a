#pragma once
// The paths a run takes on any machine once its image selection is fixed: the package report,
// or a node or image mode. Both builds of the tool take them alike.
#include <filesystem>
#include <optional>
#include <string>

#include "front/state.hpp"

namespace kt::upgrade {

// The machine's kind ("server", ...) and its suite packages.
struct MachineInventory {
  std::string node_type;
  PackagesPtr packages;
};

// Where the server program is installed, and every node build beside it.
std::filesystem::path installed_tool();

// Reads the inventory, then prints the package report (--packages) or runs the hidden mode that
// is asked for: the run's exit status then. On a server node without either, no status: the
// server run follows, with `inventory` filled. Ends the run where no suite package is installed,
// and on any other machine.
std::optional<int> run_machine_paths(const StartState& start, MachineInventory& inventory);

// The node build's whole run: what it serves, or one line saying that the server program serves
// the rest.
int run_node_main(int argc, const char* const* argv);

}  // namespace kt::upgrade
