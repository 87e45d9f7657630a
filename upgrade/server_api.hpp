#pragma once
// The driver's side of the local server daemon (kt-serverd): where it listens and what the
// driver asks of it.
#include <filesystem>
#include <optional>
#include <string>

#include "kt/json.hpp"
#include "state.hpp"

namespace kt::upgrade {

// KT_ROOT/etc/kestrune/kt-serverd.conf.
std::filesystem::path serverd_conf_path();

// "localhost:{port}" from the `port` of the daemon's configuration file at `conf`; no value
// when the file is missing, unreadable, not YAML, or has no usable port.
std::optional<std::string> local_server_url(const std::filesystem::path& conf);

// The daemon's address on this machine, from kt-serverd.conf under KT_ROOT.
std::optional<std::string> get_server_url();

// The Provisioner image catalogue of `image/all`: image identifier -> image record, and
// image name -> identifier.
struct ImageCatalogue {
  Json images = Json::object();
  Json names = Json::object();
};

// Asks the daemon for the image catalogue; failures to get it end the run.
ImageCatalogue get_image_list(const StartState& state);

}  // namespace kt::upgrade
