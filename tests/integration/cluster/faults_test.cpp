// KT_WHOLE_PROGRAM_TEST
// Faults in the middle of a cluster upgrade (tests/fixtures/cluster): another process holding
// DNF's lock on a node, and nodes that go away while their DNF runs (the session's sshd killed,
// the link dropped, the node's own run killed). The run ends by itself and names every such
// node as failed with a reason. The tests run in the order written and share the cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/cluster.hpp"
#include "fixtures/cluster_suite.hpp"
#include "fixtures/event_lines.hpp"
#include "kt/host/json.hpp"

namespace {

using kt::Json;
using kt::testing::events_of;
using kt::testing::with_stage;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOld = "2.24.01-3";
const std::string kNew = "2.24.05-12";

// Holds DNF's lock on a node as a running DNF does (tests/fixtures/cluster/hold_dnf_lock.py).
std::string lock_holder() {
  std::ifstream in(kt::testing::cluster_fixture("cluster/hold_dnf_lock.py"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Faults : public kt::testing::ClusterSuite<Faults> {
 protected:
  static std::string rpm_q(const std::string& node) {
    return cluster_->sh(node, "rpm -q kestrune-client kestrune | tr '\\n' ' '");
  }
  static std::string packages(const std::string& version) {
    return "kestrune-client-" + version + ".el8.x86_64 kestrune-" + version + ".el8.x86_64 ";
  }
  // Until `condition` (shell) holds on the node, at most `tenths` tenths of a second: "yes".
  static std::string wait_on(const std::string& node, const std::string& condition, int tenths = 1200) {
    return cluster_->sh(node, "for i in $(seq " + std::to_string(tenths) + "); do if " + condition +
                                  "; then echo yes; exit; fi; sleep 0.1; done; echo no");
  }
  // Every node back at the older release with kt-clientd running, once its own run has ended.
  static void back_to_old() {
    for (const auto& node : cluster_->nodes()) {
      EXPECT_EQ(wait_on(node, "! pgrep -x kt-upgrade >/dev/null && ! pgrep -f '[b]in/dnf' >/dev/null", 3000), "yes\n")
          << node;
      // Every node, even after one that could not be put back.
      cluster_->sh(node, "rpm -U --oldpackage --replacepkgs --nodeps /var/tmp/kt-installed/*.rpm 2>/dev/null; "
                         "rm -f " + std::string(kStoppedNote) + "; systemctl restart kt-clientd");
      EXPECT_EQ(rpm_q(node), packages(kOld)) << node;
    }
  }
  // Where the node keeps the note of a kt-clientd the tool stopped.
  static constexpr const char* kStoppedNote = "/var/lib/kestrune/kt-upgrade/kt-clientd.stopped";
  static std::string clientd(const std::string& node) {
    return cluster_->sh(node, "systemctl is-active kt-clientd");
  }
  // kt-clientd's start fails on the node while the drop-in is there.
  static void clientd_start_fails(const std::string& node, bool fails) {
    cluster_->sh(node, fails ? "mkdir -p /run/systemd/system/kt-clientd.service.d && "
                               "printf '[Service]\\nExecStartPre=/bin/false\\n' "
                               ">/run/systemd/system/kt-clientd.service.d/ktfault.conf && systemctl daemon-reload"
                             : "rm -f /run/systemd/system/kt-clientd.service.d/ktfault.conf && "
                               "systemctl daemon-reload && systemctl reset-failed kt-clientd");
  }
  static int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }
  // The tool on the server node, given up by `timeout` if it has not ended after `seconds`.
  static kt::testing::CommandOutput bounded_upgrade(int seconds, const std::vector<std::string>& args) {
    std::vector<std::string> command{"timeout", std::to_string(seconds), kt::testing::Cluster::kTool};
    command.insert(command.end(), args.begin(), args.end());
    return cluster_->run("head", command);
  }

  // Whatever a test ended with, passed or not: every fault it may have left is taken away and
  // the nodes go back to the older release, so that the next test starts from the same cluster.
  void TearDown() override {
    for (const auto& node : cluster_->nodes()) {
      cluster_->sh(node,
                   "nft delete table inet kttest 2>/dev/null; "
                   "systemctl stop kt-test-dnf-lock 2>/dev/null; systemctl reset-failed kt-test-dnf-lock 2>/dev/null; "
                   "if [ -e /run/systemd/system/kt-clientd.service.d/ktfault.conf ]; then "
                   "rm /run/systemd/system/kt-clientd.service.d/ktfault.conf && systemctl daemon-reload; fi; "
                   "systemctl reset-failed kt-clientd 2>/dev/null; "
                   "while mountpoint -q /usr/libexec/kestrune; do umount /usr/libexec/kestrune; done; "
                   "while mountpoint -q /usr/share/kestrune; do umount /usr/share/kestrune; done; "
                   "systemctl is-active -q kt-test-sshd || systemctl start kt-test-sshd; true");
    }
    back_to_old();
    ClusterSuite::TearDown();
  }
};

// node02's DNF lock is held by another process for longer than the run: the node waits for it
// a bounded time, then fails with kt-clientd still running and its packages as they were; the
// other nodes are upgraded and the run ends by itself. Once the lock is free, the next run
// upgrades node02.
TEST_F(Faults, AHeldDnfLockFailsItsNodeAfterABoundedWait) {
  cluster_->run("node02", {"systemd-run", "--quiet", "--collect", "--unit=kt-test-dnf-lock", "python3", "-c",
                           lock_holder()});
  ASSERT_EQ(wait_on("node02", "test -s /var/lib/dnf/rpmdb_lock.pid"), "yes\n");
  const auto start = std::chrono::steady_clock::now();
  // The wait for the lock is 60 s per DNF command; 300 s is far beyond it.
  const auto result = bounded_upgrade(300, {"--skip-download", "--yes"});
  const auto took = std::chrono::steady_clock::now() - start;
  const auto held = cluster_->sh("node02", "systemctl is-active kt-test-dnf-lock");
  cluster_->sh("node02", "systemctl stop kt-test-dnf-lock");
  EXPECT_EQ(held, "active\n") << "the lock was not held to the end of the run";
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_LT(took, std::chrono::seconds(200));
  EXPECT_THAT(result.output, HasSubstr("[node02] Could not expire DNF cache\n"));
  EXPECT_THAT(result.output, HasSubstr("1 error occurred while upgrading the other nodes\n"));
  EXPECT_THAT(result.output, HasSubstr("Could not upgrade 'node02'\n"));
  EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes node[01,03-04]\n"));
  EXPECT_EQ(rpm_q("node02"), packages(kOld));
  EXPECT_EQ(cluster_->sh("node02", "systemctl is-active kt-clientd"), "active\n");
  for (const auto& node : {"node01", "node03", "node04"}) EXPECT_EQ(rpm_q(node), packages(kNew)) << node;

  const auto again = bounded_upgrade(300, {"--skip-download", "--yes"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("Attempting to upgrade: node02...\n"));
  EXPECT_THAT(again.output, HasSubstr("Finished with upgrading nodes node02\n"));
  EXPECT_EQ(rpm_q("node02"), packages(kNew));
}

// While their DNF runs, node03's sshd is killed (its session with it) and node04's own run is
// killed; in text mode node02's link is dropped as well (and stays down past the run). The run
// ends by itself: the dropped link is given up at the connection's keepalive (about a minute).
// Each of them is named as failed with a reason, in text mode on standard error, in JSON mode
// as a "client-error" event naming the node; node01 is upgraded.
TEST_F(Faults, NodesThatGoAwayDuringTheirUpgradeAreNamedWithAReason) {
  struct Case {
    bool json;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    const bool drop_link = !c.json;  // the same path as a lost session: once is enough
    SCOPED_TRACE(c.json ? "json" : "text");
    // Every file of the node repository comes late: DNF runs for seconds.
    cluster_->set_scenario(R"({"faults": {"repo": {"delay": 1.5}}})");
    std::vector<std::string> args{"--skip-download", "--yes"};
    if (c.json) args.push_back("--json");
    auto run = std::async(std::launch::async, [&] { return bounded_upgrade(400, args); });
    // The pattern does not match the shell that waits with it.
    const std::string dnf_runs = "pgrep -f '[b]in/dnf upgrade' >/dev/null";
    if (drop_link) {
      ASSERT_EQ(wait_on("node02", dnf_runs), "yes\n");
      cluster_->run("node02", {"nft", "add table inet kttest { chain in { type filter hook input priority -300; "
                                      "iifname \"eth0\" drop; }; chain out { type filter hook output priority -300; "
                                      "oifname \"eth0\" drop; }; }"});
    }
    ASSERT_EQ(wait_on("node03", dnf_runs), "yes\n");
    cluster_->sh("node03", "systemctl kill --signal=KILL kt-test-sshd.service");
    ASSERT_EQ(wait_on("node04", dnf_runs), "yes\n");
    cluster_->sh("node04", "kill -KILL $(pgrep -x kt-upgrade)");
    const auto result = run.get();
    cluster_->set_scenario("{}");
    if (drop_link) cluster_->sh("node02", "nft delete table inet kttest");
    cluster_->sh("node03", "systemctl start kt-test-sshd");

    EXPECT_EQ(result.status, 0) << result.output;
    if (c.json) {
      const auto events = events_of(result.output);
      std::map<std::string, std::string> reasons;
      for (const auto& event : with_stage(events, "client-error")) {
        if (event.contains("node")) reasons[event["node"].get<std::string>()] = event.value("stderr", "");
      }
      EXPECT_THAT(reasons["node03"], HasSubstr("SSH Error - Connection to node03 lost")) << result.output;
      EXPECT_EQ(reasons["node04"], "No exit status from 'node04': its command was killed") << result.output;
      EXPECT_FALSE(reasons.contains("node01")) << result.output;
      const auto done = with_stage(events, "clients-upgrade-complete");
      ASSERT_EQ(done.size(), 1u) << result.output;
      EXPECT_EQ(done[0]["upgraded"], Json::array({"node01", "node02"}));
    } else {
      EXPECT_THAT(result.output, HasSubstr("[node02] SSH Error - Connection to node02 lost"));
      EXPECT_THAT(result.output, HasSubstr("[node03] SSH Error - Connection to node03 lost"));
      EXPECT_THAT(result.output, HasSubstr("[node04] No exit status from 'node04': its command was killed\n"));
      EXPECT_THAT(result.output, HasSubstr("3 errors occurred while upgrading the other nodes\n"));
      EXPECT_THAT(result.output, HasSubstr("Could not upgrade 'node[02-04]'\n"));
      EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes node01\n"));
    }
    EXPECT_EQ(rpm_q("node01"), packages(kNew));
    back_to_old();
  }
}

// A failed run, then one more: node01's kt-clientd fails to start, node02's own run is killed
// while DNF runs, node03's DNF lock is held for the whole run, and node04's version file shows
// the release while its packages are older. The first run counts as upgraded only what is at
// the release with its daemon running, and leaves the lock node as it was, daemon included.
// Once the faults are gone, one plain run finishes everything, asking kt-serverd for the
// platforms once and pushing once; a third finds nothing to do.
TEST_F(Faults, OneMoreRunFinishesWhatAFailedRunLeft) {
  clientd_start_fails("node01", true);
  cluster_->run("node03", {"systemd-run", "--quiet", "--collect", "--unit=kt-test-dnf-lock", "python3", "-c",
                           lock_holder()});
  ASSERT_EQ(wait_on("node03", "test -s /var/lib/dnf/rpmdb_lock.pid"), "yes\n");
  cluster_->sh("node04", "printf %s " + kNew + " >/usr/libexec/kestrune/version");
  cluster_->set_scenario(R"({"faults": {"repo": {"delay": 1.5}}})");
  auto run = std::async(std::launch::async, [] { return bounded_upgrade(400, {"--skip-download", "--yes"}); });
  ASSERT_EQ(wait_on("node02", "pgrep -f '[b]in/dnf upgrade' >/dev/null"), "yes\n");
  cluster_->sh("node02", "kill -KILL $(pgrep -x kt-upgrade)");
  const auto first = run.get();
  cluster_->set_scenario("{}");
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("[node01] Problem with kt-clientd: failed\n"));
  EXPECT_THAT(first.output, HasSubstr("[node03] Could not expire DNF cache\n"));
  EXPECT_THAT(first.output, HasSubstr("Could not upgrade 'node[01-03]'\n"));
  EXPECT_THAT(first.output, HasSubstr("Finished with upgrading nodes node04\n"));
  EXPECT_EQ(rpm_q("node04"), packages(kNew));
  EXPECT_EQ(clientd("node04"), "active\n");
  EXPECT_EQ(rpm_q("node03"), packages(kOld));
  EXPECT_EQ(clientd("node03"), "active\n");

  clientd_start_fails("node01", false);
  cluster_->sh("node03", "systemctl stop kt-test-dnf-lock");
  // node02's DNF goes on without the run that started it.
  EXPECT_EQ(wait_on("node02", "! pgrep -f '[b]in/dnf' >/dev/null", 3000), "yes\n");
  const std::string asked = "grep -c 'queue/get_node_info' /run/kt-serverd.requests || true";
  const auto asked_before = std::stoi(cluster_->sh("head", asked));
  const auto second = bounded_upgrade(400, {"--skip-download", "--yes"});
  const auto asked_after = std::stoi(cluster_->sh("head", asked));
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("Finished with upgrading nodes node[01-03]\n"));
  EXPECT_THAT(second.output, Not(HasSubstr("Could not upgrade")));
  // The dry run shows why the nodes whose packages are at the release are chosen.
  EXPECT_THAT(second.output,
              ContainsRegex("- node01\n(\tkestrune[a-z-]*: Already up-to-date\n)+"
                            "\tkt-clientd was stopped by kt-upgrade and has not been started since\n"));
  EXPECT_EQ(asked_after - asked_before, 1) << second.output;
  EXPECT_EQ(count_of(second.output, "Pushing upgrade tool to"), 1) << second.output;
  for (const auto& node : cluster_->nodes()) {
    EXPECT_EQ(rpm_q(node), packages(kNew)) << node;
    EXPECT_EQ(clientd(node), "active\n") << node;
    EXPECT_EQ(cluster_->sh(node, std::string("test -e ") + kStoppedNote + " && echo left"), "") << node;
  }

  const auto third = bounded_upgrade(400, {"--skip-download", "--yes"});
  EXPECT_EQ(third.status, 0) << third.output;
  EXPECT_THAT(third.output, HasSubstr("Nothing to upgrade\n"));
}

// kt-clientd around a node's DNF: a DNF run that fails and leaves the packages as they were
// (here the folders the packages write into are read-only on node01) gives the node its daemon
// back; in JSON mode the dry run of a node whose daemon this tool stopped carries the reason.
TEST_F(Faults, ADnfRunThatChangedNothingGivesTheDaemonBack) {
  const std::string read_only =
      "for d in /usr/libexec/kestrune /usr/share/kestrune; do mount --bind $d $d && mount -o remount,bind,ro $d; done";
  cluster_->sh("node01", read_only);
  const auto result = bounded_upgrade(400, {"--skip-download", "--yes"});
  cluster_->sh("node01", "umount /usr/libexec/kestrune /usr/share/kestrune");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[node01] Could not upgrade client packages:\n"));
  EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes node[02-04]\n"));
  EXPECT_EQ(rpm_q("node01"), packages(kOld));
  EXPECT_EQ(clientd("node01"), "active\n");
  EXPECT_EQ(cluster_->sh("node01", std::string("test -e ") + kStoppedNote + " && echo left"), "");
  back_to_old();

  // A note left by a run that did not see the daemon back: the JSON dry run names the node
  // with the reason, and marks nothing else as changed.
  cluster_->sh("node02", "mkdir -p -m 0700 /var/lib/kestrune/kt-upgrade && touch " + std::string(kStoppedNote) +
                             " && systemctl stop kt-clientd");
  const auto dry = bounded_upgrade(400, {"--skip-download", "--yes", "--dry-run", "--json"});
  EXPECT_EQ(dry.status, 0) << dry.output;
  const auto reports = with_stage(events_of(dry.output), "server-dry-run-report");
  ASSERT_EQ(reports.size(), 1u) << dry.output;
  EXPECT_EQ(reports[0]["report"]["_meta"]["stopped-clientd"],
            Json({{"node02", "kt-clientd was stopped by kt-upgrade and has not been started since"}}));
  EXPECT_EQ(clientd("node02"), "inactive\n") << "the dry run changed nothing";
}

}  // namespace
