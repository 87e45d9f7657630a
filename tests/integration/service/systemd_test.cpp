// systemd control and the daemon catalogue against a real systemd on a real system bus.
// KT_WHOLE_PROGRAM_TEST: the namespace boots once for the program; every test re-runs this
// program inside it (see tests/fixtures/sysns/README.md).
#include "kt/service/systemd.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/sysns.hpp"
#include "kt/service/daemon_units.hpp"
#include "kt/host/utilities.hpp"

namespace fs = std::filesystem;
using kt::KTSystemd;
using kt::KTSystemdUnit;
using kt::test::SysNs;
using ::testing::HasSubstr;

namespace {

// Every entry in this directory is passed to the namespace as a unit file in SetUpTestSuite.
const fs::path kUnitDir = fs::path(KT_SOURCE_DIR) / "tests/integration/service/systemd_units";

// Each test begins with ran_inside(). The outer process boots the namespace once for the suite and
// hands every test to it. The copy running inside executes the body against the namespace's
// systemd and system bus.
class Systemd : public ::testing::Test {
 protected:
  // Inside the namespace nothing is booted again. The four enabled units include those the tests
  // find running or enabled from the start, such as dirsrv@kestrune, cockpit.socket and
  // kt-clientd. A boot failure is kept as text rather than thrown, so each test reports it through
  // ran_inside().
  static void SetUpTestSuite() {
    if (SysNs::inside()) return;
    kt::test::SysNsOptions options;
    options.prefix = "systemd-test";
    for (const auto& entry : fs::directory_iterator(kUnitDir))
      options.units.push_back(entry.path());
    options.enable = {"kt-serverd.service", "kt-clientd.service", "cockpit.socket",
                      "dirsrv@kestrune.service"};
    try {
      ns_ = std::make_unique<SysNs>(options);
    } catch (const std::exception& e) {
      boot_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { ns_.reset(); }

  // In the outer process: runs this test inside the namespace and returns true.
  static bool ran_inside() {
    if (SysNs::inside()) return false;
    if (!ns_)
      ADD_FAILURE() << boot_error_;
    else
      ns_->run_current_test();
    return true;
  }

  // Set only in the outer process; inside the namespace it stays empty.
  static inline std::unique_ptr<SysNs> ns_;
  static inline std::string boot_error_;
};

// Output of a shell command run here (inside the namespace), line end trimmed.
std::string sh(const std::string& command) {
  // A missing stdout counts as empty, and all trailing line breaks are dropped, so "running\n"
  // compares equal to "running".
  kt::ExecOptions options;
  options.shell = true;
  auto result = kt::execute(command, options);
  auto out = result.out.value_or("");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string show(const std::string& unit, const std::string& property) {
  // --value prints the bare value, and --timestamp=unix prints times as @ followed by seconds.
  // That is why tests put "@" before the numbers they compare.
  return sh("systemctl show --timestamp=unix --value -p " + property + " " + unit);
}

// Waits for a condition with a deadline; the pause between checks sleeps in poll().
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The condition is checked before any wait, so one that is already true returns at once.
  // Otherwise it is retried about every 20 ms, and the result is false once a check fails after
  // the deadline: up to roughly a thousand checks in the default 20 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 20);
  }
  return true;
}

bool becomes(KTSystemdUnit& unit, const std::string& state) {
  // Compares the ActiveState text, such as "active", "inactive" or "failed", on each check.
  return eventually([&] { return unit.status() == state; });
}

// The D-Bus error name that `operation` throws, or "none".
std::string error_name(const std::function<void()>& operation) {
  // Only kt::DBusError is caught. Each one caught must also carry a message and render as "name:
  // message", e.g. "org.freedesktop.systemd1.NoSuchUnit: …". Other exceptions leave this function.
  try {
    operation();
  } catch (const kt::DBusError& e) {
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(std::string(e.what()), e.name() + ": " + e.message());
    return e.name();
  }
  return "none";
}

// A mount namespace of this process alone: what the test mounts stays here.
void private_mounts() {
  // A new mount namespace and a recursively private / keep mounts made here from reaching other
  // namespaces. Hiding /run/systemd or /run/dbus then affects this test process only.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
}

// A copy-on-write image of this root under a fresh directory; its root path.
fs::path image_root() {
  // The pid in the name keeps each test process's image apart. Writes land in upper while / stays
  // the unwritten lower layer, so enabling units in the image leaves the host's /etc as it was.
  const fs::path dir = fs::path("/tmp") / ("kt-image-" + std::to_string(::getpid()));
  for (const char* sub : {"upper", "work", "root"}) fs::create_directories(dir / sub);
  const std::string data =
      "lowerdir=/,upperdir=" + (dir / "upper").string() + ",workdir=" + (dir / "work").string();
  EXPECT_EQ(::mount("overlay", (dir / "root").c_str(), "overlay", 0, data.c_str()), 0)
      << std::strerror(errno);
  return dir / "root";
}

// ---- unit names and properties --------------------------------------------------------------

TEST_F(Systemd, UnitsAreFoundByResolvedNameWithTheirProperties) {
  if (ran_inside()) return;
  struct Case {
    std::string given, unit, fragment;
    bool loaded;
  };
  // The bare name gets .service, and a template instance's fragment is the template file. An
  // unknown unit has no path and is not loaded. The masked munge reports whatever FragmentPath
  // systemctl shows for it, and is not loaded.
  const Case cases[] = {
      {"kt-simple", "kt-simple.service", "/etc/systemd/system/kt-simple.service", true},
      {"kt-listen.socket", "kt-listen.socket", "/etc/systemd/system/kt-listen.socket", true},
      {"dirsrv@kestrune", "dirsrv@kestrune.service", "/etc/systemd/system/dirsrv@.service", true},
      {"kt-nosuch", "kt-nosuch.service", "", false},
      {"munge", "munge.service", show("munge.service", "FragmentPath"), false},  // masked here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    KTSystemdUnit unit(c.given);
    EXPECT_EQ(unit.unit_name(), c.unit);
    EXPECT_EQ(unit.path(), c.fragment);
    EXPECT_EQ(unit.loaded(), c.loaded);
    EXPECT_EQ(unit.status(), show(c.unit, "ActiveState"));
    // The manager's status for the given, unresolved name agrees with the unit's.
    EXPECT_EQ(KTSystemd().status(c.given), show(c.unit, "ActiveState"));
  }
  EXPECT_EQ(KTSystemdUnit("dirsrv@kestrune").status(), "active");
}

TEST_F(Systemd, UnitFileStatesAreFoldedToEnabled) {
  if (ran_inside()) return;
  KTSystemdUnit simple("kt-simple");
  ASSERT_EQ(simple.state(), "disabled");
  EXPECT_TRUE(simple.disabled());
  EXPECT_FALSE(simple.enabled());

  // A runtime enable is one that systemctl calls enabled-runtime, yet state() reports it as plain
  // enabled.
  simple.enable(/*runtime=*/true);
  EXPECT_EQ(sh("systemctl is-enabled kt-simple.service"), "enabled-runtime");
  EXPECT_EQ(simple.state(), "enabled");
  EXPECT_TRUE(simple.enabled());
  simple.disable(/*runtime=*/true);
  EXPECT_TRUE(simple.disabled());

  // A static unit counts as neither enabled nor disabled.
  KTSystemdUnit fixed("kt-static");
  EXPECT_EQ(fixed.state(), "static");
  EXPECT_FALSE(fixed.enabled());
  EXPECT_FALSE(fixed.disabled());
  EXPECT_EQ(KTSystemdUnit("munge").state(), "masked");
}

// ---- jobs ------------------------------------------------------------------------------------

TEST_F(Systemd, JobsStartRestartReloadAndStopUnits) {
  if (ran_inside()) return;
  const std::regex job_path("/org/freedesktop/systemd1/job/[0-9]+");
  struct Case {
    std::string instance;
    bool through_unit;  // KTSystemdUnit, or KTSystemd naming the unit
  };
  // The same sequence runs twice, once through the unit object and once through the manager, on
  // different kt-echo instances so the passes do not share a unit.
  for (const auto& c : {Case{"unit", true}, Case{"manager", false}}) {
    SCOPED_TRACE(c.instance);
    const std::string name = "kt-echo@" + c.instance;
    KTSystemdUnit unit(name);
    KTSystemd manager;
    // Each operation must return a job object path, e.g. /org/freedesktop/systemd1/job/42.
    auto run = [&](auto through_unit_op, auto through_manager_op) {
      auto job = c.through_unit ? through_unit_op() : through_manager_op();
      ASSERT_TRUE(job.has_value());
      EXPECT_TRUE(std::regex_match(*job, job_path)) << *job;
    };

    run([&] { return unit.start(); }, [&] { return manager.start(name); });
    ASSERT_TRUE(becomes(unit, "active"));
    // A restart is recognised by a new MainPID, since the state reads active both before and
    // after.
    const auto first_pid = show(name + ".service", "MainPID");

    run([&] { return unit.restart(); }, [&] { return manager.restart(name); });
    EXPECT_TRUE(eventually([&] {
      return unit.status() == "active" && show(name + ".service", "MainPID") != first_pid;
    }));

    const fs::path reloads = "/run/kt-echo-" + c.instance + ".reloads";
    run([&] { return unit.reload(); }, [&] { return manager.reload(name); });
    // The test expects the reload to leave a file under /run named after the instance.
    EXPECT_TRUE(eventually([&] { return fs::exists(reloads); }));

    run([&] { return unit.stop(); }, [&] { return manager.stop(name); });
    EXPECT_TRUE(becomes(unit, "inactive"));
  }
}

TEST_F(Systemd, ResetFailedClearsOnlyThatUnitAndBootedSeesDegraded) {
  if (ran_inside()) return;
  // Both the running system here and the degraded one below count as booted, with no failure.
  ASSERT_EQ(sh("systemctl is-system-running"), "running");
  EXPECT_EQ(KTSystemd().booted().failed, false);
  EXPECT_EQ(KTSystemd().booted().value, true);

  KTSystemdUnit a("kt-fails@a"), b("kt-fails@b");
  a.start();
  b.start();
  // Two failed units make the system degraded. reset_failed on one clears that unit alone, and
  // only once the second is cleared through the manager does the system read running again.
  ASSERT_TRUE(becomes(a, "failed"));
  ASSERT_TRUE(becomes(b, "failed"));
  ASSERT_EQ(sh("systemctl is-system-running"), "degraded");
  const auto degraded = KTSystemd().booted();
  EXPECT_FALSE(degraded.failed);
  EXPECT_TRUE(degraded.value);

  a.reset_failed();
  EXPECT_EQ(a.status(), "inactive");
  EXPECT_EQ(b.status(), "failed");
  KTSystemd().reset_failed("kt-fails@b");
  EXPECT_EQ(b.status(), "inactive");
  EXPECT_EQ(sh("systemctl is-system-running"), "running");
}

TEST_F(Systemd, BootedReportsOtherStatesAndFailuresAsText) {
  if (ran_inside()) return;
  private_mounts();
  // Without /run/systemd systemctl sees no booted manager.
  ASSERT_EQ(::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr), 0);
  // With a tmpfs over /run/systemd, systemctl prints "offline". booted() passes that on as its
  // error text, line break kept.
  auto offline = KTSystemd().booted();
  EXPECT_TRUE(offline.failed);
  EXPECT_EQ(offline.error, "offline\n");

