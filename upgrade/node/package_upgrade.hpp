#pragma once
// DNF upgrades of the suite packages, as the server, the nodes and the images run them.
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "front/cli.hpp"
#include "kt/host/result.hpp"

namespace kt::upgrade {

// Each pair becomes one DNF word "--{key}={value}", in order.
using NamedFlags = std::vector<std::pair<std::string, std::string>>;

// `run` of the inventory: the command words and the time limit (--timeout text).
using CommandRunner =
    std::function<Result<std::string>(const std::vector<std::string>&, const OptText&)>;
CommandRunner default_runner();

// "dnf upgrade", the flags, "-y": the packages or files follow.
std::vector<std::string> dnf_upgrade_command(const NamedFlags& flags);

// dnf upgrade of packages by name.
Result<std::monostate> upgrade_packages(const Args& args, const std::vector<std::string>& packages,
                                        const OptText& timeout, const NamedFlags& flags = {},
                                        const CommandRunner& runner = default_runner());
template <class State>
Result<std::monostate> upgrade_packages(const State& state,
                                        const std::vector<std::string>& packages,
                                        const OptText& timeout, const NamedFlags& flags = {},
                                        const CommandRunner& runner = default_runner()) {
  return upgrade_packages(state.args, packages, timeout, flags, runner);
}

struct FallbackOptions {
  NamedFlags flags;                         // given to both attempts
  CommandRunner runner = default_runner();  // runs each DNF command
  std::string repo_id;                      // the server's repository: the only one the retry enables
};

// The upgrade by name, and when it fails a second one from the server's repository alone (another
// repository may be out of reach); with --debug each failure is shown. The second attempt's
// failure is the result.
Result<std::monostate> upgrade_with_fallback(const Args& args,
                                             const std::vector<std::string>& packages,
                                             const FallbackOptions& options);

}  // namespace kt::upgrade
