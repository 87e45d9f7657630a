#pragma once
// The tool's hidden mode on a compute node: upgrade this node's suite packages.
#include "front/state.hpp"

namespace kt::upgrade {

// Runs the node-side upgrade; returns when it is done (main then exits with status 0).
void upgrade_client(const ClientState& state);

}  // namespace kt::upgrade
