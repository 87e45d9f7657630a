// The server upgrade's sequence (daemons, DNF from the store, the post-check) through its
// seams: a scripted service manager and a command runner that records DNF's words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

#include "fixtures/rpm_db.hpp"
#include "server/server_upgrade.hpp"

namespace kt::upgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A service manager that follows a script and writes down what it was asked.
struct Script {
  // Every request the seams receive, in arrival order, as "verb daemon" or "verb value" strings;
  // the tests slice and filter this one list to check the order across stops, DNF, starts, waits
  // and sleeps.
  std::vector<std::string> calls;
  // Daemons that are not listed start on the first try, because start() reads this map through
  // operator[], which inserts a count of zero.
  std::map<std::string, int> start_failures;  // daemon -> failing attempts before success
  // status() returns the front state and drops it only while more than one state is left, so the
  // last state repeats forever; a daemon with no entry is always "active".
  std::map<std::string, std::vector<std::string>> statuses;  // daemon -> states, last repeats
  // unit() refuses these names, so the upgrade never gets a unit object for them.
  std::vector<std::string> unloadable;
  // Each stop still records its call before it throws, so the order checks also hold when stops
  // fail.
  bool stops_fail = false;
  bool reload_fails = false;
};

// Each start and status is recorded before any failure, so a failed attempt still shows in the
// call list.
class ScriptedUnit final : public DaemonUnit {
 public:
  ScriptedUnit(Script& script, std::string daemon) : script_(script), daemon_(std::move(daemon)) {}
  void start() override {
    script_.calls.push_back("start " + daemon_);
    // A reference into the shared map, so the count goes down across attempts even when each
    // attempt uses a new unit object. For example, 3 makes the first three starts throw and lets
    // the fourth one succeed.
    int& left = script_.start_failures[daemon_];
    if (left > 0) {
      --left;
      throw std::runtime_error("Unit " + daemon_ + ".service failed");
    }
  }
  std::string status() override {
    script_.calls.push_back("status " + daemon_);
    // For example, {"activating", "active"} yields activating, then active on every check after
    // that.
    auto& states = script_.statuses[daemon_];
    if (states.empty()) return "active";
    std::string state = states.front();
    if (states.size() > 1) states.erase(states.begin());
    return state;
  }

 private:
  Script& script_;
  std::string daemon_;
};

class ScriptedControl final : public DaemonControl {
 public:
  explicit ScriptedControl(Script& script) : script_(script) {}
  void stop(const std::string& daemon) override {
    script_.calls.push_back("stop " + daemon);
    if (script_.stops_fail) throw std::runtime_error("no bus");
  }
  void reload_systemd() override {
    script_.calls.push_back("reload");
    if (script_.reload_fails) throw std::runtime_error("no bus");
  }
  // The refusal happens before a unit exists, so nothing is recorded for an unloadable daemon.
  std::unique_ptr<DaemonUnit> unit(const std::string& daemon) override {
    for (const auto& name : script_.unloadable) {
      if (name == daemon) throw std::runtime_error("cannot load");
    }
    return std::make_unique<ScriptedUnit>(script_, daemon);
  }

 private:
  Script& script_;
};

// state() gives the server its old versions, 2.24.01-3, and steps() sends every seam into the same
// Script, so one call list shows the whole sequence.
class ServerPackages : public ::testing::Test {
 protected:
  ServerState state(Args args = {}) {
    Packages packages = Packages::object();
    packages["kestrune-server"] = "2.24.01-3";
    packages["kestrune"] = "2.24.01-3";
    // The packages map is held through a shared pointer, so whatever the upgrade adds to it can be
    // seen from the test.
    return ServerState{std::move(args),
                       "http://localhost:13201/api",
                       "/usr/sbin/kt-upgrade",
                       std::monostate{},
                       false,
                       std::make_shared<Packages>(std::move(packages))};
  }

