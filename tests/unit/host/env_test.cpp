/*
 * Checks that the install root follows KT_ROOT: unset gives "/", a trailing slash is dropped,
 * empty means the current directory, and symbolic links are resolved. libexec sits under that
 * root, while the exported, software and stats paths stay fixed under /kestrune.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "kt/host/env.hpp"

namespace fs = std::filesystem;

TEST(InstallRoots, FollowKtRootButNotTheExportTree) {
  struct Case {
    std::optional<std::string> env;
    fs::path root;
  };
  const Case cases[] = {
      {std::nullopt, "/"},
      {"/mnt/img/", "/mnt/img"},
      {"", fs::current_path()},
  };
  for (const auto& c : cases) {
    auto r = kt::compute_install_roots(c.env);
    EXPECT_EQ(r.root, c.root) << c.env.value_or("<unset>");
    EXPECT_EQ(r.libexec, c.root / "usr/libexec/kestrune");
    EXPECT_EQ(r.exported, fs::path("/kestrune"));
    EXPECT_EQ(r.software, fs::path("/kestrune/software"));
    EXPECT_EQ(r.stats, fs::path("/kestrune/data/stats"));
  }
}

TEST(InstallRoots, ResolveSymbolicLinks) {
  // The process id in the name keeps parallel runs of this test apart.
  auto dir = fs::temp_directory_path() / ("kt-env-" + std::to_string(getpid()));
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(kt::compute_install_roots((dir / "link").string()).root,
            fs::canonical(dir / "real"));
  fs::remove_all(dir);
}
