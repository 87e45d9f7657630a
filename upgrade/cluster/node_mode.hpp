#pragma once
// The tool's hidden mode on a compute node: upgrade this node's suite packages from the
// repository the server daemon serves, then restart kt-clientd.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "front/state.hpp"

namespace kt::upgrade {

// Where the node's DNF finds the server's repository (independent of KT_ROOT).
inline const std::filesystem::path kRepoFile = "/etc/yum.repos.d/kestrune.repo";

// The repository id the narrower second upgrade attempt enables alone.
std::string repo_id(std::string_view distro);
// INJECT_REPO filled in: six lines, no line feed after the last.
std::string inject_repo_text(std::string_view distro, std::string_view arch,
                             std::string_view server_url);
// Writes the text as the whole file: a fresh name beside it, renamed into place.
void write_repo_file(const std::filesystem::path& path, std::string_view text);

// The version file against --expected-version. Without `verify` a match ends the run
// (status 0); otherwise (match, installed version).
std::pair<bool, std::string> check_client_version(const ClientState& state, bool verify = false);
// Stops kt-clientd, upgrades and checks the packages, starts kt-clientd; ends the run on
// any failure.
void upgrade_client_packages(const ClientState& state, std::string_view selected_version);
// Runs the node-side upgrade; returns when it is done (main then exits with status 0).
void upgrade_client(const ClientState& state);

}  // namespace kt::upgrade
