#pragma once
// The tool's hidden mode on a compute node: upgrade this node's suite packages from the
// repository the server daemon serves, then restart kt-clientd.
#include <string>
#include <string_view>
#include <utility>

#include "front/state.hpp"

namespace kt::upgrade {

// The version file against --expected-version. Without `verify` a match ends the run
// (status 0); otherwise (match, installed version).
std::pair<bool, std::string> check_client_version(const ClientState& state, bool verify = false);
// Stops kt-clientd, upgrades and checks the packages, starts kt-clientd; ends the run on
// any failure.
void upgrade_client_packages(const ClientState& state, std::string_view selected_version);
// Runs the node-side upgrade; returns when it is done (main then exits with status 0).
void upgrade_client(const ClientState& state);

}  // namespace kt::upgrade
