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
      cluster_->sh(node, "rpm -U --oldpackage --replacepkgs --nodeps /var/tmp/kt-installed/*.rpm 2>/dev/null; "
                         "systemctl restart kt-clientd");
      ASSERT_EQ(rpm_q(node), packages(kOld)) << node;
    }
  }
  // The tool on the server node, given up by `timeout` if it has not ended after `seconds`.
  static kt::testing::CommandOutput bounded_upgrade(int seconds, const std::vector<std::string>& args) {
    std::vector<std::string> command{"timeout", std::to_string(seconds), kt::testing::Cluster::kTool};
    command.insert(command.end(), args.begin(), args.end());
    return cluster_->run("head", command);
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
  back_to_old();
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

}  // namespace
