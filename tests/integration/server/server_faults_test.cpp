// KT_WHOLE_PROGRAM_TEST
// Faults a server run must survive, on one simulated server node (tests/fixtures/server_node)
// with the update service double: a full store file system, a cut connection, a corrupt
// download, munged down, kt-serverd killed while the daemons start, an unwritable report
// directory and Ctrl-C during a download and during DNF. The tests run in the order written:
// the faults that change nothing first, the upgrade and the interrupted DNF run last.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/server_node.hpp"

namespace {

using kt::testing::CommandOutput;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kStore = "/kestrune/software/kestrune";
const std::string kService = "/var/lib/kt-test-update-service";
const std::string kStored = "kestrune-2.24.05-12.el9.x86_64.tar.gz";
const std::string kLatest = "kestrune-2.24.07-20.el9.x86_64.tar.gz";
const std::string kDaemons =
    "kt-serverd kt-ipxe-serverd kt-console-serverd kt-external-statsd kt-statsd kt-packaged "
    "kt-clientd";

class ServerFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = std::make_unique<kt::testing::ServerNode>(
        "2.24.01-3", "faults",
        std::vector<std::string>{"--serve", "2.24.05-12", "--serve", "2.24.07-20"});
    node_->sh("cp " + kService + "/routes.json " + kService + "/routes.json.orig");
  }
  static void TearDownTestSuite() { node_.reset(); }

  void SetUp() override {
    node_->sh("cp " + kService + "/routes.json.orig " + kService + "/routes.json; rm -rf " +
              kStore + "/.partial " + kStore + "/.rejected /tmp/kt-upgrade-report-*.json");
  }

  static std::string installed() { return node_->sh("rpm -qa | sort"); }
  static std::string active_daemons() {
    return node_->sh("systemctl is-active " + kDaemons + " | sort | uniq -c");
  }
  // The store's top level in byte order, so that ".partial" comes first.
  static std::string top_of_store() { return node_->sh("LC_ALL=C ls -A " + kStore); }

  // Adds members to one route of the update service double.
  static void change_route(const std::string& path, const std::string& members) {
    const auto changed = node_->run(
        {"python3", "-c",
         "import json, sys\n"
         "f = sys.argv[1]; r = json.load(open(f)); r[sys.argv[2]].update(json.loads(sys.argv[3]))\n"
         "json.dump(r, open(f, 'w'))",
         kService + "/routes.json", path, members});
    ASSERT_EQ(changed.status, 0) << changed.output;
  }

  // Runs the tool in a session of its own, as a terminal would, waits until `ready` (a
  // shell condition) holds, sends SIGINT to the whole process group, as Ctrl-C does, and
  // gives the tool's exit status and output. (A shell starts background commands with
  // SIGINT ignored; the tool gets it back at its default, as from a terminal.)
  static CommandOutput interrupted_run(const std::string& args, const std::string& ready) {
    const std::string script =
        "setsid python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, "
        "signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' sh -c 'echo $$ > "
        "/run/kt-test-run.pid; exec \"" +
        std::string(KT_UPGRADE_BIN) + "\" " + args +
        " > /run/kt-test-run.out 2>&1' &\n"
        "for i in $(seq 600); do " + ready + " && break; sleep 0.05; done\n"
        "/bin/kill -s INT -- -$(cat /run/kt-test-run.pid)\n"
        "wait $!; echo $? > /run/kt-test-run.status\n";
    node_->run({"sh", "-c", script});
    CommandOutput result;
    result.status = std::stoi(node_->sh("cat /run/kt-test-run.status"));
    result.output = node_->sh("cat /run/kt-test-run.out");
    return result;
  }

  static inline std::unique_ptr<kt::testing::ServerNode> node_;
};

