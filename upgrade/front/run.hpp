#pragma once
// The whole run of kt-upgrade, in the order main takes it.
#include <string>

#include "front/cli.hpp"

namespace kt::upgrade {

// The daemon's API: "http://{base}/api", the base being --base-url when given, else the
// address in kt-serverd.conf, else localhost:13201.
std::string api_url(const Args& args);

// Parses the command line and takes the run's path; the result is the exit status. Stops
// through jquit and usage errors end the process themselves.
int run_main(int argc, const char* const* argv);

}  // namespace kt::upgrade
