#pragma once
// Transaction records for external statistics.
#include <filesystem>
#include <string_view>

#include "kt/host/env.hpp"
#include "kt/host/json.hpp"

namespace kt {

// Writes {"cache": cache, "tree": tree} in the plain JSON form to a new file with a unique
// random name ending in ".json" in `export_root`/data/external-stats/{device}/transactions,
// making the directories as needed. False, with nothing written, when the record has no JSON
// form. Throws std::invalid_argument when `device` is not a plain file name, and
// std::system_error when a directory or the file cannot be made or written, or when a part
// of the path below `export_root` is a symbolic link.
bool write_transaction(std::string_view device, const Json& cache, const Json& tree,
                       const std::filesystem::path& export_root = KT_EXPORT());

}  // namespace kt
