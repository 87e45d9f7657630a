#pragma once
// The whole run of kt-upgrade, in the order main takes it: the dispatch to the package
// report, a hidden mode or the server run, each handed the phases it calls.

namespace kt::upgrade {

// Parses the command line and takes the run's path; the result is the exit status. Stops
// through jquit and usage errors end the process themselves.
int run_main(int argc, const char* const* argv);

}  // namespace kt::upgrade
