// check_server_version's restart of kt-serverd, against the kt-serverd test double run as the
// unit kt-serverd of a real systemd, beside a munged unit, in namespaces of their own.
// KT_WHOLE_PROGRAM_TEST: the namespace boots once for the program; every test re-runs this
// program inside it (see tests/fixtures/sysns/README.md).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "fixtures/background_process.hpp"
#include "fixtures/kt_serverd/kt_serverd.hpp"
#include "fixtures/run_in_child.hpp"
#include "fixtures/sysns.hpp"
#include "kt/host/env.hpp"
#include "kt/service/systemd.hpp"
#include "kt/host/utilities.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {
namespace {

namespace fs = std::filesystem;
using kt::test::SysNs;
using kt::testing::run_in_child;
using ::testing::HasSubstr;

// Paths inside the namespace.
const fs::path kRoot = "/var/lib/kt-restart-root";  // KT_ROOT of the daemon
const fs::path kScenario = "/etc/kt-restart/scenario.json";
const fs::path kStarts = "/run/kt-serverd.starts";  // one line per start of the unit
// When this file exists, ExecStartPre's test fails before its echo, so a failed start leaves no
// line in kStarts.
const fs::path kBroken = "/run/kt-serverd.broken";  // present: the unit fails to start
// A runtime drop-in that SetUp deletes, reloading systemd only when there was one to delete.
const fs::path kRefusal = "/run/systemd/system/kt-serverd.service.d/refuse.conf";
// The port must match the --port that serverd_unit passes to the double.
const std::string kApi = "http://127.0.0.1:13201/api";
const std::string kOld = "2.24.05-12";
const std::string kNew = "2.24.08-3";

// ExecStartPre joins its check and its echo with &&, so only starts that get past the kBroken
// check are counted; Requires and After make systemd start munged before the double.
std::string serverd_unit() {
  return "[Unit]\n"
         "Description=kt-serverd test double\n"
         "Requires=kt-test-munged.service\n"
         "After=kt-test-munged.service\n"
         "[Service]\n"
         "Environment=KT_ROOT=" +
         kRoot.string() +
         "\n"
         "ExecStartPre=/bin/sh -c 'test ! -e " +
         kBroken.string() + " && echo start >> " + kStarts.string() +
         "'\n"
         "ExecStart=/usr/bin/python3 \"" +
         kt::testing::KT_SERVERD_DOUBLE.string() + "\" --port 13201 --scenario " +
         kScenario.string() + "\n";
}

// The key path and the scenario path are the targets of SysNsOptions::copies in SetUpTestSuite;
// RuntimeDirectory creates /run/munge, where the socket and pid file go.
const char* const kMungedUnit =
    "[Unit]\n"
    "Description=munged for the kt-serverd test double\n"
    "[Service]\n"
    "RuntimeDirectory=munge\n"
    "ExecStart=/usr/sbin/munged --foreground --force --key-file=/etc/kt-restart/munge.key "
    "--socket=/run/munge/munge.socket.2 --pid-file=/run/munge/munged.pid "
    "--seed-file=/run/munge/seed\n";

class ServerRestart : public ::testing::Test {
 protected:
  // The copy of the program that runs inside the namespace returns at once. In the outer process,
  // any failure to build or boot the namespace is kept in boot_error_, and ran_inside reports it
  // in every test.
  static void SetUpTestSuite() {
    if (SysNs::inside()) return;
    try {
      files_ = std::make_unique<kt::testing::TempDir>("kt-restart");
      const fs::path& dir = files_->path();
      std::ofstream(dir / "kt-serverd.service") << serverd_unit();
      std::ofstream(dir / "kt-test-munged.service") << kMungedUnit;
      std::ofstream(dir / "scenario.json") << "{}";
      // The key is 1024 random bytes, each a random_device result cut down to char; the file is
      // then made readable by its owner only.
      std::random_device random;
      std::string key(1024, '\0');
      for (auto& c : key) c = static_cast<char>(random());
      std::ofstream(dir / "munge.key", std::ios::binary) << key;
      fs::permissions(dir / "munge.key", fs::perms::owner_read);

      kt::test::SysNsOptions options;
      options.prefix = "server-restart";
      options.units = {dir / "kt-serverd.service", dir / "kt-test-munged.service"};
      // Only munged is enabled at boot; kt-serverd first starts from SetUp's restart.
      options.enable = {"kt-test-munged.service"};
      options.copies = {{(dir / "munge.key").string(), "/etc/kt-restart/munge.key"},
                        {(dir / "scenario.json").string(), kScenario.string()}};
      ns_ = std::make_unique<SysNs>(options);
    } catch (const std::exception& e) {
      boot_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    ns_.reset();
    files_.reset();
  }

  // In the outer process: runs this test inside the namespace and returns true.
  static bool ran_inside() {
    // Inside the namespace it returns false, so the test body runs there; outside it returns true,
    // and the body returns after the copy inside has run or the boot error has been reported.
    if (SysNs::inside()) return false;
    if (!ns_)
      ADD_FAILURE() << boot_error_;
    else
      ns_->run_current_test();
    return true;
  }

  // Inside: kt-serverd running with `installed` as the installed version and `scenario`.
  void SetUp() override {
    // Runs only inside, and puts back the same starting state before each test: old version
    // installed, empty scenario, unit not broken, no refusal drop-in.
    if (!SysNs::inside()) return;
    ::setenv("KT_ROOT", kRoot.c_str(), 1);
    fs::create_directories(kRoot / "usr/libexec/kestrune");
    install(kOld);
    std::ofstream(kScenario) << "{}";
    fs::remove(kBroken);
    // systemctl waits for the restart to finish, so no start of it comes after the count is reset.
    kt::ExecOptions quiet;
    quiet.log = nullptr;
    if (fs::remove(kRefusal)) reload_systemd();
    // Clears any failed state a previous test (for example the broken unit) left on kt-serverd, so
    // the restart below is not turned down because of it; its output is not logged.
    kt::execute(std::vector<std::string>{"systemctl", "reset-failed", "kt-serverd"}, quiet);
    const auto done = kt::execute(std::vector<std::string>{"systemctl", "restart", "kt-serverd"});
    ASSERT_FALSE(done.error) << done.err.value_or("");
    // Waits in a child process until the restarted double answers, and fails setup if that wait
    // does not exit with 0.
    ASSERT_EQ(run_in_child([] { wait_for_server(state(true)); }).exit_code, 0);
    // Deleted only after that start, so starts() counts just the starts made during the test body.
    fs::remove(kStarts);
  }

  static void reload_systemd() {
    const auto done = kt::execute(std::vector<std::string>{"systemctl", "daemon-reload"});
    if (done.error) throw std::runtime_error(done.err.value_or("daemon-reload failed"));
  }

  static void install(const std::string& version) {
    std::ofstream(kRoot / "usr/libexec/kestrune/version") << version << "\n";
  }

  static StartState state(bool json = false) {
    Args args;
    args.json = json;
    return StartState{args, kApi};
  }

  // Counts one start per line; a missing file gives 0.
  static int starts() {
    std::ifstream in(kStarts);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  static inline std::unique_ptr<SysNs> ns_;
  static inline std::unique_ptr<kt::testing::TempDir> files_;
  static inline std::string boot_error_;
};

const std::string kChecking = "Checking if version reported by server is correct...\n";
const std::string kWaiting =
    "Waiting for server to become responsive... (please wait, this may take a moment)\n";

TEST_F(ServerRestart, ARestartBringsUpTheInstalledVersion) {
  if (ran_inside()) return;
  // The daemon reports kOld while the file now says kNew, so check_server_version finds a
  // mismatch, restarts the unit once, waits, and checks again, which gives the three expected
  // lines.
  install(kNew);  // the running daemon still reports the version it was started with
  const auto run = run_in_child([] { check_server_version(state(), kNew); });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kChecking + kWaiting + kChecking);
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(KTSystemdUnit("kt-serverd").status(), "active");
}

TEST_F(ServerRestart, AVersionStillWrongAfterOneRestartEndsTheRun) {
  if (ran_inside()) return;
  // The scenario keeps the double reporting kOld after the restart, so the second check still
  // fails.
  std::ofstream(kScenario) << R"({"version": ")" << kOld << R"("})";
  install(kNew);
  const auto run = run_in_child([] { check_server_version(state(), kNew); });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, kChecking + kWaiting + kChecking);
  EXPECT_EQ(run.err, "kt-serverd is still reporting as version " + kOld + "\n");
  EXPECT_EQ(starts(), 1);

