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

// Whether `address` is "host" or "host:port" and nothing else: a host name or IPv4 address,
// or an IPv6 address in brackets, and a port from 1 to 65535. It goes into the file as it is,
// so anything more (a space, a line break, a bracket) could add lines or sections there.
bool valid_server_address(std::string_view address);

// "{distro}-kestrune-2": the section name, and the repository id a narrower retry enables.
std::string inject_repo_id(std::string_view distro);

// The six lines of the file, joined by line feeds, without a final one.
std::string inject_repo_text(std::string_view distro, std::string_view arch,
                             std::string_view server_url);

// Creates or replaces `path` as a whole (a new file renamed into place), readable by everyone
// and written by root alone (mode 0644, whatever the umask); fails with why, also when
// `server_url` is not a valid server address.
Result<std::monostate> write_inject_repo(std::string_view distro, std::string_view arch,
                                         std::string_view server_url,
                                         const std::filesystem::path& path = kInjectRepoPath);

}  // namespace kt::upgrade
