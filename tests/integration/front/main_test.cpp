// The paths of main, run as the real program against real RPM databases: the package report,
// the node-type gate, the start of the event stream and the usage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "front/events.hpp"
#include "fixtures/rpm_db.hpp"
#include "fixtures/run_in_child.hpp"
#include "kt/host/utilities.hpp"

namespace fs = std::filesystem;
using kt::Json;
using kt::testing::ChildRun;
using kt::testing::RpmDatabase;
using kt::testing::RpmPackage;
using kt::testing::TempDir;

namespace {

// Package files, each built when a test first needs it (ctest runs every test as its own
// process).
class PackageFiles {
 public:
  // Returns the files in the order of the names, building any missing one through file().
  std::vector<fs::path> operator()(const std::vector<std::string>& names) {
    std::vector<fs::path> files;
    for (const auto& name : names) files.push_back(file(name));
    return files;
  }

 private:
  // Builds each package on first request into dir_ and caches its path in files_. An unknown name
  // throws from specs.at. kestrune-client has release 11 here.
  fs::path file(const std::string& name) {
    static const std::map<std::string, RpmPackage> specs{
        {"kestrune-server", {"kestrune-server", "2.24.05", "12.el8", "x86_64"}},
        {"kestrune", {"kestrune", "2.24.05", "12.el8", "noarch"}},
        {"kestrune-client", {"kestrune-client", "2.24.05", "11.el8", "x86_64"}},
        {"kestrune-quavell", {"kestrune-quavell", "1.4.2", "3.el8", "x86_64"}},
        {"bash-fixture", {"bash-fixture", "5.1.8", "6.el8", "x86_64"}},
    };
    auto built = files_.find(name);
    // emplace returns a pair, and .first is the iterator to the new entry.
    if (built == files_.end())
      built = files_.emplace(name, kt::testing::build_rpm(specs.at(name), dir_.path())).first;
    return built->second;
  }

  // Declared before files_, so the build directory exists before file() first builds into it.
  TempDir dir_{"kt-main-rpms"};
  std::map<std::string, fs::path> files_;
};

PackageFiles& package_files() {
  static PackageFiles built;
  return built;
}

// A machine: its RPM database and an install root of its own.
class Machine {
 public:
  // An empty list skips install entirely and leaves an empty database;
  // CommandLineEndsBeforeAnythingElse uses that case.
  explicit Machine(const std::vector<std::string>& packages) {
    if (!packages.empty()) db_.install(package_files()(packages));
  }

  // kt-upgrade with the words, no standard input, HOME on this machine's database.
  ChildRun run(const std::vector<std::string>& words) const {
    return kt::testing::run_in_child([&] {
      std::vector<std::string> argv{KT_UPGRADE_BIN};
      argv.insert(argv.end(), words.begin(), words.end());
      // execv needs a null-terminated char* array; the pointers stay valid because argv outlives
      // the exec call.
      std::vector<char*> raw;
      for (auto& word : argv) raw.push_back(word.data());
      raw.push_back(nullptr);
      ::setenv("HOME", db_.home().c_str(), 1);
      ::setenv("KT_ROOT", root_.path().c_str(), 1);
      // Standard input comes from /dev/null so nothing the program reads can block; _exit(127)
      // runs only if execv fails.
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    });
  }

 private:
  RpmDatabase db_;
  TempDir root_{"kt-main-root"};
};

// Splits on newlines with no trailing empty entry: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MainPaths, NoSuitePackages) {
  const Machine bare({"bash-fixture"});

  // --packages exits 1 with no stdout, and the missing-suite message must be absent from stderr.
  const auto report = bare.run({"--packages"});
  EXPECT_EQ(report.exit_code, 1);
  EXPECT_EQ(report.out, "");
  EXPECT_EQ(report.err.find("No Kestrune packages installed"), std::string::npos) << report.err;

  const auto text = bare.run({});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_TRUE(text.err.ends_with("No Kestrune packages installed\n")) << text.err;

  const auto json = bare.run({"--json"});
  EXPECT_EQ(json.exit_code, 1);
  // In JSON mode the failure is a single detect-packages event on stdout.
  EXPECT_EQ(json.out, R"({"stage": "detect-packages", "stderr": "No Kestrune packages installed"})"
                      "\n");
}

TEST(MainPaths, ComputeNodeIsTurnedAwayUnlessAHiddenModeIsAsked) {
  const Machine client({"kestrune-client", "kestrune"});
  const std::string gate = "Please run command on the Kestrune server node";

  const auto text = client.run({"--dry-run"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, gate + "\n");

  const auto json = client.run({"--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out, R"({"stage": "detect-packages", "stderr": ")" + gate + "\"}\n");

  // A bare --upgrade-image asks for no mode.
  EXPECT_EQ(client.run({"--upgrade-image"}).err, gate + "\n");

  // Each hidden mode gets past the gate: the gate message must be absent, whatever else the run
  // does.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--upgrade-client"}, {"--upgrade-image", "img"}, {"--upgrade-cloner-image=img"}}) {
    SCOPED_TRACE(words.front());
    const auto mode = client.run(words);
    EXPECT_EQ(mode.err.find(gate), std::string::npos) << mode.err;
  }
}

TEST(MainPaths, JsonServerRunStartsWithTheStageCatalogue) {
  const Machine server({"kestrune-server", "kestrune"});
  const auto run = server.run({"--json", "--skip-download", "--dry-run"});
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out << run.err;
  // The first line must equal the catalogue both when decoded and as exact encoded text.
  EXPECT_EQ(kt::decode(lines[0]), kt::upgrade::stage_catalogue()) << lines[0];
  EXPECT_EQ(lines[0], kt::encode(kt::upgrade::stage_catalogue()));
  const auto event = kt::decode(lines[1]);
  ASSERT_TRUE(event && event->is_object()) << lines[1];
  EXPECT_TRUE(event->contains("stage")) << lines[1];

  // Text mode prints no catalogue.
  const auto text = server.run({"--skip-download", "--dry-run"});
  EXPECT_EQ(text.out.find("user-error"), std::string::npos) << text.out;
}

TEST(MainPaths, StopBeforeTheGateHasNoCatalogue) {
  const Machine server({"kestrune-server", "kestrune"});
  // "img[3-1]" stops the run with a single user-error event that names it and comes with no
  // catalogue line.
  const auto run = server.run({"--json", "--cloner-images", "img[3-1]"});
  EXPECT_EQ(run.exit_code, 1);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  const auto event = kt::decode(lines[0]);
  ASSERT_TRUE(event) << lines[0];
  EXPECT_EQ((*event)["stage"], "user-error");
  EXPECT_NE((*event)["stderr"].get<std::string>().find("img[3-1]"), std::string::npos);
}

TEST(MainPaths, CommandLineEndsBeforeAnythingElse) {
  const Machine bare({});
  // Two conflicting options end with exit code 2: usage on the first stderr line and the error
  // naming --skip-download on the second.
  const auto usage = bare.run({"--download-only", "--skip-download"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  const auto err = lines_of(usage.err);
  ASSERT_EQ(err.size(), 2u) << usage.err;
  EXPECT_TRUE(err[0].starts_with("usage: kt-upgrade ")) << err[0];
  EXPECT_NE(err[1].find("--skip-download"), std::string::npos) << err[1];

  // --help wins over --packages: usage goes to stdout and the program exits 0.
  const auto help = bare.run({"--help", "--packages"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: kt-upgrade ")) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
