// KT_WHOLE_PROGRAM_TEST
// The client fan-out end to end on a simulated cluster (tests/fixtures/cluster): the server
// node and four compute nodes at release 2.24.01-3, real sshd, rpm, dnf and systemd on every
// node, and node05 configured but absent. The tests run in the order written and share the
// cluster: dry runs first, then the upgrade.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/cluster.hpp"
#include "fixtures/event_lines.hpp"
#include "kt/host/json.hpp"

namespace {

using kt::Json;
using ::testing::HasSubstr;
using ::testing::Not;

using kt::testing::events_of;
using kt::testing::with_stage;

class Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = std::make_unique<kt::testing::Cluster>(); }
  static void TearDownTestSuite() { cluster_.reset(); }

  static std::string on_nodes(const std::string& script) {
    std::string all;
    for (const auto& node : cluster_->nodes()) all += node + ": " + cluster_->sh(node, script);
    return all;
  }
  static std::string per_node(const std::string& line) {
    std::string all;
    for (const auto& node : cluster_->nodes()) all += node + ": " + line + "\n";
    return all;
  }

  static void set_scenario(const std::string& json) { cluster_->set_scenario(json); }

  // Runs the tool on the server node on a pseudo-terminal, typing `password` at its password
  // question once the terminal stops echoing, and answering the prompts given.
  static kt::testing::CommandOutput on_terminal(const std::vector<std::string>& args, const std::string& password) {
    std::vector<std::string> command{"python3", kt::testing::cluster_fixture("cluster/pty_run.py").string(),
                                     "--secret", "Password for 'node[01-05]': =" + password, "--",
                                     kt::testing::Cluster::kTool};
    command.insert(command.end(), args.begin(), args.end());
    auto result = cluster_->run("head", command);
    // The terminal turned every line end into "\r\n".
    for (std::size_t at; (at = result.output.find("\r\n")) != std::string::npos;) result.output.erase(at, 1);
    return result;
  }

  static inline std::unique_ptr<kt::testing::Cluster> cluster_;

 public:
  static const kt::testing::Cluster& cluster() { return *cluster_; }
};

