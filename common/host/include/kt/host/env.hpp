#pragma once
// Install roots: fixed once, at first use, from the environment of that moment.
#include <filesystem>
#include <optional>
#include <string>

namespace kt {

struct InstallRoots {
  std::filesystem::path root;      // KT_ROOT
  std::filesystem::path lib;       // KT_ROOT/usr/lib/kestrune
  std::filesystem::path libexec;   // KT_ROOT/usr/libexec/kestrune
  std::filesystem::path exported;  // /kestrune, never moved by KT_ROOT
  std::filesystem::path data;      // /kestrune/data
  std::filesystem::path stats;     // /kestrune/data/stats
  std::filesystem::path software;  // /kestrune/software
};

// Computes the roots from a KT_ROOT value (nullopt: variable unset).
InstallRoots compute_install_roots(const std::optional<std::string>& kt_root_env);

// The process's roots, computed once.
const InstallRoots& install_roots();

inline const std::filesystem::path& KT_ROOT() { return install_roots().root; }
inline const std::filesystem::path& KT_LIB() { return install_roots().lib; }
inline const std::filesystem::path& KT_LIBEXEC() { return install_roots().libexec; }
inline const std::filesystem::path& KT_EXPORT() { return install_roots().exported; }
inline const std::filesystem::path& KT_DATA() { return install_roots().data; }
inline const std::filesystem::path& KT_STATS() { return install_roots().stats; }
inline const std::filesystem::path& KT_SOFTWARE() { return install_roots().software; }

}  // namespace kt