  ServerUpgradeSteps steps() {
    ServerUpgradeSteps s;
    s.daemons = &control_;
    // The wait, DNF and sleep seams record their calls into script_.calls, next to the daemon
    // calls, so their order relative to stops and starts can be asserted.
    s.wait_for_server = [this] { script_.calls.emplace_back("wait"); };
    // The lambda reads installed_after_ when it is called, so a test can change it between runs.
    s.check_installed_versions = [this] { return installed_after_; };
    s.upgrade_from_store = [this](std::string_view version) {
      script_.calls.push_back("dnf " + std::string(version));
      return upgrade_result_;
    };
    s.sleep = [this](std::chrono::seconds pause) {
      script_.calls.push_back("sleep " + std::to_string(pause.count()));
    };
    return s;
  }

  Script script_;
  ScriptedControl control_{script_};
  // By default every package reports the target version, so the post-check passes unless a test
  // changes this map.
  Packages installed_after_ = Json::parse(
      R"({"kestrune-server": "2.24.05-12", "kestrune": "2.24.05-12", "kestrune-rpms": "2.24.05-12"})");
  Result<std::monostate> upgrade_result_ = Result<std::monostate>::ok({});
};

// rfind(word, 0) == 0 is a prefix test, and the matching calls keep their original order.
std::vector<std::string> starting_with(const std::vector<std::string>& calls,
                                       std::string_view word) {
  std::vector<std::string> picked;
  for (const auto& call : calls) {
    if (call.rfind(word, 0) == 0) picked.push_back(call);
  }
  return picked;
}

TEST_F(ServerPackages, StopsInOrderStartsInReverseWaitingForTheServerFirst) {
  auto st = state();
  // With kestrune-rpms present but null, the printed package list names all three packages.
  st.packages->operator[]("kestrune-rpms") = nullptr;  // as upgrading from the store leaves it
  ::testing::internal::CaptureStdout();
  upgrade_server_packages(st, "2.24.05-12", steps());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(starting_with(script_.calls, "stop"),
              ElementsAre("stop kt-clientd", "stop kt-packaged", "stop kt-statsd",
                          "stop kt-external-statsd", "stop kt-console-serverd",
                          "stop kt-ipxe-serverd", "stop kt-serverd"));
  // The seven stops come first, so everything from index 7 onward is what happens after the
  // daemons are stopped.
  const std::vector<std::string> after_stops(script_.calls.begin() + 7, script_.calls.end());
  // DNF runs and systemd is reloaded before any start. The starts go in the reverse of the stop
  // order, and the wait for the server comes only after kt-serverd starts and before its first
  // state check.
  EXPECT_THAT(after_stops,
              ElementsAre("dnf 2.24.05-12", "reload", "start kt-serverd", "wait",
                          "status kt-serverd", "start kt-ipxe-serverd", "status kt-ipxe-serverd",
                          "start kt-console-serverd", "status kt-console-serverd",
                          "start kt-external-statsd", "status kt-external-statsd",
                          "start kt-statsd", "status kt-statsd", "start kt-packaged",
                          "status kt-packaged", "start kt-clientd", "status kt-clientd"));
  // The expected output puts "Starting daemons..." ahead of "Reloading systemd...", even though
  // the reload call comes before the first start.
  EXPECT_EQ(out,
            "Stopping daemons...\nUpgrading packages: kestrune-server kestrune kestrune-rpms\n"
            "Starting daemons...\nReloading systemd...\n");
}

TEST_F(ServerPackages, FirstDaemonNeedsInterventionOthersAreSkipped) {
  // Three failures use up kt-serverd's three attempts, and three more do the same for kt-statsd.
  // kt-serverd still gets the wait and a state check, with an intervention message, while
  // kt-statsd is skipped.
  script_.start_failures = {{"kt-serverd", 3}, {"kt-statsd", 3}};
  ::testing::internal::CaptureStdout();
  upgrade_server_packages(state(), "2.24.05-12", steps());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Intervention needed to start kt-serverd...\n"));
  EXPECT_THAT(out, HasSubstr("Could not start daemon, skipping kt-statsd\n"));
  // kt-serverd: three attempts, a pause after each, then the wait and the state checks.
  const auto serverd = std::find(script_.calls.begin(), script_.calls.end(), "start kt-serverd");
  // Each failed attempt is followed by a 3-second pause.
  EXPECT_THAT(std::vector<std::string>(serverd, serverd + 8),
              ElementsAre("start kt-serverd", "sleep 3", "start kt-serverd", "sleep 3",
                          "start kt-serverd", "sleep 3", "wait", "status kt-serverd"));
  // A skipped daemon gets no state checks, and the daemons after it are still started.
  EXPECT_THAT(starting_with(script_.calls, "status"),
              ::testing::Not(::testing::Contains("status kt-statsd")));
  EXPECT_THAT(starting_with(script_.calls, "start kt-"),
              ::testing::IsSupersetOf({"start kt-packaged", "start kt-clientd"}));
}

