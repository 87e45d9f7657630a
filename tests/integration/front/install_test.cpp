// `cmake --install` with DESTDIR into a scratch root: the tree it leaves, and that man and
// bash-completion find what it installed there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixtures/rpm_db.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new kt::testing::TempDir("kt-install");
    kt::testing::run_checked({"env", "DESTDIR=" + root_->path().string(), "cmake", "--install",
                              KT_BINARY_DIR, "--prefix", "/usr"});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path root() { return root_->path(); }
  static inline kt::testing::TempDir* root_ = nullptr;
};

// Every file lands in one of the usual places; the page and the completion are always there,
// the program and its node builds wherever the program's own install rules put them.
TEST_F(Install, LeavesTheUsualTree) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root()))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root()).string());
  EXPECT_TRUE(files.count("usr/share/man/man8/kt-upgrade.8"));
  EXPECT_TRUE(files.count("usr/share/bash-completion/completions/kt-upgrade"));
  const std::regex usual(
      "usr/share/man/man8/kt-upgrade\\.8|usr/share/bash-completion/completions/kt-upgrade|"
      "usr/sbin/kt-upgrade|usr/libexec/kestrune/tools/[a-z0-9]+/[a-z0-9_]+/kt-upgrade");
  for (const auto& file : files) EXPECT_TRUE(std::regex_match(file, usual)) << file;
  EXPECT_EQ(fs::status(root() / "usr/share/man/man8/kt-upgrade.8").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(root() / "usr/share/bash-completion/completions/kt-upgrade").permissions(),
            fs::perms(0644));
  // An installed program starts from where it was installed.
  for (const auto& file : files) {
    if (!file.ends_with("/kt-upgrade") || file.starts_with("usr/share/")) continue;
    // The aarch64 node build runs under qemu here.
    std::vector<std::string> command{(root() / file).string(), "--help"};
    if (file.find("/aarch64/") != std::string::npos)
      command.insert(command.begin(), "qemu-aarch64-static");
    const auto help = kt::testing::run_words(command);
    EXPECT_EQ(help.status, 0) << file << "\n" << help.output;
    EXPECT_THAT(help.output, HasSubstr("usage: kt-upgrade")) << file;
  }
}

TEST_F(Install, ManFindsThePage) {
  const auto man = (root() / "usr/share/man").string();
  EXPECT_EQ(kt::testing::run_checked({"man", "-M", man, "-w", "kt-upgrade"}),
            man + "/man8/kt-upgrade.8\n");
  EXPECT_THAT(kt::testing::run_checked(
                  {"env", "MANWIDTH=200", "LC_ALL=C", "man", "-M", man, "8", "kt-upgrade"}),
              HasSubstr("kt-upgrade - upgrade a Kestrune cluster to a new release of the suite"));
}

TEST_F(Install, BashCompletionLoadsItOnDemand) {
  // bash-completion's own loader, looking in the data directories named by XDG_DATA_DIRS.
  const auto result = kt::testing::run_words(
      {"bash", "--norc", "--noprofile", "-c",
       "source /usr/share/bash-completion/bash_completion && __load_completion kt-upgrade && "
       "complete -p kt-upgrade",
       "bash"});
  EXPECT_NE(result.status, 0) << "found without the scratch root: " << result.output;
  const auto found = kt::testing::run_checked(
      {"env", "XDG_DATA_DIRS=" + (root() / "usr/share").string(), "bash", "--norc", "--noprofile",
       "-c",
       "source /usr/share/bash-completion/bash_completion && __load_completion kt-upgrade && "
       "complete -p kt-upgrade"});
  EXPECT_EQ(found, "complete -F _kt_upgrade kt-upgrade\n");
}

}  // namespace