TEST_F(ServerFaults, MungedStoppedChangesNothing) {
  const auto before = installed();
  node_->sh("systemctl stop kt-test-munged");
  const auto result = node_->upgrade({"--server-only", "--skip-download", "--yes"});
  node_->sh("systemctl start kt-test-munged");
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output,
              HasSubstr("Cannot communicate with kt-serverd, check status of daemon\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("Stopping daemons")));
  EXPECT_EQ(installed(), before);
  EXPECT_EQ(active_daemons(), "      7 active\n");
  EXPECT_EQ(node_->sh("ls /tmp | grep -c kt-upgrade-report || true"), "0\n");
}

TEST_F(ServerFaults, UnwritableReportDirectoryStopsBeforeAnythingChanges) {
  const auto before = installed();
  const std::string unpacked = kStore + "/kestrune-2.24.05-12.el9.x86_64";
  node_->sh("rm -rf " + unpacked);
  // Every temporary directory the tool would try is read-only for this run alone.
  const auto result = node_->run(
      {"unshare", "-m", "sh", "-c",
       // Recursive: the build tree, bound into the node at its own path, may lie under /tmp.
       "mount -o rbind,ro /tmp /tmp && mount -o rbind,ro /var/tmp /var/tmp && exec env -u TMPDIR "
       "-u TEMP -u TMP \"$0\" --server-only --skip-download --yes",
       KT_UPGRADE_BIN});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output,
              HasSubstr("Cannot write the upgrade report: cannot create a file in /tmp: "
                        "Read-only file system\n"));
  EXPECT_EQ(installed(), before);
  // Not even the release was unpacked.
  EXPECT_EQ(node_->sh("test -e " + unpacked + " && echo unpacked || echo untouched"),
            "untouched\n");
  EXPECT_EQ(active_daemons(), "      7 active\n");
}

TEST_F(ServerFaults, FullStoreFileSystemFailsTheDownload) {
  node_->sh("head -c 4M /dev/urandom > " + kService + "/big.tar.gz");
  change_route("/kestrune/latest", R"({"file": "big.tar.gz"})");
  node_->sh("mount -t tmpfs -o size=1m kt-test-store " + kStore);
  const auto result = node_->upgrade({"--server-only", "--yes", "--dry-run", "--debug"});
  const auto top = top_of_store();
  const auto later = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  node_->sh("umount " + kStore + "; rm -f " + kService + "/big.tar.gz");

  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("No space left on device"));
  EXPECT_THAT(result.output, HasSubstr("Could not download latest version from upgrade server\n"));
  // The cut-off file stays hidden, and a later run from the store does not take it.
  EXPECT_EQ(top, ".partial\n");
  EXPECT_EQ(later.status, 1) << later.output;
  EXPECT_THAT(later.output, HasSubstr("Cannot reach upgrade server and nothing downloaded\n"));
}

TEST_F(ServerFaults, ConnectionClosedMidDownload) {
  const auto store_before = top_of_store();
  change_route("/kestrune/latest", R"({"truncate": 100})");
  const auto result = node_->upgrade({"--server-only", "--yes", "--dry-run"});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Could not download latest version from upgrade server\n"));
  EXPECT_EQ(top_of_store(), ".partial\n" + store_before);
  EXPECT_EQ(node_->sh("stat -c %s " + kStore + "/.partial/" + kLatest), "100\n");

  const auto later = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  EXPECT_EQ(later.status, 0) << later.output;
  EXPECT_THAT(later.output, HasSubstr("Selected Version: 2.24.05-12\n"));
}

TEST_F(ServerFaults, CorruptDownloadLeavesTheVerifiedCopyAlone) {
  const std::string sum = "sha256sum " + kStore + "/" + kStored;
  const auto good = node_->sh(sum);
  node_->sh("echo corrupted > " + kService + "/corrupt.tar.gz");
  change_route("/kestrune/releases/" + kStored, R"({"file": "corrupt.tar.gz"})");
  const auto result =
      node_->upgrade({"--download-only", "--selected-version", "2.24.05-12"});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Downloaded version does not match provided checksum\n"));
  EXPECT_EQ(node_->sh(sum), good);
  EXPECT_EQ(node_->sh("cat " + kStore + "/.rejected/" + kStored), "corrupted\n");
  node_->sh("rm -f " + kService + "/corrupt.tar.gz");
}