TEST_F(ServerPackages, UnloadableDaemonIsSkippedAndTheNextWaits) {
  // The first daemon cannot be loaded, so the wait for the server moves to the first daemon that
  // does start, kt-ipxe-serverd.
  script_.unloadable = {"kt-serverd"};
  Args args;
  // Debug mode is needed for the skip message to appear on stderr.
  args.debug = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  upgrade_server_packages(state(args), "2.24.05-12", steps());
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Could not load daemon, skipping kt-serverd\n"));
  const auto ipxe = std::find(script_.calls.begin(), script_.calls.end(), "start kt-ipxe-serverd");
  ASSERT_NE(ipxe, script_.calls.end());
  EXPECT_EQ(*(ipxe + 1), "wait");
}

TEST_F(ServerPackages, StopAndReloadFailuresOnlyShowWithDebug) {
  script_.stops_fail = true;
  script_.reload_fails = true;
  // Both runs share one Script, so the failure flags hold for both; only the debug flag decides
  // whether the caught stop and reload errors are printed.
  for (const bool debug : {false, true}) {
    Args args;
    args.debug = debug;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    upgrade_server_packages(state(args), "2.24.05-12", steps());
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (debug) {
      // Only the first daemon's stop message is checked, but every stop throws, so a failed stop
      // is not fatal.
      EXPECT_THAT(err, HasSubstr("Could not stop daemon kt-clientd: no bus\n"));
      EXPECT_THAT(err, HasSubstr("Could not reload systemd: no bus\n"));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

using ServerPackagesDeath = ServerPackages;

// The state stays "activating" forever, so the check gives up and the process exits with 1. The
// regex must match stderr exactly, with only that one line.
TEST_F(ServerPackagesDeath, DaemonThatNeverBecomesActive) {
  script_.statuses["kt-console-serverd"] = {"activating"};
  EXPECT_EXIT(upgrade_server_packages(state(), "2.24.05-12", steps()), ::testing::ExitedWithCode(1),
              "^Problem with starting daemon: kt-console-serverd\n$");
}

// Nine "activating" states and then "active": no start fails here, so every sleep comes from
// polling, one between each pair of the ten checks. Ten checks are still within the limit.
TEST_F(ServerPackages, ActiveOnTheTenthCheckIsEnough) {
  script_.statuses["kt-statsd"] = {"activating", "activating", "activating", "activating",
                                   "activating", "activating", "activating", "activating",
                                   "activating", "active"};
  ::testing::internal::CaptureStdout();
  upgrade_server_packages(state(), "2.24.05-12", steps());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(starting_with(script_.calls, "status kt-statsd").size(), 10U);
  EXPECT_EQ(starting_with(script_.calls, "sleep").size(), 9U);
}

// EXPECT_EXIT runs each call in a child process, so changes to the fixture made here, in the
// parent, carry into the later calls. The three cases are a failed DNF run, a package missing
// after the upgrade, and a package left at its old version.
TEST_F(ServerPackagesDeath, FailedUpgradeAndPostCheck) {
  // A failed upgrade result is printed under a fixed heading line and ends the run with 1.
  upgrade_result_ = Result<std::monostate>::fail("Timed out after 600 seconds");
  EXPECT_EXIT(upgrade_server_packages(state(), "2.24.05-12", steps()), ::testing::ExitedWithCode(1),
              "^Could not upgrade server packages:\nTimed out after 600 seconds\n$");

  upgrade_result_ = Result<std::monostate>::ok({});
  installed_after_.erase("kestrune");
  EXPECT_EXIT(upgrade_server_packages(state(), "2.24.05-12", steps()), ::testing::ExitedWithCode(1),
              "^Failed to upgrade 'kestrune' on server\n$");

  installed_after_["kestrune"] = "2.24.01-3";
  EXPECT_EXIT(upgrade_server_packages(state(), "2.24.05-12", steps()), ::testing::ExitedWithCode(1),
              "^Failed to upgrade 'kestrune' on server to latest version\n$");
}

TEST_F(ServerPackagesDeath, JsonStopEventOnStandardOutput) {
  upgrade_result_ = Result<std::monostate>::fail("boom");
  Args args;
  // In JSON mode the stop is written as a single event with stage "server-error", and the error's
  // newline is escaped inside the stderr field.
  args.json = true;
  // The stop event goes to standard output; the test sees it by writing it back to stderr.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        upgrade_server_packages(state(args), "2.24.05-12", steps());
      },
      ::testing::ExitedWithCode(1),
      R"(\{"stage": "server-error", "stderr": "Could not upgrade server packages:\\nboom"\})");
}

// ---- DNF from the store ----

class FromStore : public ServerPackages {
 protected:
  // The store directory "kestrune" holds a tarball and an unpacked release directory. That
  // directory has the three server package files and two decoys: a .txt file and another package's
  // rpm at the same version.
  void SetUp() override {
    fs::create_directories(release_);
    std::ofstream(store_ / "kestrune-2.24.05-12.el8.x86_64.tar.gz") << "tarball";
    for (const char* name :
         {"kestrune-server-2.24.05-12.el8.x86_64.rpm", "kestrune-2.24.05-12.el8.x86_64.rpm",
          "kestrune-rpms-2.24.05-12.el8.noarch.rpm", "kestrune-2.24.05-12.txt",
          "other-2.24.05-12.el8.x86_64.rpm"}) {
      std::ofstream(release_ / name) << "rpm";
    }
  }

  // The returned runner records every command and time limit and gives back runner_result_ without
  // running anything.
  CommandRunner recorder() {
    return [this](const std::vector<std::string>& command, const OptText& timeout) {
      commands_.push_back(command);
      timeouts_.push_back(timeout);
      return runner_result_;
    };
  }

  testing::TempDir root_{"kt-store"};
  fs::path store_ = root_.path() / "kestrune";
  fs::path release_ = store_ / "kestrune-2.24.05-12.el8.x86_64";
  std::vector<std::vector<std::string>> commands_;
  std::vector<OptText> timeouts_;
  Result<std::string> runner_result_ = Result<std::string>::ok("Complete!");
};

// Only the three server package files are named, in the order kestrune-server, kestrune,
// kestrune-rpms; the .txt file and the other-* rpm are left out.
TEST_F(FromStore, NamesTheReleaseFilesOfEveryServerPackage) {
  auto st = state();
  const auto result = upgrade_packages_from_store(st, "2.24.05-12", "600", {}, store_, recorder());
  ASSERT_FALSE(result.failed) << result.error;
  ASSERT_EQ(commands_.size(), 1U);
  EXPECT_THAT(commands_[0],
              ElementsAre("dnf", "upgrade", "-y",
                          (release_ / "kestrune-server-2.24.05-12.el8.x86_64.rpm").string(),
                          (release_ / "kestrune-2.24.05-12.el8.x86_64.rpm").string(),
                          (release_ / "kestrune-rpms-2.24.05-12.el8.noarch.rpm").string()));
  // The time limit reaches the runner unchanged, as text.
  EXPECT_EQ(timeouts_[0], "600");
  // kestrune-rpms joins the shared map itself, without a version.
  EXPECT_TRUE(st.packages->contains("kestrune-rpms"));
  EXPECT_TRUE(st.packages->at("kestrune-rpms").is_null());
}

TEST_F(FromStore, PackageWithoutFileIsLeftOut) {
  fs::remove(release_ / "kestrune-server-2.24.05-12.el8.x86_64.rpm");
  auto st = state();
  ASSERT_FALSE(upgrade_packages_from_store(st, "2.24.05-12", {}, {}, store_, recorder()).failed);
  // Five words are dnf, upgrade, -y and the two remaining files: a package without a file is
  // dropped, not reported as an error.
  EXPECT_EQ(commands_.at(0).size(), 5U);
}

// Each case shows how the search can fail: an unknown version, a version found only in the
// tarball's name, a release directory with no server files, and a DNF failure.
TEST_F(FromStore, Failures) {
  auto st = state();
  auto result = upgrade_packages_from_store(st, "2.24.06-1", {}, {}, store_, recorder());
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.error, "Cannot find version '2.24.06-1' in " + store_.string());

  // The tarball holds the version too, but only the directory is a release directory.
  fs::remove_all(release_);
  result = upgrade_packages_from_store(st, "2.24.05-12", {}, {}, store_, recorder());
  EXPECT_EQ(result.error, "Cannot find version '2.24.05-12' in " + store_.string());

  // A release directory without any of the server's package files: DNF is never run.
  fs::create_directories(release_);
  std::ofstream(release_ / "unrelated-2.24.05-12.rpm") << "rpm";
  result = upgrade_packages_from_store(st, "2.24.05-12", {}, {}, store_, recorder());
  EXPECT_EQ(result.error, "No package files for version '2.24.05-12' in " + release_.string());
  EXPECT_TRUE(commands_.empty());

  // create_directories does nothing for a directory that already exists.
  // "kestrune-2.24.05-12.x.rpm" counts as a kestrune file because a "." follows the version, so
  // DNF runs, and its error text is returned unchanged.
  fs::create_directories(release_);
  std::ofstream(release_ / "kestrune-2.24.05-12.x.rpm") << "rpm";
  runner_result_ = Result<std::string>::fail("Error: Transaction test error");
  result = upgrade_packages_from_store(st, "2.24.05-12", {}, {}, store_, recorder());
  EXPECT_EQ(result.error, "Error: Transaction test error");
}

