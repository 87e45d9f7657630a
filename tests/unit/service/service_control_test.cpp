/*
 * Checks the systemd wrapper, the shell runner and the daemon catalogue on a machine where D-Bus
 * cannot be reached. The NoBus fixture points the system bus address at a socket path that does
 * not exist, so every host-mode bus call fails instead of touching a real systemd. The unit-name,
 * shell_execute and catalogue tests pin results that do not need a bus, and the chroot tests show
 * which calls send nothing at all. The DBusError test checks that a bus failure keeps the D-Bus
 * error name and message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kt/service/daemon_units.hpp"
#include "kt/service/systemd.hpp"

using ::testing::HasSubstr;

namespace {

// Every libdbus connection of this program goes to a bus that is not there.
class NoBus : public ::testing::Test {
 protected:
  // The overwrite flag 1 replaces any address inherited from the environment, and setting it in
  // SetUp puts it in place before the test opens any connection.
  void SetUp() override {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kt-no-bus", 1);
  }
};

// ".service" is added only when the given name holds no dot at all, so "odd.name" is kept as it
// is; the static resolver and the unit constructor must agree on every case.
TEST(UnitNames, GetServiceAppendedOnlyWithoutADot) {
  const std::pair<std::string, std::string> cases[] = {
      {"kt-serverd", "kt-serverd.service"},
      {"dirsrv@kestrune", "dirsrv@kestrune.service"},
      {"cockpit.socket", "cockpit.socket"},
      {"munge.service", "munge.service"},
      {"odd.name", "odd.name"},
  };
  // Both forms are checked per case so the resolver and KTSystemdUnit cannot drift apart.
  for (const auto& [given, resolved] : cases) {
    EXPECT_EQ(kt::KTSystemd::_resolve_unit_name(given), resolved);
    EXPECT_EQ(kt::KTSystemdUnit(given).unit_name(), resolved);
  }
}

// shell_execute splits the line with shell-style quoting: the single-quoted script stays one word
// and the double-quoted "a b" stays one word without its quotes. A nonzero exit status is returned
// in the record, not thrown, and stdout and stderr come back separately.
TEST(ShellExecute, SplitsRunsAndKeepsEverything) {
  const auto record =
      kt::shell_execute("sh -c 'printf \"out\\n\"; printf err >&2; exit 3' \"a b\"");
  EXPECT_EQ(record.args, (std::vector<std::string>{
                             "sh", "-c", "printf \"out\\n\"; printf err >&2; exit 3", "a b"}));
  EXPECT_EQ(record.returncode, 3);
  EXPECT_EQ(record.stdout_bytes, "out\n");
  EXPECT_EQ(record.stderr_bytes, "err");
}

TEST(ShellExecute, KeepsBytesThatAreNoText) {
  const auto record = kt::shell_execute("printf '\\377\\000\\r\\n'");
  EXPECT_EQ(record.returncode, 0);
  // The length argument 4 is needed because the expected bytes hold a NUL, which would end a C
  // string early; the output is compared as raw bytes, not as text.
  EXPECT_EQ(record.stdout_bytes, std::string("\xff\0\r\n", 4));
}

TEST(ShellExecute, FailsWhenNothingCanStart) {
  // A program that cannot be started raises runtime_error, while an unclosed quote is a parse
  // error raised as invalid_argument.
  EXPECT_THROW(kt::shell_execute("kt-no-such-program --flag"), std::runtime_error);
  EXPECT_THROW(kt::shell_execute("echo 'unclosed"), std::invalid_argument);
}

// A KTSystemd built with a non-empty image path works in chroot mode: the start, stop, restart and
// reload calls return an empty optional, and list_units is empty, all without the bus.
TEST_F(NoBus, ChrootModeRuntimeOperationsSendNothing) {
  kt::KTSystemd chrooted(std::filesystem::path("/nonexistent/image"));
  EXPECT_FALSE(chrooted.start("kt-serverd").has_value());
  EXPECT_FALSE(chrooted.stop("kt-serverd").has_value());
  EXPECT_FALSE(chrooted.restart("kt-serverd").has_value());
  EXPECT_FALSE(chrooted.reload("kt-serverd").has_value());
  EXPECT_NO_THROW(chrooted.reset_failed("kt-serverd"));
  EXPECT_NO_THROW(chrooted.reload_systemd());
  EXPECT_TRUE(chrooted.list_units().empty());
  // The host mode of the same calls does need the bus.
  EXPECT_THROW(kt::KTSystemd().start("kt-serverd"), kt::DBusError);
  EXPECT_THROW(kt::KTSystemd(std::filesystem::path()).reload_systemd(), kt::DBusError);
}

// In chroot mode, enable and disable write one "[unit] chroot: " line to stderr for each unit that
// fails and go on to the next. The names in those lines are resolved first, so kt-clientd shows up
// as kt-clientd.service.
TEST_F(NoBus, ChrootModeReportsEachFailedUnitAndGoesOn) {
  kt::KTSystemd chrooted(std::filesystem::path("/nonexistent/image"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      chrooted.enable(std::vector<std::string>{"kt-serverd", "cockpit.socket"}).has_value());
  EXPECT_FALSE(chrooted.disable("kt-clientd").has_value());
  const auto errors = testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("[kt-serverd.service] chroot: "));
  EXPECT_THAT(errors, HasSubstr("[cockpit.socket] chroot: "));
  EXPECT_THAT(errors, HasSubstr("[kt-clientd.service] chroot: "));
}

TEST_F(NoBus, BusFailuresCarryTheDBusErrorName) {
  try {
    kt::KTSystemdUnit("kt-serverd").status();
    FAIL() << "no error";
  } catch (const kt::DBusError& e) {
    // The FileNotFound name and the socket path in the message come from libdbus failing to
    // connect to the address set in SetUp.
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.FileNotFound");
    EXPECT_THAT(e.message(), HasSubstr("/nonexistent/kt-no-bus"));
  }
}

// The catalogue always holds 13 units, whatever the node type, but status() reports only the units
// whose type matches, in catalogue order; "compute" matches none. Without a bus, enabled and
// status are null and installed is false for each reported unit.
TEST_F(NoBus, DaemonReportWithoutBusHasEveryUnitUninstalled) {
  struct Case {
    std::string node_type;
    std::vector<std::string> units;
  };
  const Case cases[] = {
      {"client", {"munge.service", "kt-clientd.service", "kt-remoted.service"}},
      {"server",
       {"munge.service", "mongod.service", "cockpit.socket", "kt-serverd.service",
        "kt-ipxe-serverd.service", "kt-console-serverd.service", "kt-clientd.service",
        "kt-remoted.service", "kt-statsd.service", "kt-external-statsd.service",
        "kt-packaged.service", "dirsrv@kestrune.service", "om-serverd.service"}},
      {"compute", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_type);
    const kt::KTCDaemonUnits daemons(c.node_type);
    EXPECT_EQ(daemons.node_type(), c.node_type);
    EXPECT_EQ(daemons.units().size(), 13u);
    const auto report = daemons.status();
    std::vector<std::string> units;
    for (const auto& [unit, entry] : report.items()) {
      units.push_back(unit);
      EXPECT_EQ(entry, (kt::Json{{"name", daemons.units()[unit]["name"]},
                                 {"description", daemons.units()[unit]["description"]},
                                 {"enabled", nullptr},
                                 {"status", nullptr},
                                 {"installed", false}}));
    }
    EXPECT_EQ(units, c.units);
  }
  // With no node type given, the catalogue takes "client"; the dirsrv entry shows the stored shape
  // of an entry: a list of node types, a name without ".service", and a description.
  EXPECT_EQ(kt::KTCDaemonUnits().node_type(), "client");
  EXPECT_EQ(kt::KTCDaemonUnits().units()["dirsrv@kestrune.service"],
            (kt::Json{{"type", {"server"}},
                      {"name", "dirsrv@kestrune"},
                      {"description", "Kestrune's internal LDAP instance for users and groups"}}));
}

}  // namespace
