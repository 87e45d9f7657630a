/*
 * Checks a server address, renders a DNF repository file pointing at the server's repository for
 * one distribution and architecture, and replaces that file in one step. write_inject_repo refuses
 * any address valid_server_address rejects before touching the disk. It then writes the text to a
 * sibling ".new" file and renames that over the target. inject_repo_id supplies the section id
 * that the upgrade's fallback enables by name.
 */
#include "node/repo_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "kt/host/fd.hpp"
#include "kt/host/json.hpp"

namespace kt::upgrade {

bool valid_server_address(std::string_view address) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_name = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
  };
  std::string_view host = address;
  std::string_view port;
  // Bracketed form: only hex digits, ':' and '.', with at least one ':' inside, and an optional
  // ":port" after. "close < 3" demands two characters inside, so "[::]" passes and "[:]" fails;
  // "[fe80::1]:8080" yields port "8080".
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    const auto inside = address.substr(1, close - 1);
    const bool ipv6 = std::all_of(inside.begin(), inside.end(), [&](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    if (!ipv6 || inside.find(':') == std::string_view::npos) return false;
    const auto rest = address.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return false;
    if (!rest.empty()) port = rest.substr(1);
    host = {};
  } else if (const auto colon = address.find(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (port.empty()) return false;
  }
  // A host name of letters, digits, '-', '.', '_', at most 253 characters, not starting with '-'
  // or '.'.
  if (!address.starts_with('[')) {
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
    if (!std::all_of(host.begin(), host.end(), is_name)) return false;
  }
  if (!port.empty() || address.ends_with(':')) {
    // At most five digits keeps stoi within int range; the value must be in 1–65535, so "0" and
    // "99999" fail.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return false;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return false;
  }
  return true;
}

// Example: distro "el9" gives "el9-kestrune-2", used as the section header and as the fallback's
// --enablerepo value.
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
  if (!valid_server_address(server_url)) {
    // Shown quoted and escaped: a line break in it must not start a line of its own.
    const auto shown = Json(std::string(server_url)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return R::fail("The repository address is not host[:port]: " + shown);
  }
  std::error_code ec;
  // Parent directories that already exist are not an error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return R::fail(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  // A reader never sees half a file: write beside it, then rename over it.
  const fs::path fresh = path.string() + ".new";
  ::unlink(fresh.c_str());  // left by a run that ended half-way
  const std::string text = inject_repo_text(distro, arch, server_url);
  {
    // O_EXCL makes the open fail if the ".new" name reappears after the unlink, and O_NOFOLLOW
    // refuses a symbolic link there.
    UniqueFd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return R::fail(fmt::format("cannot create {}: {}", fresh.string(), std::strerror(errno)));
    // The umask may have taken bits away; DNF run by anyone reads the file.
    bool written = ::fchmod(out.get(), 0644) == 0;
    // Partial writes continue from `done`, an interrupted write is retried, and a zero-byte write
    // counts as failure.
    for (std::size_t done = 0; written && done < text.size();) {
      const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    if (!written) {
      // errno is read before fs::remove, which could change it.
      const std::string reason = std::strerror(errno);
      fs::remove(fresh, ec);
      return R::fail(fmt::format("cannot write {}: {}", fresh.string(), reason));
    }
  }
  // The ".new" file sits beside the target in the same directory, so the rename replaces the old
  // file in one step; on failure the leftover is removed.
  fs::rename(fresh, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return R::fail(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  }
  return R::ok({});
}

}  // namespace kt::upgrade
