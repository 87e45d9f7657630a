/*
 * Gathers the version, the store path, the distro and the architecture on the first call, then
 * returns the same values to every caller.
 */
#include "state.hpp"

#include "kt/env.hpp"
#include "kt/host.hpp"
#include "kt/version.hpp"

namespace kt::upgrade {

const StartupValues& startup() {
  // Being a function-local static, it is filled only once, so later calls do not query the host
  // again.
  static const StartupValues values{
      get_version(),
      KT_SOFTWARE() / "kestrune",
      get_distro(),
      get_arch(),
  };
  return values;
}

}  // namespace kt::upgrade
