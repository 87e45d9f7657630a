#pragma once
// The command line of kt-upgrade: one member per option under its destination name.
#include <optional>
#include <string>
#include <vector>

namespace kt::upgrade {

using OptText = std::optional<std::string>;

struct Args {
  bool download_only = false;
  bool skip_download = false;
  bool list_versions = false;
  bool select_version = false;
  OptText selected_version;
  bool select_images = false;
  OptText images;
  bool all_images = false;
  OptText cloner_images;
  bool all_cloner_images = false;
  bool server_only = false;
  bool dry_run = false;
  bool password = false;
  bool remoted = false;
  bool yes = false;
  OptText temp_dir;
  OptText base_url;
  OptText timeout;
  OptText channel = std::string("release");
  bool ignore_checksum = false;
  // hidden
  bool force = false;
  bool json = false;
  OptText upgrade_only;
  bool no_delete = false;
  bool packages = false;
  OptText node;
  OptText expected_version;
  OptText config;
  OptText inject_repo;
  bool skip_nodes = false;
  bool upgrade_client = false;
  OptText upgrade_image;
  OptText upgrade_cloner_image;
  bool debug = false;
};

// Parses argv. Help exits 0; a usage error prints the usage line and a one-line error
// naming the option on stderr and exits 2.
Args arguments(int argc, const char* const* argv);

// What the node build does not serve, named ("--list-versions"): of the options given that no
// node path reads, the first in the help's order; "the server run" when neither the package
// report nor a node or image mode is asked for. Nothing when the node build serves it all.
std::optional<std::string> server_only_option(const Args& args);

}  // namespace kt::upgrade