// 2.24.05-1 is a prefix of 2.24.05-12: a version is only found where its text ends, at a
// "." or at the end of the name, whatever order the store lists its entries in.
TEST_F(FromStore, AVersionNeverTakesTheReleaseItIsAPrefixOf) {
  auto st = state();
  // Only 2.24.05-12 is unpacked: there is no 2.24.05-1 to install.
  auto result = upgrade_packages_from_store(st, "2.24.05-1", {}, {}, store_, recorder());
  EXPECT_EQ(result.error, "Cannot find version '2.24.05-1' in " + store_.string());
  EXPECT_TRUE(commands_.empty());

  struct Case {
    const char* directory;  // the release directory of 2.24.05-1
    std::vector<const char*> files;
    std::vector<const char*> expected;
  };
  // In the second case only kestrune-server and kestrune-rpms have -1 files, so kestrune is left
  // out. The -12 files are not taken, and neither is the bare name kestrune-rpms-2.24.05-1, which
  // has no package extension.
  const std::vector<Case> cases{
      {"kestrune-2.24.05-1.el8.x86_64",
       {"kestrune-server-2.24.05-1.el8.x86_64.rpm", "kestrune-2.24.05-1.el8.x86_64.rpm"},
       {"kestrune-server-2.24.05-1.el8.x86_64.rpm", "kestrune-2.24.05-1.el8.x86_64.rpm"}},
      // A name ending with the version; files of the longer version beside its own.
      {"release-2.24.05-1",
       {"kestrune-server-2.24.05-12.el8.x86_64.rpm", "kestrune-server-2.24.05-1.el8.x86_64.rpm",
        "kestrune-2.24.05-12.el8.x86_64.rpm", "kestrune-rpms-2.24.05-1.el8.noarch.rpm",
        "kestrune-rpms-2.24.05-1"},
       {"kestrune-server-2.24.05-1.el8.x86_64.rpm", "kestrune-rpms-2.24.05-1.el8.noarch.rpm"}},
  };
  // Each case's directory sits beside the unpacked 2.24.05-12 release directory, and it is removed
  // after the check, so no case sees another case's files.
  for (const auto& c : cases) {
    const fs::path own = store_ / c.directory;
    fs::create_directories(own);
    for (const char* name : c.files) std::ofstream(own / name) << "rpm";
    commands_.clear();
    result = upgrade_packages_from_store(st, "2.24.05-1", {}, {}, store_, recorder());
    ASSERT_FALSE(result.failed) << c.directory << ": " << result.error;
    std::vector<std::string> expected{"dnf", "upgrade", "-y"};
    for (const char* name : c.expected) expected.push_back((own / name).string());
    EXPECT_EQ(commands_.at(0), expected) << c.directory;
    fs::remove_all(own);
  }
}

