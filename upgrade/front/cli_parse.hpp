#pragma once
// The parser behind `arguments`, without the process exit, so callers can see what a
// command line gives.
#include <string>
#include <variant>
#include <vector>

#include "front/cli.hpp"

namespace kt::upgrade {

// A command line that ends the program: help or the version (code 0, text on stdout) or a
// usage error (code 2, usage line and one error line on stderr).
struct UsageExit {
  int code = 0;
  std::string out;
  std::string err;
};

// `words` is the whole command line, program name first.
std::variant<Args, UsageExit> parse_arguments(const std::vector<std::string>& words);

// "usage: kt-upgrade ..." on one line, without a line end.
std::string usage_line();

// "kt-upgrade VERSION" and a line end: the tool's own version (that of its package), not the
// suite's.
std::string version_text();

// The help text: usage line, then one entry per visible option.
std::string help_text();

}  // namespace kt::upgrade
