#pragma once
// What the Provisioner and Cloner steps share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/events.hpp"
#include "front/state.hpp"
#include "images/images.hpp"
#include "kt/host/json.hpp"

namespace kt::upgrade::image_tools {

constexpr const char* kNoServerUrl = "Cannot resolve server URL, skipping upgrade of clients";

// --expected-version when given, else the report's selected version.
std::string expected_version(const Args& args, std::string_view selected_version);

// The words joined by spaces, for the debug lines.
std::string command_text(const std::vector<std::string>& command);

// The versions of a package map that differ from `expected` (a non-text version differs).
bool any_differs(const Json& packages, std::string_view expected);

// A copy of an object member, or of `fallback` when the value is no object or lacks it. A copy:
// callers pass temporaries as the fallback, which a reference would outlive.
Json member(const Json& object, const char* name, const Json& fallback);

// A text as itself, anything else in its JSON form.
std::string as_text(const Json& value);

// One run of kt-provision or kt-image: the tool and the values its command lines carry.
struct ToolRun {
  const ServerState& state;
  const CommandRunner& runner;
  std::string tool;
  std::string server_url;
  std::string expected;

  void debug(std::string_view text) const {
    if (state.args.debug) emit_line(stdout, text);
  }
};

}  // namespace kt::upgrade::image_tools
