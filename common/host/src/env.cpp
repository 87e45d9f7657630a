#include "kt/host/env.hpp"

#include <cstdlib>
#include <system_error>

namespace kt {

namespace fs = std::filesystem;

InstallRoots compute_install_roots(const std::optional<std::string>& kt_root_env) {
  fs::path root = kt_root_env ? fs::path(*kt_root_env) : fs::path("/");
  // An empty value means the working directory, as any relative path is taken against it.
  root = root.empty() ? fs::current_path() : fs::absolute(root);
  std::error_code ec;
  // Missing components are kept as written: the root may not exist yet.
  fs::path resolved = fs::weakly_canonical(root, ec);
  root = ec ? root.lexically_normal() : resolved;
  if (root.has_filename() == false && root != root.root_path()) root = root.parent_path();

  InstallRoots r;
  r.root = root;
  r.lib = root / "usr/lib/kestrune";
  r.libexec = root / "usr/libexec/kestrune";
  r.exported = "/kestrune";
  r.data = r.exported / "data";
  r.stats = r.data / "stats";
  r.software = r.exported / "software";
  return r;
}

const InstallRoots& install_roots() {
  static const InstallRoots roots = [] {
    const char* value = std::getenv("KT_ROOT");
    return compute_install_roots(value ? std::optional<std::string>(value) : std::nullopt);
  }();
  return roots;
}

}  // namespace kt