// The store path prints the bare command line, joined by spaces, on stdout when debug is on.
TEST_F(FromStore, DebugPrintsTheCommandLine) {
  Args args;
  args.debug = true;
  auto st = state(args);
  ::testing::internal::CaptureStdout();
  upgrade_packages_from_store(st, "2.24.05-12", {}, {}, store_, recorder());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "dnf upgrade -y " + (release_ / "kestrune-server-2.24.05-12.el8.x86_64.rpm").string() +
                " " + (release_ / "kestrune-2.24.05-12.el8.x86_64.rpm").string() + " " +
                (release_ / "kestrune-rpms-2.24.05-12.el8.noarch.rpm").string() + "\n");
}

// Each flag becomes one --key=value word, placed after "upgrade" and before "-y". The package
// names follow "-y", and with debug on the line is printed with a "DEBUG " prefix.
TEST_F(FromStore, ByNameWithFlags) {
  Args args;
  args.debug = true;
  ::testing::internal::CaptureStdout();
  const auto result =
      upgrade_packages(args, {"kestrune", "kestrune-client"}, "60",
                       {{"disablerepo", "*"}, {"enablerepo", "el9-kestrune-2"}}, recorder());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "DEBUG dnf upgrade --disablerepo=* --enablerepo=el9-kestrune-2 -y kestrune "
            "kestrune-client\n");
  EXPECT_FALSE(result.failed);
  EXPECT_THAT(commands_.at(0),
              ElementsAre("dnf", "upgrade", "--disablerepo=*", "--enablerepo=el9-kestrune-2", "-y",
                          "kestrune", "kestrune-client"));
}

