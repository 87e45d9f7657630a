// Distribution, processor, temporary directory and file limit of this machine.
#include "kt/host/host.hpp"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kt/host/files.hpp"

namespace kt {

namespace {

constexpr const char* kDefaultDistro = "el8";

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  // An all-blank text trims to an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Splits on "\n" alone, so a final newline yields an empty last line; read errors are thrown from
// read_all.
std::vector<std::string> os_release_lines() {
  std::vector<std::string> lines;
  std::string text = files::read_all("/etc/os-release");
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

std::string get_distro(const std::optional<std::vector<std::string>>& lines) {
  // With no lines given and no file, the default is returned without reading anything.
  if (!lines && !std::filesystem::exists("/etc/os-release")) return kDefaultDistro;
  // Given lines are used as they are; the file is read only when none are passed.
  const std::vector<std::string> read = lines ? std::vector<std::string>{} : os_release_lines();
  for (const auto& raw : lines ? *lines : read) {
    const std::string_view line = trim(raw);
    // The first PLATFORM_ID line decides even if later ones differ; PLATFORM_ID="platform:el9"
    // keeps 'el9"' after the colon and becomes "el9" once the last character is dropped.
    if (!line.starts_with("PLATFORM_ID")) continue;
    const auto colon = line.find(':');
    // A PLATFORM_ID without a platform part names no distribution we know.
    if (colon == std::string_view::npos) return kDefaultDistro;
    std::string_view tag = line.substr(colon + 1);
    // The closing quote, whatever is there.
    if (!tag.empty()) tag.remove_suffix(1);
    // Nor does an empty one: it would make an empty path component of the tools folder.
    if (tag.empty()) return kDefaultDistro;
    return std::string(tag);
  }
  return kDefaultDistro;
}

std::string get_arch() {
  utsname names{};
  if (::uname(&names) < 0) throw std::system_error(errno, std::generic_category(), "uname");
  // The machine field of uname, taken as the kernel reports it.
  return names.machine;
}

std::filesystem::path system_temp_dir() {
  std::vector<std::string> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"})
    if (const char* value = std::getenv(name); value && *value) candidates.emplace_back(value);
  for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(dir);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec) && ::access(candidate.c_str(), W_OK | X_OK) == 0)
      return candidate;
  }
  // Returned even when /tmp itself failed the checks above.
  return "/tmp";
}

void raise_open_file_limit() {
  rlimit limit{};
  // Only the soft limit is raised, up to the hard one; a failing setrlimit is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace kt
