/*
 * Builds and runs DNF upgrade commands for named packages through a replaceable CommandRunner.
 * upgrade_with_fallback makes a first attempt with the caller's flags. If that attempt fails, it
 * makes a second one that disables every repository but repo_id, and then returns the second
 * attempt's result.
 */
#include "node/package_upgrade.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "front/events.hpp"
#include "front/inventory.hpp"
#include "kt/host/utilities.hpp"

namespace kt::upgrade {

// Passes the command words and the time limit to run unchanged.
CommandRunner default_runner() {
  return [](const std::vector<std::string>& command, const OptText& timeout) {
    return run(command, timeout);
  };
}

std::vector<std::string> dnf_upgrade_command(const NamedFlags& flags) {
  std::vector<std::string> command{"dnf", "upgrade"};
  // Example: flags {{"setopt", "exit_on_lock=True"}} give "dnf upgrade --setopt=exit_on_lock=True
  // -y"; callers append package names after "-y".
  for (const auto& [key, value] : flags) command.push_back(fmt::format("--{}={}", key, value));
  command.emplace_back("-y");
  return command;
}

Result<std::monostate> upgrade_packages(const Args& args, const std::vector<std::string>& packages,
                                        const OptText& timeout, const NamedFlags& flags,
                                        const CommandRunner& runner) {
  using R = Result<std::monostate>;
  auto command = dnf_upgrade_command(flags);
  command.insert(command.end(), packages.begin(), packages.end());
  if (args.debug) emit_line(stdout, fmt::format("DEBUG {}", fmt::join(command, " ")));
  // Only the failure flag and error text are used; the runner's output on success is dropped.
  const auto result = runner(command, timeout);
  if (result.failed) return R::fail(result.error);
  return R::ok({});
}

Result<std::monostate> upgrade_with_fallback(const Args& args,
                                             const std::vector<std::string>& packages,
                                             const FallbackOptions& options) {
  const auto first = upgrade_packages(args, packages, args.timeout, options.flags, options.runner);
  if (!first.failed) return first;
  if (args.debug) eprint(fmt::format("Error [1]: {}", first.error));
  // The caller's flags come first, then "--disablerepo=*" and "--enablerepo=<repo_id>". Disabling
  // all repositories and then enabling one leaves only the server's repository for the retry.
  NamedFlags only_ours = options.flags;
  only_ours.emplace_back("disablerepo", "*");
  only_ours.emplace_back("enablerepo", options.repo_id);
  const auto second = upgrade_packages(args, packages, args.timeout, only_ours, options.runner);
  if (second.failed && args.debug) eprint(fmt::format("Error [2]: {}", second.error));
  return second;
}

}  // namespace kt::upgrade
