// The inventory read from a real RPM database: packages built with rpmbuild, recorded in a
// private database under a temporary HOME, listed by the real `rpm -qa`.
#include <gtest/gtest.h>

#include <filesystem>

#include "front/events.hpp"
#include "fixtures/rpm_db.hpp"
#include "fixtures/run_in_child.hpp"
#include "front/inventory.hpp"

namespace fs = std::filesystem;
using kt::Json;
using kt::testing::RpmDatabase;
using kt::testing::RpmPackage;
using kt::testing::run_in_child;
using kt::upgrade::Args;

namespace {

// Package files are built once per build tree; each test records the ones it needs in a
// database of its own.
class Packages {
 public:
  // Builds or fetches every package file once, then pairs files[i] with specs[i] by index, so it
  // relies on cached_rpms returning one file per spec in the order given.
  Packages() {
    const std::vector<RpmPackage> specs = {
        {"kestrune-server", "2.24.05", "12.el8", "x86_64"},
        {"kestrune", "2.24.05", "12.el8", "noarch"},
        {"kestrune-client", "2.24.05", "12.el8", "x86_64"},
        {"kestrune-quavell", "1.4.2", "3.el8", "x86_64"},
        {"slurm-kestrune", "23.02.7", "1.el8", "x86_64"},
        {"kestrune-foo", "2.24.05", "rc1.el8", "noarch"},
        {"bash-fixture", "5.1.8", "6.el8", "x86_64"},
    };
    const auto files = kt::testing::cached_rpms(specs);
    for (std::size_t i = 0; i < specs.size(); ++i) files_[specs[i].name] = files[i];
  }
  // Uses at(), so a name missing from the spec list throws std::out_of_range rather than adding an
  // empty path.
  const fs::path& operator[](const std::string& name) const { return files_.at(name); }

 private:
  std::map<std::string, fs::path> files_;
};

// A function-local static, built on the first call only; every test in the process then shares the
// same package files.
const Packages& packages() {
  static const Packages built;
  return built;
}

// An Args with only json set and every other field left at its default.
Args mode(bool json) {
  Args args;
  args.json = json;
  return args;
}

}  // namespace

// The database mixes a non-suite package, two plain suite packages, two that are held back and a
// pre-release (release rc1). Only kestrune-server and kestrune reach the inventory, each as
// version-release with the dist tag cut off: 2.24.05 and 12.el8 give "2.24.05-12". kestrune-foo
// and bash-fixture vanish without any notice.
TEST(InventoryFromRpm, ServerNodeWithHeldBackAndPreReleasePackages) {
  RpmDatabase db;
  db.install({packages()["bash-fixture"], packages()["kestrune-server"], packages()["kestrune"],
              packages()["kestrune-quavell"], packages()["slurm-kestrune"],
              packages()["kestrune-foo"]});
  // Kept in a named variable so it is not destroyed before the test ends.
  const auto home = db.activate();

  // Notices in text mode, one per held-back package, in listing order.
  const auto text = run_in_child([] {
    const auto inventory = kt::upgrade::get_offline_packages(mode(false));
    std::printf("%s\n", inventory.dump().c_str());
  });
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The notices come before the dump because get_offline_packages writes them while it reads the
  // listing, and the dump is printed only after it returns.
  EXPECT_EQ(text.out,
            "Will not upgrade package kestrune-quavell\n"
            "Will not upgrade package slurm-kestrune\n"
            R"({"kestrune-server":"2.24.05-12","kestrune":"2.24.05-12"})"
            "\n");
  EXPECT_EQ(text.err, "");

  // The same notices as NotifyUser events in JSON mode.
  const auto json = run_in_child([] { kt::upgrade::get_offline_packages(mode(true)); });
  // In JSON mode each notice becomes one event line, and no plain text is printed.
  EXPECT_EQ(json.out,
            R"({"stage": "notify-user", "stdout": "Will not upgrade package kestrune-quavell"})"
            "\n"
            R"({"stage": "notify-user", "stdout": "Will not upgrade package slurm-kestrune"})"
            "\n");

  // Quiet readings and the node type: no output at all.
  const auto quiet = run_in_child([] {
    // get_node_type yields a failed flag and a pair of node type and inventory, while
    // get_installed_kt_packages yields the inventory alone. Neither writes a notice here, even
    // with held-back packages installed.
    const auto type = kt::upgrade::get_node_type(mode(false));
    const auto installed = kt::upgrade::get_installed_kt_packages(mode(false));
    std::printf("%d %s %s %s\n", type.failed, type.value.first.c_str(),
                type.value.second.dump().c_str(), installed.dump().c_str());
  });
  EXPECT_EQ(quiet.out, R"(0 server {"kestrune-server":"2.24.05-12","kestrune":"2.24.05-12"} )"
                       R"({"kestrune-server":"2.24.05-12","kestrune":"2.24.05-12"})"
                       "\n");
  EXPECT_EQ(quiet.err, "");
}

