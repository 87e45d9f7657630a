// Each node build in a root that holds nothing of this machine: the program, a static shell
// and an rpm that answers as a node's does. What a node runs must start there and give its
// package report byte for byte; the aarch64 build runs under qemu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/rpm_db.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kt::testing::run_checked;
using kt::testing::run_words;

// A node's rpm for the inventory's one query; anything else it refuses.
constexpr const char* kRpmDouble = R"(#!/bin/sh
if [ "$#" -ne 1 ] || [ "$1" != -qa ]; then
  echo "rpm double: not a query it answers: $*" >&2
  exit 2
fi
printf '%s\n' bash-5.1.8-6.el9.x86_64 kestrune-client-2.24.05-11.el9.x86_64 \
  kestrune-2.24.05-12.el9.noarch kestrune-quavell-1.4.2-3.el9.x86_64
)";

class EmptyRoot {
 public:
  explicit EmptyRoot(const std::string& arch) : dir_("kt-empty-root") {
    const fs::path root = dir_.path();
    fs::create_directories(root / "bin");
    fs::create_directories(root / "usr/bin");
    fs::copy_file("/bin/busybox", root / "bin/busybox");
    fs::create_symlink("busybox", root / "bin/sh");
    std::ofstream(root / "usr/bin/rpm") << kRpmDouble;
    fs::permissions(root / "usr/bin/rpm", fs::perms(0755));
    fs::copy_file(std::string(KT_BINARY_DIR) + "/node-" + arch + "/bin/kt-upgrade",
                  root / "kt-upgrade");
    if (arch != "x86_64") {
      emulator_ = "/qemu-" + arch + "-static";
      fs::copy_file("/usr/bin" + emulator_, root / emulator_.substr(1));
    }
  }

  // The program in the root with `options`, an environment of a node's root shell alone.
  kt::testing::CommandOutput run(const std::vector<std::string>& options) const {
    std::vector<std::string> command{"chroot", dir_.path().string(), "/bin/busybox", "env", "-i",
                                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/"};
    if (!emulator_.empty()) command.push_back(emulator_);
    command.emplace_back("/kt-upgrade");
    command.insert(command.end(), options.begin(), options.end());
    return run_words(command);
  }

 private:
  kt::testing::TempDir dir_;
  std::string emulator_;
};

class NodeBuild : public ::testing::TestWithParam<std::string> {};

TEST_P(NodeBuild, StartsInAnEmptyRootAndReportsItsPackages) {
  const EmptyRoot root(GetParam());
  const auto report = root.run({"--packages"});
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_EQ(report.output, "{\"kestrune-client\": \"2.24.05-11\", \"kestrune\": \"2.24.05-12\"}\n");
  const auto version = root.run({"--version"});
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_THAT(version.output, ::testing::MatchesRegex("kt-upgrade [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  // What only the server program serves is named, in one line.
  const auto server_run = root.run({});
  EXPECT_EQ(server_run.status, 2);
  EXPECT_EQ(server_run.output,
            "kt-upgrade: this build runs on compute nodes and in images; the server run is served "
            "only by the server program, /usr/sbin/kt-upgrade on the server node\n");
}

INSTANTIATE_TEST_SUITE_P(Processors, NodeBuild, ::testing::Values("x86_64", "aarch64"));

}  // namespace
