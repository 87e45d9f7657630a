#pragma once
// The repository file that points DNF at the package repository kt-serverd serves.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "kt/host/result.hpp"

namespace kt::upgrade {

// Always this path, whatever KT_ROOT says: DNF reads it there.
inline const std::filesystem::path kInjectRepoPath = "/etc/yum.repos.d/kestrune.repo";

// "{distro}-kestrune-2": the section name, and the repository id a narrower retry enables.
std::string inject_repo_id(std::string_view distro);

// The six lines of the file, joined by line feeds, without a final one.
std::string inject_repo_text(std::string_view distro, std::string_view arch,
                             std::string_view server_url);

// Creates or replaces `path` as a whole (a new file renamed into place); fails with why.
Result<std::monostate> write_inject_repo(std::string_view distro, std::string_view arch,
                                         std::string_view server_url,
                                         const std::filesystem::path& path = kInjectRepoPath);

}  // namespace kt::upgrade