// The real runner: the time limit of --timeout reaches DNF, and "*" reaches it unexpanded.
TEST(RealRunner, TimeLimitAndWordsReachDnf) {
  // The fake dnf writes each argument it gets on its own line into words, and it sleeps 30 seconds
  // whenever one of its arguments is "slow".
  testing::TempDir bin("kt-fake-dnf");
  const fs::path words = bin.path() / "words";
  {
    std::ofstream dnf(bin.path() / "dnf");
    dnf << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << words.string() << "'\n"
        << "case \" $* \" in *' slow '*) exec sleep 30 ;; esac\nexit 0\n";
  }
  // owner_all sets the execute bit the script needs for the runner to start it.
  fs::permissions(bin.path() / "dnf", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The fake directory comes first on PATH, so "dnf" finds the script; if PATH was unset, only the
  // fake directory is used.
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + (old_path ? old_path : ""));
  testing::TempDir cwd("kt-cwd");
  // With this file in the working directory, a shell would turn "*" into kestrune-x, so the exact
  // word list proves that no shell took part.
  std::ofstream(cwd.path() / "kestrune-x") << "";  // something a shell would glob "*" into
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());

  // No runner is passed, so the real one runs the fake dnf.
  auto ok = upgrade_packages(Args{}, {"kestrune"}, {}, {{"disablerepo", "*"}});
  ASSERT_FALSE(ok.failed) << ok.error;
  std::ifstream in(words);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "upgrade\n--disablerepo=*\n-y\nkestrune\n");

  const auto started = std::chrono::steady_clock::now();
  // A limit of "1" against a 30-second sleep: returning as failed well under 20 seconds shows the
  // limit stopped the command.
  const auto timed_out = upgrade_packages(Args{}, {"slow"}, "1", {});
  EXPECT_TRUE(timed_out.failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace kt::upgrade