TEST_F(ServerFaults, InterruptedDownloadEndsSayingSo) {
  const auto store_before = top_of_store();
  node_->sh("head -c 3M /dev/urandom > " + kService + "/slow.tar.gz");
  change_route("/kestrune/latest", R"({"file": "slow.tar.gz", "pace": 262144})");
  const auto result =
      interrupted_run("--server-only --yes --dry-run", "test -s " + kStore + "/.partial/" + kLatest);
  node_->sh("rm -f " + kService + "/slow.tar.gz");
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Download interrupted, nothing was upgraded\n"));
  EXPECT_EQ(top_of_store(), ".partial\n" + store_before);

  const auto later = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  EXPECT_EQ(later.status, 0) << later.output;
  EXPECT_THAT(later.output, HasSubstr("Selected Version: 2.24.05-12\n"));
}

TEST_F(ServerFaults, ServerdKilledWhileTheDaemonsStartIsWaitedFor) {
  // kt-serverd's next start kills itself before it listens; systemd brings it back. The
  // double's folder by a path without spaces (the checkout's may hold some), for the unit's
  // command.
  node_->run({"ln", "-sfn", std::string(KT_SOURCE_DIR) + "/tests/fixtures/kt_serverd",
              "/run/kt-test-serverd"});
  node_->sh(
      "mkdir -p /etc/systemd/system/kt-serverd.service.d && printf '[Service]\\n"
      "Restart=on-failure\\nRestartSec=3\\nExecStart=\\nExecStart=/bin/sh -c \"if [ -e "
      "/run/kt-test-crash-once ]; then rm -f /run/kt-test-crash-once; sleep 1; kill -KILL "
      "$$$$; fi; exec /usr/bin/python3 /run/kt-test-serverd/kt_serverd.py"
      " --scenario /etc/kestrune/kt-test-scenario.json\"\\n' > "
      "/etc/systemd/system/kt-serverd.service.d/crash.conf && systemctl daemon-reload && "
      "touch /run/kt-test-crash-once");
  const auto result = node_->upgrade({"--server-only", "--skip-download", "--yes"});
  const auto crashed = node_->sh("test -e /run/kt-test-crash-once && echo no || echo yes");
  node_->sh(
      "rm -rf /etc/systemd/system/kt-serverd.service.d /run/kt-test-crash-once; "
      "systemctl daemon-reload");

  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(crashed, "yes\n");
  EXPECT_THAT(result.output, HasSubstr("Waiting for server to become responsive"));
  EXPECT_THAT(result.output, HasSubstr("Upgrade complete!\n"));
  EXPECT_EQ(installed(),
            "kestrune-2.24.05-12.el9.x86_64\nkestrune-rpms-2.24.05-12.el9.noarch\n"
            "kestrune-server-2.24.05-12.el9.x86_64\n");
  EXPECT_EQ(active_daemons(), "      7 active\n");
}

TEST_F(ServerFaults, InterruptedDnfRunSaysWhatItLeaves) {
  // The newer release (build ids grow), fetched and verified, then installed from the store.
  const auto fetched = node_->upgrade({"--download-only", "--selected-version", "2.24.07-20"});
  ASSERT_EQ(fetched.status, 0) << fetched.output;
  const auto result = interrupted_run("--server-only --skip-download --yes", "pgrep -x dnf >/dev/null");

  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Package upgrade interrupted. Server packages now:\n"));
  // Each server package as rpm has it now, whatever DNF got done.
  std::istringstream versions(node_->sh(
      "rpm -q --qf '\\t%{NAME}: %{VERSION}-%{RELEASE}\\n' kestrune kestrune-server "
      "kestrune-rpms | sed 's/\\.el9$//'"));
  for (std::string line; std::getline(versions, line);) {
    EXPECT_THAT(result.output, HasSubstr(line + "\n"));
  }
  EXPECT_THAT(result.output,
              HasSubstr("\nStopped daemons: kt-clientd, kt-packaged, kt-statsd, "
                        "kt-external-statsd, kt-console-serverd, kt-ipxe-serverd, kt-serverd\n"));
  EXPECT_EQ(active_daemons(), "      7 inactive\n");
  node_->sh("systemctl start " + kDaemons);
}

}  // namespace
