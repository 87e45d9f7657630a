// `kt-upgrade --packages` against a real RPM database: the report a compute node gives the
// server, printed as one plain JSON line whatever the other options say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/rpm_db.hpp"
#include "fixtures/run_in_child.hpp"
#include "kt/host/utilities.hpp"

using kt::Json;
using kt::testing::RpmDatabase;
using kt::testing::run_in_child;

namespace {

// The program with the given options, HOME at the database and an empty install root.
kt::testing::ChildRun kt_upgrade(const RpmDatabase& db, std::vector<std::string> options) {
  // The install root and the KT_ROOT setting are locals of this function, so both are in place for
  // the whole child run and go away when kt_upgrade returns.
  kt::testing::TempDir root("kt-root");
  const auto home = db.activate();
  const kt::testing::ScopedEnv kt_root("KT_ROOT", root.path().string());
  // The lambda runs in the child and captures options by reference. The argv pointers point into
  // those strings, so they must stay unchanged until execv. If execv returns at all, the child
  // exits with 127.
  return run_in_child([&] {
    // execv takes non-const char pointers; the literal is only read, never written through this
    // pointer.
    std::vector<char*> argv{const_cast<char*>("kt-upgrade")};
    for (auto& option : options) argv.push_back(option.data());
    argv.push_back(nullptr);
    ::execv(KT_UPGRADE_BIN, argv.data());
    ::_exit(127);
  });
}

// The version and release fields combine into the report's form with the ".el8" suffix dropped, so
// kServer appears as "2.24.05-12". kQuavell and kOther are installed in the server case but are
// absent from its expected report.
const kt::testing::RpmPackage kServer{"kestrune-server", "2.24.05", "12.el8", "x86_64"};
const kt::testing::RpmPackage kSuite{"kestrune", "2.24.05", "12.el8", "noarch"};
const kt::testing::RpmPackage kClient{"kestrune-client", "2.24.05", "11.el8", "x86_64"};
const kt::testing::RpmPackage kQuavell{"kestrune-quavell", "1.4.2", "3.el8", "x86_64"};
const kt::testing::RpmPackage kOther{"bash-fixture", "5.1.8", "6.el8", "x86_64"};

// Copying into a std::map makes the comparison ignore member order. If a key repeats, emplace
// keeps its first value.
std::map<std::string, Json> as_map(const Json& object) {
  std::map<std::string, Json> members;
  for (const auto& [key, value] : object.items()) members.emplace(key, value);
  return members;
}

}  // namespace

// The database is built once per machine and reused by all four option variants, so every variant
// reads the same installed set.
TEST(PackagesReport, PrintsTheInventoryAsOnePlainJsonLine) {
  struct Case {
    std::string machine;
    std::vector<kt::testing::RpmPackage> installed;
    std::string expected;
  } const cases[] = {
      {"server", {kOther, kServer, kSuite, kQuavell},
       R"({"kestrune-server": "2.24.05-12", "kestrune": "2.24.05-12"})"},
      {"compute node", {kClient, kSuite},
       R"({"kestrune-client": "2.24.05-11", "kestrune": "2.24.05-12"})"},
  };
  // --json and --debug, before or after --packages, must not change the output at all.
  const std::vector<std::string> variants[] = {{"--packages"},
                                               {"--packages", "--json"},
                                               {"--packages", "--debug"},
                                               {"--json", "--debug", "--packages"}};
  for (const auto& c : cases) {
    RpmDatabase db;
    db.install(kt::testing::cached_rpms(c.installed));
    for (const auto& options : variants) {
      // The trace names the machine and the last option. The first and last variants both end in
      // --packages, so they share a trace text.
      SCOPED_TRACE(c.machine + " " + options.back());
      const auto run = kt_upgrade(db, options);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      // One plain line; its members in whatever order rpm lists the packages.
      ASSERT_TRUE(run.out.ends_with("\n")) << run.out;
      // Exactly one trailing newline is stripped; the assertion above guarantees that the output
      // is not empty.
      const std::string line = run.out.substr(0, run.out.size() - 1);
      EXPECT_EQ(line.find('\n'), std::string::npos) << run.out;
      const auto report = kt::decode(line);
      ASSERT_TRUE(report) << line;
      // Decoding and re-encoding must give back the same text, so the output is byte for byte the
      // kt::encode form.
      EXPECT_EQ(line, kt::encode(*report)) << "not the plain form";
      EXPECT_EQ(as_map(*report), as_map(Json::parse(c.expected)));
    }
  }
}

TEST(PackagesReport, NoSuitePackageExitsOneWithoutOutput) {
  struct Case {
    std::vector<kt::testing::RpmPackage> installed;
    // The empty database gives "\n" on error output. A database holding only kQuavell gives
    // nothing.
    std::string err;  // a listing without any suite line writes its (empty) error output
  } const cases[] = {{{}, "\n"}, {{kQuavell}, ""}};
  for (const auto& c : cases) {
    RpmDatabase db;
    // The first case installs nothing, so the database is queried with no packages at all.
    if (!c.installed.empty()) db.install(kt::testing::cached_rpms(c.installed));
    for (const auto& options : {std::vector<std::string>{"--packages"},
                                std::vector<std::string>{"--packages", "--json"}}) {
      const auto run = kt_upgrade(db, options);
      // The installed count in each message tells the two cases apart when a check fails.
      EXPECT_EQ(run.exit_code, 1) << c.installed.size();
      EXPECT_EQ(run.out, "") << c.installed.size();
      EXPECT_EQ(run.err, c.err) << c.installed.size();
    }
  }
}
