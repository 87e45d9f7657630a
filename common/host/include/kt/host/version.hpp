#pragma once
// The installed suite version (the version file) and the library's version comparison.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

// Content of usr/libexec/kestrune/version under `root` (default KT_ROOT), line ends
// removed and trimmed; nullopt when the file does not exist. Throws when it exists but
// cannot be read.
std::optional<std::string> get_version(const std::optional<std::filesystem::path>& root = {});

// "{command} [kestrune {version}]".
std::string command_version(std::string_view command,
                            const std::optional<std::filesystem::path>& root = {});

// 1 when a is newer, 0 when equal, -1 when older. Throws std::invalid_argument on a
// malformed version once the comparison reaches the malformed field.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace kt
