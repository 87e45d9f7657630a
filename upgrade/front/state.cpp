/*
 * Computes the start-up values once, on first use, and builds the daemon API address from
 * --base-url or the configured lookup.
 */
#include "front/state.hpp"

#include "kt/host/env.hpp"
#include "kt/host/host.hpp"
#include "kt/host/version.hpp"

namespace kt::upgrade {

const StartupValues& startup() {
  static const StartupValues values{
      get_version(),
      KT_SOFTWARE() / "kestrune",
      get_distro(),
      get_arch(),
  };
  return values;
}

std::string api_url(const Args& args,
                    const std::function<std::optional<std::string>()>& configured) {
  std::string base;
  if (args.base_url && !args.base_url->empty()) {
    base = *args.base_url;
  } else {
    base = configured().value_or("localhost:13201");
  }
  return "http://" + base + "/api";
}

}  // namespace kt::upgrade
