/*
 * Small helpers shared by the image steps: picking the expected version, joining command words for
 * debug lines, testing a package map against one version, and reading JSON members and values as
 * copies or text.
 */
#include "images/image_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kt::upgrade::image_tools {

std::string expected_version(const Args& args, std::string_view selected_version) {
  return args.expected_version.value_or(std::string(selected_version));
}

std::string command_text(const std::vector<std::string>& command) {
  return fmt::format("{}", fmt::join(command, " "));
}

bool any_differs(const Json& packages, std::string_view expected) {
  if (!packages.is_object()) return false;
  for (const auto& item : packages.items()) {
    // Returns at the first mismatch, and a version of any non-text type counts as differing. An
    // empty map, or a value that is not an object, differs nowhere.
    if (!item.value().is_string() || item.value().get<std::string>() != expected) return true;
  }
  return false;
}

Json member(const Json& object, const char* name, const Json& fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(name);
  return found == object.end() ? fallback : *found;
}

std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace kt::upgrade::image_tools
