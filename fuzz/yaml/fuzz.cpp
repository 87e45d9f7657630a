// YAML settings files: the plain-data reader, and the three settings readers built on it
// (update service, kt-serverd port, client settings).
#include <cstdlib>
#include <stdexcept>

#include "fuzz.hpp"
#include "kt/host/utilities.hpp"
#include "release/settings.hpp"
#include "server/server_api.hpp"
#include "server/server_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kt::fuzz::ScratchDir scratch;
  const auto conf = scratch.path() / "settings.conf";
  kt::fuzz::write_file(conf, kt::fuzz::text_of(data, size));
  try {
    (void)kt::read_yaml(conf, {{"{root}", "/"}});
  } catch (const std::runtime_error&) {
  }
  const auto settings = kt::upgrade::load_service_settings(
      conf, [](const char*) { return std::optional<std::string>(); });
  if (!settings.failed && settings.value.upgrade_url.empty()) abort();
  if (const auto port = kt::upgrade::serverd_port(conf); port && port->empty()) abort();
  try {
    (void)kt::upgrade::read_client_settings(conf);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
