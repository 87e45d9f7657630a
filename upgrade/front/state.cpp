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

}  // namespace kt::upgrade