TEST(InventoryFromRpm, ClientNode) {
  RpmDatabase db;
  db.install({packages()["kestrune-client"], packages()["kestrune"]});
  const auto home = db.activate();
  // kestrune-client marks the node as "client"; the inventory still includes the plain kestrune
  // package.
  const auto type = kt::upgrade::get_node_type(mode(true));
  ASSERT_FALSE(type.failed) << type.error;
  EXPECT_EQ(type.value.first, "client");
  EXPECT_EQ(type.value.second.dump(),
            R"({"kestrune-client":"2.24.05-12","kestrune":"2.24.05-12"})");
}

TEST(InventoryFromRpm, CheckInstalledVersionsAnnouncesItselfInTextModeOnly) {
  RpmDatabase db;
  db.install({packages()["kestrune-server"], packages()["slurm-kestrune"]});
  const auto home = db.activate();
  const auto text = run_in_child([] { kt::upgrade::check_installed_versions(mode(false)); });
  EXPECT_EQ(text.out, "Checking installed packages...\nWill not upgrade package slurm-kestrune\n");
  const auto json = run_in_child([] { kt::upgrade::check_installed_versions(mode(true)); });
  EXPECT_EQ(json.out,
            R"({"stage": "notify-user", "stdout": "Will not upgrade package slurm-kestrune"})"
            "\n");
}

// With no suite package installed, the inventory is an empty object and get_node_type fails with a
// message instead of a value.
TEST(InventoryFromRpm, NoSuitePackageIsAFailedQuery) {
  RpmDatabase db;
  db.install({packages()["bash-fixture"]});
  const auto home = db.activate();
  const auto run = run_in_child([] {
    const auto inventory = kt::upgrade::get_offline_packages(mode(false));
    const auto type = kt::upgrade::get_node_type(mode(false));
    std::printf("%s %d %s\n", inventory.dump().c_str(), type.failed, type.error.c_str());
  });
  EXPECT_EQ(run.out, "{} 1 No Kestrune packages installed\n");
  // Each failed reading writes the listing's (empty) error output as one line.
  EXPECT_EQ(run.err, "\n\n");
}

// Held-back and pre-release packages alone still count as no suite package. Unlike the
// bash-fixture case, nothing is written to stderr.
TEST(InventoryFromRpm, OnlyHeldBackPackagesLeaveTheInventoryEmpty) {
  RpmDatabase db;
  db.install({packages()["kestrune-quavell"], packages()["kestrune-foo"]});
  const auto home = db.activate();
  const auto run = run_in_child([] {
    const auto type = kt::upgrade::get_node_type(mode(false));
    std::printf("%d %s\n", type.failed, type.error.c_str());
  });
  EXPECT_EQ(run.out, "1 No Kestrune packages installed\n");
  EXPECT_EQ(run.err, "");
}

TEST(InventoryFromRpm, ListingThatCannotRunGivesItsErrorOnOneLine) {
  kt::testing::TempDir empty("kt-nopath");
  // PATH names only an empty directory, so rpm cannot be found by name.
  kt::testing::ScopedEnv path("PATH", empty.path().string());
  const auto run = run_in_child([] {
    const auto inventory = kt::upgrade::get_offline_packages(mode(false));
    std::printf("%s\n", inventory.dump().c_str());
  });
  // Failing to run the listing does not end the process: the result is an empty inventory, with
  // the error on one stderr line naming rpm.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{}\n");
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n');
  EXPECT_NE(run.err.find("rpm"), std::string::npos) << run.err;
}

TEST(InventoryFromRpm, LaterReleaseReplacesTheEarlierOneInPlace) {
  // Two versions of one package listed side by side (as during an interrupted upgrade).
  const auto newer =
      kt::testing::cached_rpms({{"kestrune-server", "2.24.05", "13.el8", "x86_64"}}).front();
  RpmDatabase db;
  db.install({packages()["kestrune-server"], packages()["kestrune"], newer});
  const auto home = db.activate();
  // The newer release's version replaces the older one, while the key keeps its first position
  // ahead of "kestrune".
  const auto type = kt::upgrade::get_node_type(mode(false));
  ASSERT_FALSE(type.failed);
  EXPECT_EQ(type.value.second.dump(),
            R"({"kestrune-server":"2.24.05-13","kestrune":"2.24.05-12"})");
}
