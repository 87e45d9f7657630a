// The installed suite version and version comparison.
#include "kt/host/version.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "kt/host/files.hpp"
#include "kt/host/env.hpp"
#include "kt/host/utilities.hpp"

namespace kt {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  // Empty or whitespace-only text gives an empty string.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    // There is always at least one part. "" gives one empty part, and "1..2" gives "1", "", "2".
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

long long whole_number(std::string_view field, std::string_view version) {
  // The conversion goes through maybe_int. A field it rejects throws with both the field and the
  // whole version.
  if (auto number = maybe_int(Json(std::string(field)))) return *number;
  throw std::invalid_argument(fmt::format("Invalid version '{}': '{}' is not a whole number", version, field));
}

std::string_view dotted_field(const std::vector<std::string_view>& fields, std::size_t index,
                              std::string_view version) {
  if (index < fields.size()) return fields[index];
  throw std::invalid_argument(fmt::format("Invalid version '{}': it has fewer than {} dotted fields", version, index + 1));
}

}  // namespace

std::optional<std::string> get_version(const std::optional<fs::path>& root) {
  const fs::path file = root.value_or(KT_ROOT()) / "usr/libexec/kestrune/version";
  std::error_code ec;
  // A missing file, or a path that runs through a non-directory, means no version. Any other error
  // from exists() is thrown.
  if (!fs::exists(file, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      throw fs::filesystem_error("Cannot read the version file", file, ec);
    return std::nullopt;
  }
  std::string text = files::read_all(file);
  // Every CR and LF is dropped, not only the trailing ones, before trimming.
  std::erase(text, '\n');
  std::erase(text, '\r');
  return trim(text);
}

std::string command_version(std::string_view command, const std::optional<fs::path>& root) {
  return fmt::format("{} [kestrune {}]", command, get_version(root).value_or("unknown"));
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto cut = [](std::string_view version) {
    const auto dash = version.find('-');
    if (dash == std::string_view::npos)
      throw std::invalid_argument(fmt::format("Invalid version '{}': no release part", version));
    // The cut is at the first dash: the dotted fields come before it and the release after it.
    return std::pair{split(version.substr(0, dash), '.'), version.substr(dash + 1)};
  };
  const auto [a_fields, a_release] = cut(a);
  const auto [b_fields, b_release] = cut(b);
  const auto order = [](long long x, long long y) { return x > y ? 1 : (x < y ? -1 : 0); };
  // Only the first three dotted fields count, compared as numbers. For example, "1.10.0-2" against
  // "1.9.5-7" gives 1 at the second field, before the releases are looked at.
  for (std::size_t i = 0; i < 3; ++i) {
    const long long x = whole_number(dotted_field(a_fields, i, a), a);
    const long long y = whole_number(dotted_field(b_fields, i, b), b);
    if (const int result = order(x, y)) return result;
  }
  // Equal dotted fields fall to the release, so "2.0.0-3" against "2.0.0-10" gives -1.
  return order(whole_number(a_release, a), whole_number(b_release, b));
}

}  // namespace kt
