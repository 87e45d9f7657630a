/*
 * Builds the text of a DNF repository file for one distribution and architecture, pointing at the
 * server's repository API. It writes the text to a sibling .new file and renames that over the
 * target, removing the .new file when either step fails.
 */
#include "images/repo_file.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace kt::upgrade {

std::string inject_repo_id(std::string_view distro) { return fmt::format("{}-kestrune-2", distro); }

std::string inject_repo_text(std::string_view distro, std::string_view arch,
                             std::string_view server_url) {
  return fmt::format(
      "[{0}]\n"
      "name=Local repository for Kestrune 2.x ({1})\n"
      "baseurl=http://{2}/api/repo/{3}/{1}\n"
      "enabled=1\n"
      "gpgcheck=0\n"
      "skip_if_unavailable=1",
      inject_repo_id(distro), distro, server_url, arch);
}

Result<std::monostate> write_inject_repo(std::string_view distro, std::string_view arch,
                                         std::string_view server_url,
                                         const std::filesystem::path& path) {
  using R = Result<std::monostate>;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return R::fail(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  // A reader never sees half a file: write beside it, then rename over it.
  const fs::path fresh = path.string() + ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << inject_repo_text(distro, arch, server_url);
    out.close();
    // The stream is checked after close, so a failure to flush the buffered text is caught too.
    if (!out) {
      fs::remove(fresh, ec);
      return R::fail(fmt::format("cannot write {}", fresh.string()));
    }
  }
  fs::rename(fresh, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return R::fail(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  }
  return R::ok({});
}

}  // namespace kt::upgrade
