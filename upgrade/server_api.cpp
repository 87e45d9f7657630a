#include "server_api.hpp"

#include <exception>
#include <system_error>

#include "events.hpp"
#include "kt/env.hpp"
#include "kt/utilities.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// The port as written: a whole number or a non-empty text; anything else gives no address.
std::optional<std::string> port_text(const Json& port) {
  if (port.is_number_integer()) return port.dump();
  if (port.is_string() && !port.get<std::string>().empty()) return port.get<std::string>();
  return std::nullopt;
}

}  // namespace

fs::path serverd_conf_path() { return KT_ROOT() / "etc/kestrune/kt-serverd.conf"; }

std::optional<std::string> local_server_url(const fs::path& conf) {
  std::error_code ec;
  if (!fs::exists(conf, ec)) return std::nullopt;
  std::optional<Json> document;
  try {
    document = read_yaml(conf);
  } catch (const std::exception&) {
    // Callers fall back to the default address; the daemon itself reports a broken file.
    return std::nullopt;
  }
  if (!document || !document->is_object() || !document->contains("port")) return std::nullopt;
  auto port = port_text((*document)["port"]);
  if (!port) return std::nullopt;
  return "localhost:" + *port;
}

std::optional<std::string> get_server_url() { return local_server_url(serverd_conf_path()); }

ImageCatalogue get_image_list(const StartState& state) {
  jquit(state, "Asking kt-serverd for its Provisioner images is not available in this build",
        Stage::ServerError);
}

}  // namespace kt::upgrade