  // With PATH pointing nowhere, systemctl cannot be started. booted() reports that as a failure
  // naming systemctl and logs the stopped command on stderr. PATH is restored before the
  // expectations run.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  testing::internal::CaptureStderr();
  auto missing = KTSystemd().booted();
  const auto logged = testing::internal::GetCapturedStderr();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(missing.failed);
  EXPECT_THAT(missing.error, HasSubstr("systemctl"));
  EXPECT_THAT(logged, HasSubstr("error Command 'systemctl is-system-running' was stopped by:"));
}

TEST_F(Systemd, ListUnitsMapsLoadedUnitsToTheirActiveState) {
  if (ran_inside()) return;
  KTSystemdUnit unit("kt-echo@list");
  unit.start();
  ASSERT_TRUE(becomes(unit, "active"));
  const auto units = KTSystemd().list_units();
  // Every unit systemctl lists as loaded and active (or failed) is there, with its state.
  std::istringstream listed(sh("systemctl list-units --plain --no-legend --full"));
  std::string line;
  int compared = 0;
  // Each line starts with the unit name, its load state and its active state. Every unit systemctl
  // lists must be in the map with the same active state.
  while (std::getline(listed, line)) {
    std::istringstream fields(line);
    std::string name, load, active;
    fields >> name >> load >> active;
    SCOPED_TRACE(name);
    ASSERT_TRUE(units.count(name));
    EXPECT_EQ(units.at(name), active);
    ++compared;
  }
  // More than ten compared lines shows the loop did not run over an empty listing.
  EXPECT_GT(compared, 10);
  EXPECT_EQ(units.at("kt-echo@list.service"), "active");
  EXPECT_EQ(units.at("dbus.service"), "active");
  EXPECT_EQ(units.count("kt-static.service"), 0u);  // never loaded
  unit.stop();
}

// ---- start time and journal -----------------------------------------------------------------

TEST_F(Systemd, StartTimestampAndGetlogUseTheLastStart) {
  if (ran_inside()) return;
  KTSystemdUnit unit("kt-echo@log");
  unit.start();
  ASSERT_TRUE(becomes(unit, "active"));
  // start_timestamp is in whole seconds, matching systemctl's @seconds form of
  // ExecMainStartTimestamp.
  const auto started = unit.start_timestamp();
  EXPECT_EQ("@" + std::to_string(started), show("kt-echo@log.service", "ExecMainStartTimestamp"));

  const std::vector<std::string> args{"journalctl", "--unit=kt-echo@log.service",
                                      "--since=@" + std::to_string(started)};
  EXPECT_EQ(unit.getlog().args, args);
  // An argument of 0 builds the same command as no argument; both start the journal at the last
  // start.
  EXPECT_EQ(unit.getlog(0).args, args);
  // The journal may lag behind the unit's output, so reading is retried until the line appears.
  EXPECT_TRUE(eventually([&] {
    const auto log = unit.getlog();
    return log.returncode == 0 && log.stdout_bytes.find("kt-echo log up") != std::string::npos;
  }));
  // A start point an hour after the start gives a journal without the unit's startup line.
  const auto later = unit.getlog(started + 3600);
  EXPECT_EQ(later.args.back(), "--since=@" + std::to_string(started + 3600));
  EXPECT_EQ(later.stdout_bytes.find("kt-echo log up"), std::string::npos);
  unit.stop();
}

// ---- enabling --------------------------------------------------------------------------------

TEST_F(Systemd, EnableAndDisableChangeLinksAndReloadTheManager) {
  if (ran_inside()) return;
  const fs::path file = "/etc/systemd/system/kt-simple.service";
  const fs::path link = "/etc/systemd/system/multi-user.target.wants/kt-simple.service";
  auto describe = [&](const std::string& text) {
    sh("sed -i 's/^Description=.*/Description=" + text + "/' " + file.string());
  };

  // The manager sees an edited file of a running unit only after a Reload() (a unit that is
  // not loaded would be read afresh anyway).
  sh("systemctl start kt-simple.service");
  ASSERT_EQ(show("kt-simple.service", "ActiveState"), "active");
  describe("first edit");
  // The unit is running and its file has changed, so systemd flags it as needing a reload.
  ASSERT_EQ(show("kt-simple.service", "NeedDaemonReload"), "yes");
  const auto enabled = KTSystemdUnit("kt-simple").enable();
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(enabled->carries_install_info);
  // One change: its type, the wants link, and the unit file that link points at.
  EXPECT_EQ(enabled->changes,
            (std::vector<kt::UnitFileChange>{{"symlink", link.string(), file.string()}}));
  EXPECT_TRUE(fs::is_symlink(link));
  // The new Description and the cleared NeedDaemonReload show that enable() also reloaded the
  // manager.
  EXPECT_EQ(show("kt-simple.service", "Description"), "first edit");
  EXPECT_EQ(show("kt-simple.service", "NeedDaemonReload"), "no");

  describe("second edit");
  ASSERT_EQ(show("kt-simple.service", "NeedDaemonReload"), "yes");
  const auto disabled = KTSystemd().disable("kt-simple");
  ASSERT_TRUE(disabled.has_value());
  // An unlink change has an empty target. symlink_status sees even a dangling link, so the link is
  // really gone.
  EXPECT_EQ(*disabled, (std::vector<kt::UnitFileChange>{{"unlink", link.string(), ""}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // disable() reloads the manager too, which is how the second edit shows.
  EXPECT_EQ(show("kt-simple.service", "Description"), "second edit");

  // A list of names, each resolved.
  KTSystemd manager;
  // Names with and without .service are both accepted; the enable yields one change for each of
  // the two instances.
  const auto both = manager.enable(std::vector<std::string>{"kt-echo@x", "kt-echo@y.service"});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->changes.size(), 2u);
  EXPECT_TRUE(KTSystemdUnit("kt-echo@x").enabled());
  EXPECT_TRUE(KTSystemdUnit("kt-echo@y").enabled());
  manager.disable(std::vector<std::string>{"kt-echo@x", "kt-echo@y"});
  EXPECT_TRUE(KTSystemdUnit("kt-echo@x").disabled());

  // After this third edit, only the explicit reload_systemd() call makes the manager read the new
  // description.
  describe("Simple test daemon");
  manager.reload_systemd();
  EXPECT_EQ(show("kt-simple.service", "Description"), "Simple test daemon");
  sh("systemctl stop kt-simple.service");
}

TEST_F(Systemd, ChrootModeEnablesInTheImageAndSendsNothing) {
  if (ran_inside()) return;
  private_mounts();
  const auto image = image_root();
  const fs::path wants = "etc/systemd/system/multi-user.target.wants/kt-simple.service";
  // Given an image root, unit files are enabled and disabled under that root.
  KTSystemd chrooted(image);

  testing::internal::CaptureStderr();
  // In this mode enable() returns no value. The unknown name is logged on stderr under
  // "[kt-nosuch.service] ", while kt-simple is still linked in the image.
  EXPECT_FALSE(chrooted.enable(std::vector<std::string>{"kt-nosuch", "kt-simple"}).has_value());
  const auto errors = testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("[kt-nosuch.service] "));
  EXPECT_THAT(errors, HasSubstr("kt-nosuch.service does not exist"));
  EXPECT_THAT(errors, ::testing::Not(HasSubstr("[kt-simple.service]")));
  EXPECT_TRUE(fs::is_symlink(image / wants));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/" / wants)));  // the host is untouched
  // The host's systemd still sees kt-simple as disabled.
  EXPECT_EQ(KTSystemdUnit("kt-simple").state(), "disabled");
  // status asks the host's systemd even in chroot mode.
  EXPECT_EQ(chrooted.status("dirsrv@kestrune"), "active");

  EXPECT_FALSE(chrooted.disable("kt-simple").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(image / wants)));

  // With the system bus out of reach, runtime operations still succeed: they send nothing.
  ASSERT_EQ(::mount("tmpfs", "/run/dbus", "tmpfs", 0, nullptr), 0);
  // With /run/dbus hidden, the runtime calls return no job and do not throw, and list_units() is
  // empty. An ordinary KTSystemd then failing with FileNotFound shows that the bus really is out
  // of reach.
  EXPECT_FALSE(chrooted.start("kt-echo@chroot").has_value());
  EXPECT_FALSE(chrooted.stop("kt-echo@chroot").has_value());
  EXPECT_FALSE(chrooted.restart("kt-echo@chroot").has_value());
  EXPECT_FALSE(chrooted.reload("kt-echo@chroot").has_value());
  EXPECT_NO_THROW(chrooted.reset_failed("kt-echo@chroot"));
  EXPECT_NO_THROW(chrooted.reload_systemd());
  EXPECT_TRUE(chrooted.list_units().empty());
  EXPECT_EQ(error_name([&] { KTSystemd().start("kt-echo@chroot"); }),
            "org.freedesktop.DBus.Error.FileNotFound");
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(Systemd, DBusFailuresReachTheCallerWithTheirName) {
  if (ran_inside()) return;
  struct Case {
    const char* what;
    std::function<void()> operation;
    std::string name;
  };
  // Each case draws a different refusal from systemd or the bus; the error name is compared, not
  // the message. A socket unit has no ExecMainStartTimestamp, so start_timestamp fails with
  // UnknownProperty. getlog fails the same way, since its --since comes from that start time.
  const Case cases[] = {
      {"start of a unit that does not exist", [] { KTSystemdUnit("kt-nosuch").start(); },
       "org.freedesktop.systemd1.NoSuchUnit"},
      {"stop of a unit that does not exist", [] { KTSystemd().stop("kt-nosuch"); },
       "org.freedesktop.systemd1.NoSuchUnit"},
      {"reset of a unit that does not exist", [] { KTSystemd().reset_failed("kt-nosuch"); },
       "org.freedesktop.systemd1.NoSuchUnit"},
      {"enable of a unit file that does not exist", [] { KTSystemd().enable("kt-nosuch"); },
       "org.freedesktop.systemd1.NoSuchUnit"},
      {"start of a masked unit", [] { KTSystemdUnit("munge").start(); },
       "org.freedesktop.systemd1.UnitMasked"},
      {"reload of a unit without reload", [] { KTSystemdUnit("kt-static").reload(); },
       "org.freedesktop.systemd1.JobTypeNotApplicable"},
      {"an unknown job mode", [] { KTSystemd().start("kt-echo@mode", "sideways"); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"start time of a socket", [] { KTSystemdUnit("kt-listen.socket").start_timestamp(); },
       "org.freedesktop.DBus.Error.UnknownProperty"},
      {"journal of a socket", [] { KTSystemdUnit("kt-listen.socket").getlog(); },
       "org.freedesktop.DBus.Error.UnknownProperty"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_name(c.operation), c.name) << c.what;
}

TEST_F(Systemd, AStoppedBusFailsEveryBusOperation) {
  if (ran_inside()) return;
  private_mounts();
  // /run/dbus is covered by an empty tmpfs, so in the first case there is no socket file at all.
  ASSERT_EQ(::mount("tmpfs", "/run/dbus", "tmpfs", 0, nullptr), 0);
  // The socket file a bus daemon that died leaves behind: nobody listens on it.
  auto leave_dead_socket = [] {
    // Binding creates the socket file and closing does not remove it, so a connect finds the file
    // with nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/dbus/system_bus_socket");
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string name;
  };
  const Case cases[] = {
      {"no bus socket", [] {}, "org.freedesktop.DBus.Error.FileNotFound"},
      {"nobody listening", leave_dead_socket, "org.freedesktop.DBus.Error.NoServer"},
  };
  // The cases run in order on the same tmpfs: the second adds the dead socket to the first's empty
  // directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    KTSystemdUnit unit("kt-serverd");
    EXPECT_EQ(error_name([&] { unit.status(); }), c.name);
    EXPECT_EQ(error_name([&] { unit.restart(); }), c.name);
    EXPECT_EQ(error_name([&] { KTSystemd().list_units(); }), c.name);
    EXPECT_EQ(error_name([&] { KTSystemd().enable("kt-simple"); }), c.name);
    EXPECT_EQ(error_name([&] { KTSystemd().reload_systemd(); }), c.name);

    // The daemon report does not throw on a dead bus. All 13 catalogue entries come back as not
    // installed, with null status and enabled and no start time.
    const auto report = kt::KTCDaemonUnits("server").status();
    ASSERT_EQ(report.size(), 13u);
    for (const auto& [unit_name, entry] : report.items()) {
      SCOPED_TRACE(unit_name);
      EXPECT_EQ(entry["installed"], false);
      EXPECT_TRUE(entry["status"].is_null());
      EXPECT_TRUE(entry["enabled"].is_null());
      EXPECT_FALSE(entry.contains("start_timestamp"));
    }
  }
  // The boot state comes from systemctl, which needs no bus.
  EXPECT_TRUE(KTSystemd().booted().value);
  EXPECT_EQ(KTSystemdUnit("kt-serverd").unit_name(), "kt-serverd.service");
}

// ---- daemon catalogue ------------------------------------------------------------------------

TEST_F(Systemd, DaemonReportOfAClientNode) {
  if (ran_inside()) return;
  // The default catalogue here lists three units, in this order.
  auto report = kt::KTCDaemonUnits().status();
  std::vector<std::string> keys;
  for (const auto& [unit, entry] : report.items()) keys.push_back(unit);
  EXPECT_EQ(keys, (std::vector<std::string>{"munge.service", "kt-clientd.service",
                                            "kt-remoted.service"}));

  const auto& clientd = report["kt-clientd.service"];
  EXPECT_EQ(clientd["name"], "kt-clientd");
  EXPECT_EQ(clientd["description"], "The client process that configures this node");
  EXPECT_EQ(clientd["status"], "active");
  EXPECT_EQ(clientd["enabled"], "enabled");
  EXPECT_EQ(clientd["installed"], true);
  // start_timestamp is stored as an integer number of seconds; with "@" before it, it matches
  // systemctl's unix timestamp.
  EXPECT_EQ("@" + clientd["start_timestamp"].dump(),
            show("kt-clientd.service", "ExecMainStartTimestamp"));

  EXPECT_EQ(report["kt-remoted.service"]["enabled"], "disabled");
  EXPECT_EQ(report["kt-remoted.service"]["status"], "inactive");
  // A masked unit still counts as installed, and its state is reported as masked.
  EXPECT_EQ(report["munge.service"]["enabled"], "masked");
  EXPECT_EQ(report["munge.service"]["installed"], true);

  // enabled-runtime is reported as enabled.
  KTSystemdUnit remoted("kt-remoted");
  remoted.enable(/*runtime=*/true);
  EXPECT_EQ(kt::KTCDaemonUnits("client").status()["kt-remoted.service"]["enabled"], "enabled");
  remoted.disable(/*runtime=*/true);
}

TEST_F(Systemd, DaemonReportOfAServerNode) {
  if (ran_inside()) return;
  const kt::KTCDaemonUnits daemons("server");
  const auto report = daemons.status();
  std::vector<std::string> keys;
  for (const auto& [unit, entry] : report.items()) keys.push_back(unit);
  // Thirteen units in catalogue order. Name and description come from the catalogue whether or not
  // a unit file exists.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "munge.service", "mongod.service", "cockpit.socket", "kt-serverd.service",
                      "kt-ipxe-serverd.service", "kt-console-serverd.service", "kt-clientd.service",
                      "kt-remoted.service", "kt-statsd.service", "kt-external-statsd.service",
                      "kt-packaged.service", "dirsrv@kestrune.service", "om-serverd.service"}));

