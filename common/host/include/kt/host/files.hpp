#pragma once
// Whole-file reads that report every failure, directories included.
#include <filesystem>
#include <string>

namespace kt::files {

// The bytes of the file; throws std::system_error naming the path when it cannot be read.
std::string read_all(const std::filesystem::path& path);

}  // namespace kt::files
