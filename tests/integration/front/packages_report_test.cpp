// `kt-upgrade --packages` against a real RPM database: the report a compute node gives the
// server, printed as one plain JSON line whatever the other options say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/rpm_db.hpp"
#include "fixtures/run_in_child.hpp"

using kt::testing::RpmDatabase;
using kt::testing::run_in_child;

namespace {

// The program with the given options, HOME at the database and an empty install root.
kt::testing::ChildRun kt_upgrade(const RpmDatabase& db, std::vector<std::string> options) {
  kt::testing::TempDir root("kt-root");
  const auto home = db.activate();
  const kt::testing::ScopedEnv kt_root("KT_ROOT", root.path().string());
  return run_in_child([&] {
    std::vector<char*> argv{const_cast<char*>("kt-upgrade")};
    for (auto& option : options) argv.push_back(option.data());
    argv.push_back(nullptr);
    ::execv(KT_UPGRADE_BIN, argv.data());
    ::_exit(127);
  });
}

std::vector<std::filesystem::path> suite_packages(const std::vector<std::string>& names) {
  std::vector<kt::testing::RpmPackage> specs;
  for (const auto& name : names) {
    if (name == "kestrune-quavell") {
      specs.push_back({name, "1.4.2", "3.el8", "x86_64"});
    } else {
      specs.push_back({name, "2.24.05", "12.el8", name == "kestrune" ? "noarch" : "x86_64"});
    }
  }
  return kt::testing::cached_rpms(specs);
}

}  // namespace

TEST(PackagesReport, PrintsTheInventoryAsOnePlainJsonLine) {
  RpmDatabase db;
  db.install(suite_packages({"kestrune-server", "kestrune-quavell", "kestrune"}));
  const std::string expected = R"({"kestrune-server": "2.24.05-12", "kestrune": "2.24.05-12"})"
                               "\n";
  const std::vector<std::string> variants[] = {{"--packages"},
                                               {"--packages", "--json"},
                                               {"--packages", "--debug"},
                                               {"--json", "--debug", "--packages"}};
  for (const auto& options : variants) {
    const auto run = kt_upgrade(db, options);
    EXPECT_EQ(run.exit_code, 0) << options.back() << "\n" << run.err;
    EXPECT_EQ(run.out, expected) << options.back();
  }
}

TEST(PackagesReport, ComputeNodeReportsItsPackagesToo) {
  RpmDatabase db;
  db.install(suite_packages({"kestrune-client", "kestrune"}));
  const auto run = kt_upgrade(db, {"--packages"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, R"({"kestrune-client": "2.24.05-12", "kestrune": "2.24.05-12"})"
                     "\n");
}

TEST(PackagesReport, NoSuitePackageExitsOneWithoutOutput) {
  struct Case {
    std::vector<std::string> installed;
    std::string err;  // a listing without any suite line writes its (empty) error output
  } const cases[] = {{{}, "\n"}, {{"kestrune-quavell"}, ""}};
  for (const auto& c : cases) {
    RpmDatabase db;
    if (!c.installed.empty()) db.install(suite_packages(c.installed));
    for (const auto& options : {std::vector<std::string>{"--packages"},
                                std::vector<std::string>{"--packages", "--json"}}) {
      const auto run = kt_upgrade(db, options);
      EXPECT_EQ(run.exit_code, 1) << c.installed.size();
      EXPECT_EQ(run.out, "") << c.installed.size();
      EXPECT_EQ(run.err, c.err) << c.installed.size();
    }
  }
}