TEST_F(Clients, DryRunPushesTheToolAndReportsEveryNode) {
  cluster_->sh("node02", "ln -s /etc/kt-victim /tmp/kt-upgrade; echo original >/etc/kt-victim");
  cluster_->sh("node03", "echo planted >/tmp/kt-upgrade; chown nobody /tmp/kt-upgrade; chmod 666 /tmp/kt-upgrade");
  const auto result = cluster_->upgrade({"--skip-download", "--yes", "--dry-run"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Pushing upgrade tool to 'node[01-05]'...\n"));
  EXPECT_THAT(result.output, HasSubstr("[node05] Could not copy tool to host: node05\n"));
  EXPECT_THAT(result.output, HasSubstr("Could not push file to some of the nodes\n"));
  EXPECT_THAT(result.output, HasSubstr("Continuing without 'node05'\n"));
  EXPECT_THAT(result.output, HasSubstr("\nClients\n"));
  // The packages in the order the node's rpm database lists them.
  for (const auto& node : cluster_->nodes()) {
    EXPECT_THAT(result.output,
                HasSubstr("- " + node + "\n\tkestrune-client: Can upgrade from 2.24.01-3 to 2.24.05-12\n"
                                        "\tkestrune: Can upgrade from 2.24.01-3 to 2.24.05-12\n"));
  }
  EXPECT_THAT(result.output, Not(HasSubstr("- node05")));
  // Off a terminal there is no live progress line.
  EXPECT_THAT(result.output, Not(HasSubstr("\033[K")));
  // The copy: a file of root's with the installed tool's mode, put in place of whatever was
  // planted there; the link's target is untouched.
  EXPECT_EQ(on_nodes("stat -c '%F %U %a' /tmp/kt-upgrade"), per_node("regular file root 755"));
  EXPECT_EQ(cluster_->sh("node02", "cat /etc/kt-victim"), "original\n");
  // What every node got is the program of the package installed on the server (the node
  // build of its platform), stripped: its debug information stays on the server's side.
  const std::string pushed = "/usr/libexec/kestrune/tools/el8/x86_64/kt-upgrade";
  EXPECT_EQ(cluster_->sh("head", "rpm -qf --qf '%{NAME}\\n' " + pushed + " /usr/sbin/kt-upgrade"),
            "kt-upgrade\nkt-upgrade\n");
  const std::string digest = cluster_->sh("head", "sha256sum <" + pushed);
  ASSERT_THAT(digest, HasSubstr("  -\n"));
  EXPECT_EQ(on_nodes("sha256sum </tmp/kt-upgrade"), per_node(digest.substr(0, digest.size() - 1)));
  const std::string sections = cluster_->sh("node01", "readelf -S -W /tmp/kt-upgrade");
  EXPECT_THAT(sections, HasSubstr(" .gnu_debuglink "));
  EXPECT_THAT(sections, Not(HasSubstr(" .debug_"))) << sections;
  EXPECT_THAT(sections, Not(HasSubstr(" .symtab "))) << sections;
  // The program alone runs on a node, with the build and source trees hidden there (where
  // the node's root has them at all: its /tmp is its own).
  const auto alone = cluster_->run(
      "node01", {"unshare", "-m", "sh", "-c",
                 "for d in \"$@\"; do if [ -d \"$d\" ]; then mount -t tmpfs none \"$d\" || exit; fi; "
                 "done; /tmp/kt-upgrade --packages",
                 "sh", KT_BINARY_DIR, KT_SOURCE_DIR});
  EXPECT_EQ(alone.output, R"({"kestrune-client": "2.24.01-3", "kestrune": "2.24.01-3"})" "\n");
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

TEST_F(Clients, JsonDryRunKeepsUnreachedNodesAsErrorRecords) {
  const auto result = cluster_->upgrade({"--skip-download", "--yes", "--dry-run", "--json"});
  ASSERT_EQ(result.status, 0) << result.output;
  const auto events = events_of(result.output);
  const auto reports = with_stage(events, "server-dry-run-report");
  ASSERT_EQ(reports.size(), 1u) << result.output;
  const auto& report = reports[0]["report"];
  for (const auto& node : cluster_->nodes()) {
    EXPECT_EQ(report["clients"][node], Json::parse(R"({"kestrune-client": "2.24.01-3", "kestrune": "2.24.01-3"})"));
    EXPECT_EQ(report["_meta"]["clients"][node], true);
  }
  // node05 did not get the tool, so it is asked nothing: its record says why.
  ASSERT_TRUE(report["clients"]["node05"].contains("error")) << report.dump();
  EXPECT_THAT(report["clients"]["node05"]["error"].get<std::string>(),
              ::testing::StartsWith("Could not copy tool to node 'node05': Error connecting to sftp service ("));
  EXPECT_TRUE(report["_meta"]["clients"]["node05"].is_null());
  EXPECT_EQ(report["_meta"]["any-clients"], true);
  EXPECT_EQ(report["_meta"]["path"], "/tmp/kt-upgrade");
  EXPECT_EQ(report["_meta"]["hosts"]["node01"], "node01");
  // Each package line came through as one "from-node" event.
  bool seen = false;
  for (const auto& event : with_stage(events, "from-node")) {
    if (event.value("node", "") == "node01") {
      EXPECT_EQ(event.value("stdout", ""),
                "From node 'node01': Package 'kestrune-client' at version 2.24.01-3, Package "
                "'kestrune' at version 2.24.01-3");
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << result.output;
  const auto counted = with_stage(events, "client-error");
  ASSERT_FALSE(counted.empty());
  EXPECT_EQ(counted.back().value("stderr", ""), "1 error occurred while connecting to nodes");
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// Platform records that leave node04 out and give node03 no processor: node04 is passed over
// without a word, node03 fails and the administrator is asked about it.
TEST_F(Clients, PlatformRecordsDecideWhoGetsTheTool) {
  set_scenario(R"({"info": {"node01": {"distro": "el8", "arch": "x86_64"},
                             "node02": {"distro": "el8", "arch": "x86_64"},
                             "node03": {"distro": "el8"}}})");
  const auto refused = cluster_->run(
      "head", {"sh", "-c", std::string("printf '1\\nn\\n' | ") + kt::testing::Cluster::kTool + " --skip-download --dry-run"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("Pushing upgrade tool to 'node[01-02]'...\n"));
  EXPECT_THAT(refused.output, HasSubstr("Continue without 'node03'? [y/n] "));
  EXPECT_THAT(refused.output, Not(HasSubstr("node04")));
  EXPECT_THAT(refused.output, Not(HasSubstr("Dry Run Report")));

  const auto accepted = cluster_->run(
      "head", {"sh", "-c", std::string("printf '1\\ny\\n' | ") + kt::testing::Cluster::kTool + " --skip-download --dry-run"});
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  EXPECT_THAT(accepted.output, HasSubstr("\nClients\n- node01\n"));
  EXPECT_THAT(accepted.output, HasSubstr("- node02\n"));
  EXPECT_THAT(accepted.output, Not(HasSubstr("- node03")));
  set_scenario("{}");
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// A node whose package answer holds no JSON line gets an error record naming its lines; one
// that prints a warning after its answer is read as usual.
TEST_F(Clients, PackageAnswersAreReadFromTheLastJsonLine) {
  // sshd runs the SFTP server through the login shell too: only the query is touched.
  cluster_->sh("node01", R"(echo 'case $BASH_EXECUTION_STRING in *--packages*) exec > >(sed "s/^{/no json: {/");; esac' >/root/.bashrc)");
  cluster_->sh("node02", R"(echo 'case $BASH_EXECUTION_STRING in *--packages*) trap "echo warning: late >&2" EXIT;; esac' >/root/.bashrc)");
  const auto result = cluster_->upgrade({"--skip-download", "--yes", "--dry-run", "--json"});
  cluster_->sh("node01", ": >/root/.bashrc");
  cluster_->sh("node02", ": >/root/.bashrc");
  ASSERT_EQ(result.status, 0) << result.output;
  const auto reports = with_stage(events_of(result.output), "server-dry-run-report");
  ASSERT_EQ(reports.size(), 1u) << result.output;
  const auto& report = reports[0]["report"];
  EXPECT_EQ(report["clients"]["node01"]["error"],
            R"(Invalid package response from 'node01': no json: {"kestrune-client": "2.24.01-3", "kestrune": "2.24.01-3"})");
  EXPECT_EQ(report["clients"]["node02"]["kestrune"], "2.24.01-3") << report.dump();
  EXPECT_EQ(report["_meta"]["clients"]["node02"], true);
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// The upgrade's faults, each on one node, in one replay of a stored report: node01's tool
// copy is gone and its /tmp lost the sticky bit, so no copy can be placed there again, node02's first dnf attempt fails on an unrelated unreachable
// repository (the second, narrower one succeeds), node03's dnf refuses a file conflict both
// times, node04's kt-clientd does not start. Only node02 is upgraded; the run goes on.
TEST_F(Clients, PerNodeFaultsAreCountedAndNamed) {
  const auto dry = cluster_->upgrade({"--skip-download", "--yes", "--dry-run", "--json"});
  ASSERT_EQ(dry.status, 0) << dry.output;
  const auto reports = with_stage(events_of(dry.output), "server-dry-run-report");
  ASSERT_EQ(reports.size(), 1u);
  const std::string file = reports[0]["file"];

  cluster_->sh("node01", "rm -f /tmp/kt-upgrade; chmod 777 /tmp");
  cluster_->sh("node02",
               "printf '[elsewhere]\\nname=x\\nbaseurl=http://198.18.0.250/repo\\nenabled=1\\n"
               "gpgcheck=0\\nskip_if_unavailable=0\\n' >/etc/yum.repos.d/elsewhere.repo");
  // A package that owns the file the new kestrune-client ships.
  const auto squatter = cluster_->work() / "squatter";
  kt::testing::run_checked({"bash", kt::testing::cluster_fixture("rpm/build-packages.sh").string(),
                            "--arch", "x86_64", "--text", "/usr/share/kestrune/client=mine",
                            "squatter", "1", "1", squatter.string()});
  kt::testing::run_checked({"sh", "-c", "cp " + squatter.string() + "/*.rpm " +
                                            "/proc/$(cat /run/ktsim/" + cluster_->name() +
                                            "-node03/pid)/root/var/tmp/"});
  cluster_->sh("node03", "rpm -i --nodeps --replacefiles /var/tmp/squatter-*.rpm");
  cluster_->sh("node04",
               "mkdir -p /run/systemd/system/kt-clientd.service.d && printf "
               "'[Service]\\nExecStartPre=/bin/false\\n' "
               ">/run/systemd/system/kt-clientd.service.d/fail.conf && systemctl daemon-reload");

  const auto result = cluster_->upgrade({"--upgrade-only", file, "--yes"});
  cluster_->sh("node01", "chmod 1777 /tmp");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Attempting to upgrade: node[01-04]...\n"));
  EXPECT_THAT(result.output, HasSubstr("[node01] Destination directory '/tmp' is unsafe: '/tmp' is writable by "
                                       "group or others without the sticky bit\n"));
  EXPECT_THAT(result.output, HasSubstr("[node01] Could not copy tool to host: node01\n"));
  EXPECT_THAT(result.output, HasSubstr("[node03] Could not upgrade client packages:\n"));
  EXPECT_THAT(result.output, HasSubstr("[node04] Problem with kt-clientd: failed\n"));
  EXPECT_THAT(result.output, HasSubstr("[node02] Upgrade complete!\n"));
  EXPECT_THAT(result.output, HasSubstr("3 errors occurred while upgrading the other nodes\n"));
  EXPECT_THAT(result.output, HasSubstr("Could not upgrade 'node[01,03-04]'\n"));
  EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes node02\n"));
  EXPECT_THAT(result.output, HasSubstr("Upgrade complete!\n"));
  EXPECT_EQ(cluster_->sh("node02", "rpm -q kestrune-client"), "kestrune-client-2.24.05-12.el8.x86_64\n");
  EXPECT_EQ(cluster_->sh("node03", "rpm -q kestrune-client"), "kestrune-client-2.24.01-3.el8.x86_64\n");

  cluster_->sh("node02", "rm -f /etc/yum.repos.d/elsewhere.repo");
  cluster_->sh("node03", "rpm -e squatter");
  cluster_->sh("node04",
               "rm -r /run/systemd/system/kt-clientd.service.d && systemctl daemon-reload && "
               "systemctl start kt-clientd");
}

// With the server's own key out of the way, the nodes take root's password, typed once at
// the terminal; it shows up in no output, report file, event or node log. A wrong one is an
// SSH error of each node. The replay asks again before it contacts a node.
TEST_F(Clients, PasswordIsAskedOnceAndNeverLeaks) {
  const auto password = cluster_->password();
  cluster_->sh("head", "mv /root/.ssh/id_ed25519 /root/.ssh/id_ed25519.off");
  auto restore_key = [] { cluster_->sh("head", "mv /root/.ssh/id_ed25519.off /root/.ssh/id_ed25519"); };

  const auto wrong = on_terminal({"--skip-download", "--yes", "--dry-run", "--json", "--password"},
                                 "not-" + password);
  EXPECT_EQ(wrong.status, 0) << wrong.output;
  const auto wrong_reports = with_stage(events_of(wrong.output), "server-dry-run-report");
  ASSERT_EQ(wrong_reports.size(), 1u) << wrong.output;
  // The push already fails, so every node is an error record, and nothing is run there.
  EXPECT_THAT(wrong_reports[0]["report"]["clients"]["node01"].value("error", ""),
              ::testing::StartsWith("Could not copy tool to node 'node01': "));
  EXPECT_THAT(wrong_reports[0]["report"]["clients"]["node01"].value("error", ""),
              HasSubstr(" Check SSH keys or use --password argument"));

  const auto text = on_terminal({"--skip-download", "--yes", "--dry-run", "--debug", "--password"}, password);
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("- node01\n"));
  EXPECT_THAT(text.output, HasSubstr("Password for 'node[01-05]': "));
  // On a terminal each fan-out draws its live line, erased again before anything else.
  EXPECT_THAT(text.output, HasSubstr("\r\033[KPushing upgrade tool: "));
  EXPECT_THAT(text.output, HasSubstr("\r\033[KPulling client packages: "));
  EXPECT_THAT(text.output, Not(HasSubstr("\r\033[KPulling client packages: 4/4, waiting")));

  const auto json = on_terminal({"--skip-download", "--yes", "--dry-run", "--json", "--password"}, password);
  EXPECT_EQ(json.status, 0) << json.output;
  const auto reports = with_stage(events_of(json.output), "server-dry-run-report");
  ASSERT_EQ(reports.size(), 1u) << json.output;
  EXPECT_EQ(reports[0]["report"]["_meta"]["clients"]["node01"], true) << json.output;
  const std::string file = reports[0]["file"];

  const auto replay = on_terminal({"--upgrade-only", file, "--no-delete", "--json", "--password"}, password);
  EXPECT_EQ(replay.status, 0) << replay.output;
  const auto asked = replay.output.find("Password for 'node[01-05]': ");
  const auto first_node = replay.output.find("{\"stage\": \"from-node\"");
  EXPECT_NE(asked, std::string::npos) << replay.output;
  EXPECT_LT(asked, first_node) << replay.output;
  const auto done = with_stage(events_of(replay.output), "clients-upgrade-complete");
  ASSERT_EQ(done.size(), 1u) << replay.output;
  // node04 too: the earlier run left its kt-clientd stopped (it would not start then), and the
  // note of that stop chooses it until its daemon is back.
  EXPECT_EQ(done[0]["upgraded"], Json::parse(R"(["node01", "node03", "node04"])"));
  restore_key();

  for (const auto* output : {&wrong.output, &text.output, &json.output, &replay.output}) {
    EXPECT_THAT(*output, Not(HasSubstr(password)));
  }
  EXPECT_EQ(cluster_->sh("head", "grep -rlF -- '" + password + "' /tmp /var/log /run 2>/dev/null; "
                                 "journalctl --no-pager | grep -cF -- '" + password + "'"), "0\n");
  for (const auto& node : cluster_->nodes()) {
    EXPECT_EQ(cluster_->sh(node, "journalctl --no-pager | grep -cF -- '" + password + "'"), "0\n") << node;
  }
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// Remoted mode: with no key of its own, the server reaches the nodes with certificates
// kt-serverd signs, on the remoted port. With --force every node is chosen, and a node that is
// up to date already counts as upgraded.
TEST_F(Clients, RemotedCertificatesReachNodesThatAreUpToDate) {
  const auto result = cluster_->upgrade_without_own_key({"--skip-download", "--yes", "--remoted", "--force"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Attempting to upgrade: node[01-04]...\n"));
  EXPECT_THAT(result.output, HasSubstr("[node01] Nothing to do, already upgraded\n"));
  EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes node[01-04]\n"));
  // Every signing request named what it was for.
  const auto requests = cluster_->sh("head", "grep -c remoted/sign_ssh /run/kt-serverd.requests");
  EXPECT_NE(requests, "0\n");
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// After the runs above every node is at the release, reads the server's repository and runs
// kt-clientd.
TEST_F(Clients, EveryNodeEndsAtTheRelease) {
  EXPECT_EQ(on_nodes("rpm -q kestrune kestrune-client | tr '\\n' ' '; echo"),
            per_node("kestrune-2.24.05-12.el8.x86_64 kestrune-client-2.24.05-12.el8.x86_64 "));
  EXPECT_EQ(on_nodes("systemctl is-active kt-clientd"), per_node("active"));
  EXPECT_EQ(cluster_->sh("node01", "cat /etc/yum.repos.d/kestrune.repo"),
            kt::testing::kNodeRepoFile);
  EXPECT_EQ(cluster_->sh("head", "rpm -q kestrune-server"), "kestrune-server-2.24.05-12.el9.x86_64\n");
}

// The node side alone, as the fan-out starts it on node01 (which is at the release now).
TEST_F(Clients, NodeModeChecksTheVersionFileFirstAndLast) {
  cluster_->sh("node01", "mv /etc/yum.repos.d/kestrune.repo /var/tmp/kestrune.repo");
  // Up to date: nothing written, nothing run; in JSON mode no line at all.
  auto done = cluster_->run("node01", {"/tmp/kt-upgrade", "--upgrade-client", "--expected-version=2.24.05-12",
                                       "--inject-repo=198.18.0.1:13201", "--node=node01"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.output, "Checking client version...\nNothing to do, already upgraded\n");
  done = cluster_->run("node01", {"/tmp/kt-upgrade", "--upgrade-client", "--expected-version=2.24.05-12",
                                  "--inject-repo=198.18.0.1:13201", "--node=node01", "--json"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.output, "");
  EXPECT_EQ(cluster_->sh("node01", "ls /etc/yum.repos.d"), "");

  // No version file under KT_ROOT.
  const auto missing = cluster_->run(
      "node01", {"env", "KT_ROOT=/var/tmp/elsewhere", "/tmp/kt-upgrade", "--upgrade-client",
                 "--expected-version=2.24.05-12", "--node=node01", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output,
            R"({"stage": "client-error", "node": "node01", "stderr": "/var/tmp/elsewhere/usr/libexec/kestrune/version does not exist"})" "\n");

  // Every package at the release, the version file not: no upgrade, and the last check fails.
  // Without --inject-repo no repository file is written, but the cache is still cleaned.
  cluster_->sh("node01", "echo 2.24.05-11 >/usr/libexec/kestrune/version");
  const auto stale = cluster_->run("node01", {"/tmp/kt-upgrade", "--upgrade-client",
                                              "--expected-version=2.24.05-12", "--node=node01", "--debug"});
  cluster_->sh("node01", "echo 2.24.05-12 >/usr/libexec/kestrune/version; mv /var/tmp/kestrune.repo /etc/yum.repos.d/");
  EXPECT_EQ(stale.status, 1);
  EXPECT_THAT(stale.output, HasSubstr("Clearing DNF cache...\n"));
  EXPECT_THAT(stale.output, HasSubstr("Checking if kestrune 2.24.05-12 is 2.24.05-12...\n"));
  EXPECT_THAT(stale.output, HasSubstr("No packages to upgrade\n"));
  EXPECT_THAT(stale.output, HasSubstr("Node is still reporting as version 2.24.05-11\n"));
  EXPECT_THAT(stale.output, Not(HasSubstr("Rewriting DNF repo...")));
  EXPECT_THAT(stale.output, Not(HasSubstr("Stopping kt-clientd")));
}

// The interrupt key during the upgrade fan-out ends the run with status 1; a node whose
// connection is lost in the middle of its upgrade is one failed node, and the run goes on.
// node04 is back at the older release, and its kt-clientd takes long to stop, which holds its
// upgrade in the middle.
TEST_F(Clients, InterruptAndALostNodeDuringTheUpgrade) {
  const auto back_to_old = [] {
    // The interrupted run's node side goes on by itself: wait for its end first.
    cluster_->sh("node04", "while pgrep -x kt-upgrade >/dev/null; do sleep 0.2; done; "
                           "rpm -U --oldpackage --nodeps /var/tmp/kt-installed/*.rpm 2>/dev/null; "
                           "systemctl start kt-clientd");
  };
  cluster_->sh("node04",
               "mkdir -p /run/systemd/system/kt-clientd.service.d && printf "
               "'[Service]\\nExecStop=/bin/sleep 20\\n' "
               ">/run/systemd/system/kt-clientd.service.d/slow.conf && systemctl daemon-reload");
  back_to_old();
  const auto interrupted = cluster_->run(
      "head", {"python3", kt::testing::cluster_fixture("cluster/pty_run.py").string(), "--interrupt",
               "Attempting to upgrade", "--timeout", "60", "--", kt::testing::Cluster::kTool, "--skip-download",
               "--yes"});
  EXPECT_EQ(interrupted.status, 1) << interrupted.output;
  EXPECT_THAT(interrupted.output, HasSubstr("Attempting to upgrade: node04...")) << interrupted.output;
  EXPECT_THAT(interrupted.output, Not(HasSubstr("Finished with upgrading nodes")));
  back_to_old();

  auto run = std::async(std::launch::async, [] { return cluster_->upgrade({"--skip-download", "--yes"}); });
  const auto stopping = cluster_->sh(
      "node04", "for i in $(seq 600); do [ \"$(systemctl is-active kt-clientd)\" = deactivating ] && "
                "echo stopping && exit; sleep 0.1; done");
  EXPECT_EQ(stopping, "stopping\n");
  cluster_->sh("node04", "systemctl kill --signal=KILL kt-test-sshd.service");
  const auto result = run.get();
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("1 error occurred while upgrading the other nodes\n"));
  EXPECT_THAT(result.output, HasSubstr("Could not upgrade 'node04'\n"));
  EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes \n"));
  cluster_->sh("node04", "rm -r /run/systemd/system/kt-clientd.service.d; systemctl daemon-reload; "
                         "systemctl start kt-test-sshd");
  back_to_old();
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// The server's kt-upgrade entries in the journal, oldest first.
std::vector<Json> journal_entries() {
  const auto output = Clients::cluster().sh("head", "journalctl --sync && journalctl -t kt-upgrade -o json --no-pager");
  return events_of(output);
}

std::string field(const Json& entry, const char* name) {
  return entry.contains(name) && entry[name].is_string() ? entry[name].get<std::string>() : "<none>";
}

// The server's run goes away (the interrupt key) while the nodes' DNF runs: each node still
// ends its own upgrade, checks it and starts kt-clientd again, so a later run finds it as it
// is; the interrupted run's journal record ends before the run does. node04 is at the older
// release from the test above; node03 is put back there (the others are there already when
// this test runs alone).
TEST_F(Clients, NodesFinishWhenTheServersRunGoesAway) {
  cluster_->sh("node03", "rpm -U --oldpackage --nodeps /var/tmp/kt-installed/*.rpm 2>/dev/null; "
                         "systemctl start kt-clientd");
  // Every file of the node repository comes late: DNF runs for seconds.
  set_scenario(R"({"faults": {"repo": {"delay": 1.5}}})");
  const auto interrupted = cluster_->run(
      "head", {"python3", kt::testing::cluster_fixture("cluster/pty_run.py").string(), "--interrupt",
               "] Upgrading packages: ", "--timeout", "120", "--", kt::testing::Cluster::kTool, "--skip-download", "--yes"});
  set_scenario("{}");
  EXPECT_EQ(interrupted.status, 1) << interrupted.output;
  EXPECT_THAT(interrupted.output, HasSubstr("Attempting to upgrade: node")) << interrupted.output;
  EXPECT_THAT(interrupted.output, Not(HasSubstr("Finished with upgrading nodes")));
  const auto entries = journal_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(field(entries.back(), "KT_PHASE"), "end");
  EXPECT_EQ(field(entries.back(), "KT_OUTCOME"), "failed");
  EXPECT_EQ(field(entries.back(), "KT_ERROR"), "Interrupted");

  for (const auto& node : cluster_->nodes()) {
    // The node's own run goes on by itself: wait for its end (at most 120 s).
    EXPECT_EQ(cluster_->sh(node, "for i in $(seq 600); do pgrep -x kt-upgrade >/dev/null || "
                                 "{ echo ended; exit; }; sleep 0.2; done"),
              "ended\n");
    EXPECT_EQ(cluster_->sh(node, "systemctl is-active kt-clientd"), "active\n") << node;
    EXPECT_EQ(cluster_->sh(node, "rpm -q kestrune kestrune-client | tr '\\n' ' '"),
              "kestrune-2.24.05-12.el8.x86_64 kestrune-client-2.24.05-12.el8.x86_64 ")
        << node;
  }
  const auto again = cluster_->upgrade({"--skip-download", "--yes", "--dry-run", "--json"});
  ASSERT_EQ(again.status, 0) << again.output;
  const auto reports = with_stage(events_of(again.output), "server-dry-run-report");
  ASSERT_EQ(reports.size(), 1u) << again.output;
  const Json& report = reports[0]["report"];
  for (const auto& node : cluster_->nodes()) {
    EXPECT_EQ(report["_meta"]["clients"][node], false) << node;
    EXPECT_EQ(report["clients"][node],
              (Json{{"kestrune-client", "2.24.05-12"}, {"kestrune", "2.24.05-12"}}))
        << node;
  }
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// In text mode the question "Upgrade images despite errors ..." ends the client step; the
// journal still names the node that failed. node02 is put back at the older release and its
// version file is hidden for the upgrade, so its node mode stops at once.
TEST_F(Clients, FailedNodesAreRecordedWhenTheImagesQuestionIsAsked) {
  cluster_->sh("node02", "rpm -U --oldpackage --nodeps /var/tmp/kt-installed/*.rpm 2>/dev/null");
  const auto dry = cluster_->upgrade({"--skip-download", "--yes", "--dry-run", "--json"});
  ASSERT_EQ(dry.status, 0) << dry.output;
  const auto reports = with_stage(events_of(dry.output), "server-dry-run-report");
  ASSERT_EQ(reports.size(), 1u) << dry.output;
  const std::string file = reports[0]["file"];
  cluster_->sh("node02", "mv /usr/libexec/kestrune/version /var/tmp/version");
  const auto replay = cluster_->run(
      "head", {"sh", "-c", std::string("printf 'y\\nn\\n' | ") + kt::testing::Cluster::kTool +
                               " --upgrade-only " + file + " --images=none-such"});
  cluster_->sh("node02", "mv /var/tmp/version /usr/libexec/kestrune/version");
  EXPECT_EQ(replay.status, 0) << replay.output;
  EXPECT_THAT(replay.output, HasSubstr("Could not upgrade 'node02'\n"));
  EXPECT_THAT(replay.output, HasSubstr("Upgrade images despite errors from 'node02'? [y/n] "));
  EXPECT_THAT(replay.output, HasSubstr("Upgrade complete!\n"));
  const auto entries = journal_entries();
  ASSERT_FALSE(entries.empty());
  const Json& end = entries.back();
  EXPECT_EQ(field(end, "KT_PHASE"), "end");
  EXPECT_EQ(field(end, "KT_OUTCOME"), "complete");
  EXPECT_EQ(field(end, "KT_FAILED_NODES"), "node02");
  EXPECT_EQ(field(end, "KT_UPGRADED_NODES"), "<none>");
  EXPECT_EQ(field(end, "MESSAGE"), "Upgrade to 2.24.05-12 complete, nodes failed: node02");
  EXPECT_EQ(field(end, "PRIORITY"), "4");
}

}  // namespace