  for (const auto& [unit, entry] : report.items()) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(entry["name"], daemons.units()[unit]["name"]);
    EXPECT_EQ(entry["description"], daemons.units()[unit]["description"]);
    if (entry["installed"] == true) {
      EXPECT_EQ(entry["status"], show(unit, "ActiveState"));
    } else {
      // No unit file here: nothing read, not even the "inactive" systemd reports for it.
      EXPECT_EQ(show(unit, "LoadState"), "not-found");
      EXPECT_TRUE(entry["status"].is_null());
      EXPECT_TRUE(entry["enabled"].is_null());
      EXPECT_FALSE(entry.contains("start_timestamp"));
    }
  }
  // cockpit.socket is enabled at boot. As a socket it has no main start time, so its entry carries
  // none.
  const auto& cockpit = report["cockpit.socket"];
  EXPECT_EQ(cockpit["installed"], true);
  EXPECT_EQ(cockpit["enabled"], "enabled");
  EXPECT_EQ(cockpit["status"], "active");
  EXPECT_FALSE(cockpit.contains("start_timestamp"));
  EXPECT_EQ(report["dirsrv@kestrune.service"]["status"], "active");
  EXPECT_EQ(report["kt-serverd.service"]["enabled"], "enabled");
  EXPECT_TRUE(report["kt-serverd.service"]["start_timestamp"].is_number_integer());
  EXPECT_EQ(report["mongod.service"]["installed"], false);

  // The "nodes" catalogue reports no units here.
  EXPECT_TRUE(kt::KTCDaemonUnits("nodes").status().empty());
}

}  // namespace