  // Each call makes its own single restart, so the count goes from 1 to 2; in JSON mode the same
  // failure comes out as staged records.
  const auto json = run_in_child([] { check_server_version(state(true), kNew); });
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_THAT(json.out, HasSubstr(R"({"stage": "waiting-for-server", "stdout": )"));
  EXPECT_THAT(json.out, HasSubstr(R"({"stage": "server-error", "stderr": "kt-serverd is still )"
                                  R"(reporting as version )" +
                                  kOld + "\"}\n"));
  EXPECT_EQ(starts(), 2);
}

TEST_F(ServerRestart, AUnitThatDoesNotComeBackEndsTheRunWithItsState) {
  if (ran_inside()) return;
  install(kNew);
  // ExecStartPre now fails, so the restart fails; the run ends with the unit's state, prints no
  // waiting line and counts no start.
  std::ofstream(kBroken) << "";
  const auto run = run_in_child([] { check_server_version(state(), kNew); });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, kChecking);
  EXPECT_EQ(run.err, "Problem with kt-serverd: failed\n");
  EXPECT_EQ(starts(), 0);
}

TEST_F(ServerRestart, ARestartTheServiceManagerRefusesEndsTheRunWithItsReason) {
  if (ran_inside()) return;
  fs::create_directories(kRefusal.parent_path());
  // RefuseManualStart makes systemd reject the restart request, and the error name systemd gives
  // for that is expected at the start of the message.
  std::ofstream(kRefusal) << "[Unit]\nRefuseManualStart=yes\n";
  reload_systemd();
  install(kNew);
  const auto run = run_in_child([] { check_server_version(state(), kNew); });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, kChecking);
  EXPECT_THAT(run.err, ::testing::StartsWith("Problem with kt-serverd: "
                                             "org.freedesktop.systemd1.OnlyByDependency: "));
  EXPECT_EQ(starts(), 0);
}

TEST_F(ServerRestart, NoRestartWhenTheVersionIsRight) {
  if (ran_inside()) return;
  // The version matches, so there is a single check line and no restart.
  const auto run = run_in_child([] { check_server_version(state(), kOld); });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kChecking);
  EXPECT_EQ(starts(), 0);
}

}  // namespace
}  // namespace kt::upgrade
