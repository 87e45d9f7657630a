// KT_WHOLE_PROGRAM_TEST
// The client fan-out's less travelled paths on a simulated cluster (tests/fixtures/cluster):
// nodes of two platforms, query failures asked about in text mode, a server address that
// cannot be resolved, a package held back on a node, and remoted mode on a port of its own,
// with the signing refused or unreachable. The tests run in the order written and share the
// cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/cluster.hpp"
#include "fixtures/cluster_suite.hpp"
#include "kt/host/json.hpp"

namespace {

using kt::Json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOld = "2.24.01-3";
const std::string kNew = "2.24.05-12";
const std::string kTools = "/usr/libexec/kestrune/tools";
// The remoted sshd port the signing answers name; the nodes' port 22 and 2222 trust no CA.
constexpr int kRemotedPort = 2299;

class Behaviour : public kt::testing::ClusterSuite<Behaviour> {
 protected:
  // The tool on the server node with `answers` (a printf format) on its standard input.
  static kt::testing::CommandOutput answering(const std::string& answers, const std::vector<std::string>& args) {
    std::vector<std::string> command{"sh", "-c", "answers=$1; shift; printf \"$answers\" | \"$@\"", "sh", answers,
                                     kt::testing::Cluster::kTool};
    command.insert(command.end(), args.begin(), args.end());
    return cluster_->run("head", command);
  }
  static std::string rpm_q(const std::string& node) {
    return cluster_->sh(node, "rpm -q kestrune-client kestrune | tr '\\n' ' '");
  }
  static std::string packages(const std::string& version) {
    return "kestrune-client-" + version + ".el8.x86_64 kestrune-" + version + ".el8.x86_64 ";
  }
  // The signing requests kt-serverd received since the last call, as it opened them.
  static std::vector<Json> signing_requests() {
    std::vector<Json> found;
    std::istringstream lines(cluster_->sh("head", "cat /run/kt-serverd.requests; : >/run/kt-serverd.requests"));
    for (std::string line; std::getline(lines, line);) {
      const auto request = Json::parse(line, nullptr, false);
      if (!request.is_discarded() && request.value("path", "") == "/api/remoted/sign_ssh") found.push_back(request);
    }
    return found;
  }

};

// node01 and node03 are el8, node02 and node04 el9: each group gets the build of its own
// platform, told apart by its bytes.
TEST_F(Behaviour, EachPlatformReceivesItsOwnBuild) {
  cluster_->sh("head", "mkdir -p " + kTools + "/el9/x86_64 && cat " + kTools + "/el8/x86_64/kt-upgrade >" + kTools +
                           "/el9/x86_64/kt-upgrade && echo el9-build >>" + kTools +
                           "/el9/x86_64/kt-upgrade && chmod 755 " + kTools + "/el9/x86_64/kt-upgrade");
  cluster_->set_scenario(R"({"info": {"node01": {"distro": "el8", "arch": "x86_64"},
                                      "node02": {"distro": "el9", "arch": "x86_64"},
                                      "node03": {"distro": "el8", "arch": "x86_64"},
                                      "node04": {"distro": "el9", "arch": "x86_64"}}})");
  const auto result = cluster_->upgrade({"--skip-download", "--yes", "--dry-run"});
  ASSERT_EQ(result.status, 0) << result.output;
  const auto el8 = result.output.find("Pushing upgrade tool to 'node[01,03]'...\n");
  const auto el9 = result.output.find("Pushing upgrade tool to 'node[02,04]'...\n");
  ASSERT_NE(el8, std::string::npos) << result.output;
  ASSERT_NE(el9, std::string::npos) << result.output;
  EXPECT_LT(el8, el9);  // in the order of the groups' first nodes
  for (const auto& node : cluster_->nodes()) EXPECT_THAT(result.output, HasSubstr("- " + node + "\n")) << node;

  const auto sum = [](const std::string& node, const std::string& path) {
    return cluster_->sh(node, "sha256sum <" + path);
  };
  const auto el8_sum = sum("head", kTools + "/el8/x86_64/kt-upgrade");
  const auto el9_sum = sum("head", kTools + "/el9/x86_64/kt-upgrade");
  ASSERT_NE(el8_sum, el9_sum);
  EXPECT_EQ(sum("node01", "/tmp/kt-upgrade"), el8_sum);
  EXPECT_EQ(sum("node02", "/tmp/kt-upgrade"), el9_sum);
  EXPECT_EQ(sum("node03", "/tmp/kt-upgrade"), el8_sum);
  EXPECT_EQ(sum("node04", "/tmp/kt-upgrade"), el9_sum);
  cluster_->sh("head", "rm -r " + kTools + "/el9");
}

// node03's package query fails after the push worked: in text mode the run says so and asks
// whether to go on without it; "n" ends the run, "y" (after an answer it does not take) goes
// on without node03, and --yes only announces it.
TEST_F(Behaviour, TextModeQueryFailuresAskWhetherToGoOn) {
  cluster_->sh("node03", R"(echo 'case $BASH_EXECUTION_STRING in *--packages*) exit 3;; esac' >/root/.bashrc)");
  struct Case {
    std::string answers;  // the release, node05's push failure, then node03's query failure
    std::vector<std::string> more;
    int status;
    std::vector<std::string> shown, not_shown;
  };
  const std::string failed = "Could not SSH to some of the nodes\n";
  const std::string asked = "Continue without 'node03'? [y/n] ";
  // The report keeps the node that failed, as its error record.
  const std::string record = "- node03\nCannot SSH to node 'node03': Exit code 3\n";
  const std::vector<Case> cases{
      {"1\\ny\\nn\\n", {}, 1, {failed, asked, "Continue without 'node05'? [y/n] "}, {"Dry Run Report"}},
      {"1\\ny\\nmaybe\\ny\\n", {}, 0,
       {failed, asked + "Please enter either 'y' or 'n'\n" + asked, "\nClients\n- node01\n", "- node04\n", record},
       {}},
      {"", {"--yes"}, 0, {failed, "Continuing without 'node03'\n", "- node04\n", record}, {"[y/n]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers + (c.more.empty() ? "" : " " + c.more[0]));
    auto args = c.more;
    args.insert(args.end(), {"--skip-download", "--dry-run"});
    const auto result = answering(c.answers, args);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_THAT(result.output, HasSubstr("1 error occurred while connecting to nodes\n"));
    for (const auto& text : c.shown) EXPECT_THAT(result.output, HasSubstr(text));
    for (const auto& text : c.not_shown) EXPECT_THAT(result.output, Not(HasSubstr(text)));
  }
  cluster_->sh("node03", ": >/root/.bashrc");
}

// A configuration whose server node has no address: the server is upgraded, no node is
// contacted for its upgrade, and the run says why.
TEST_F(Behaviour, AServerAddressThatCannotBeResolvedUpgradesNoNode) {
  Json cluster = Json::parse(std::ifstream(cluster_->work() / "cluster/cluster/cluster.json"));
  cluster["validated"]["node"]["head"]["ethernet"]["eth0"].erase("ipaddress");
  cluster_->set_scenario(Json{{"validated", cluster["validated"]}}.dump());
  const auto result = cluster_->upgrade({"--skip-download", "--yes"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Attempting to upgrade: node[01-04]...\n"
                                       "Could not upgrade 'Cannot resolve server URL, skipping upgrade of clients'\n"
                                       "Finished with upgrading nodes \n"));
  EXPECT_THAT(result.output, Not(HasSubstr("occurred while upgrading the other nodes")));
  EXPECT_EQ(cluster_->sh("head", "rpm -q kestrune-server"), "kestrune-server-" + kNew + ".el9.x86_64\n");
  for (const auto& node : cluster_->nodes()) {
    EXPECT_EQ(rpm_q(node), packages(kOld)) << node;
    EXPECT_EQ(cluster_->sh(node, "ls /etc/yum.repos.d"), "") << node;
  }
}

// node02's dnf holds kestrune-client back: dnf succeeds, the check after it finds the package
// old, and the node is failed. Its packages are half-way, so its kt-clientd stays stopped, with
// the note that this tool stopped it; the next run starts it. The other nodes are upgraded.
TEST_F(Behaviour, APackageHeldBackFailsItsNodeWhichKeepsItsDaemonStopped) {
  cluster_->sh("node02", "mkdir -p /etc/dnf && printf '[main]\\nexcludepkgs=kestrune-client\\n' >/etc/dnf/dnf.conf");
  const auto result = cluster_->upgrade({"--skip-download", "--yes"});
  cluster_->sh("node02", "rm /etc/dnf/dnf.conf");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[node02] Failed to upgrade 'kestrune-client' on node02 to selected version\n"));
  EXPECT_THAT(result.output, HasSubstr("1 error occurred while upgrading the other nodes\n"));
  EXPECT_THAT(result.output, HasSubstr("Could not upgrade 'node02'\n"));
  EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes node[01,03-04]\n"));
  EXPECT_EQ(cluster_->sh("node02", "rpm -q kestrune-client kestrune | tr '\\n' ' '"),
            "kestrune-client-" + kOld + ".el8.x86_64 kestrune-" + kNew + ".el8.x86_64 ");
  for (const auto& node : cluster_->nodes()) {
    EXPECT_EQ(cluster_->sh(node, "systemctl is-active kt-clientd"),
              std::string(node) == "node02" ? "inactive\n" : "active\n")
        << node;
  }
  EXPECT_EQ(cluster_->sh("node02", "test -f /var/lib/kestrune/kt-upgrade/kt-clientd.stopped && echo noted"),
            "noted\n");
  for (const auto& node : {"node01", "node03", "node04"}) EXPECT_EQ(rpm_q(node), packages(kNew)) << node;
  // Without the hold, one more run finishes node02 and gives it its daemon back.
  const auto again = cluster_->upgrade({"--skip-download", "--yes"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(rpm_q("node02"), packages(kNew));
  EXPECT_EQ(cluster_->sh("node02", "systemctl is-active kt-clientd"), "active\n");
}

// Remoted mode with the server's own key out of the way: certificates are the only way in,
// and only on the port the signing answer names. Every signing request names its login and
// what it is for; the certificates carry that name.
TEST_F(Behaviour, RemotedCertificatesAreUsedOnTheSignedPort) {
  const std::string port = std::to_string(kRemotedPort);
  for (const auto& node : cluster_->nodes()) {
    const auto listening = cluster_->sh(
        node, "sed -i '1i Port " + port + "\\nLogLevel VERBOSE' /etc/kt-test/sshd_config && "
              "printf 'Match LocalPort 22\\n  TrustedUserCAKeys /dev/null\\nMatch LocalPort 2222\\n"
              "  TrustedUserCAKeys /dev/null\\n' >>/etc/kt-test/sshd_config && "
              "systemctl restart kt-test-sshd && for i in $(seq 100); do ss -Hltn sport = :" + port +
              " | grep -q . && echo listening && break; sleep 0.1; done");
    ASSERT_EQ(listening, "listening\n") << node;
  }
  // node02 back at the older release, so that its upgrade goes through the certificate.
  cluster_->sh("node02", "rpm -U --oldpackage --replacepkgs --nodeps /var/tmp/kt-installed/*.rpm");
  ASSERT_EQ(rpm_q("node02"), packages(kOld));
  cluster_->set_scenario(R"({"kt_remoted_port": )" + port + "}");
  signing_requests();
  const auto result = cluster_->upgrade_without_own_key({"--skip-download", "--yes", "--remoted", "--force"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Attempting to upgrade: node[01-04]...\n"));
  EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes node[01-04]\n"));
  EXPECT_EQ(rpm_q("node02"), packages(kNew));

  std::vector<std::string> comments;
  for (const auto& request : signing_requests()) {
    const Json& data = request["data"];
    EXPECT_EQ(data["username"], "root") << data.dump();
    EXPECT_TRUE(data.contains("command") && data["command"].is_null()) << data.dump();
    comments.push_back(data.value("comment", ""));
  }
  // The copies are intact, so the upgrade phase checks and runs them under one signing and
  // pushes nothing again.
  const std::vector<std::string> purposes{"Pushing upgrade tool to 'node[01-05]'",
                                          "Pulling client packages from 'node[01-04]'",
                                          "Upgrading Kestrune on 'node[01-04]'"};
  EXPECT_EQ(comments, purposes);
  // Each node let the server in with a certificate of each step, on the signed port.
  for (int i = 1; i <= cluster_->count(); ++i) {
    const auto node = kt::testing::Cluster::node(i);
    const auto log = cluster_->sh(node, "journalctl --no-pager -u kt-test-sshd");
    EXPECT_THAT(log, HasSubstr(" on " + kt::testing::Cluster::address(i) + " port " + port + " ")) << node;
    for (const auto& id : purposes) {
      // The certificate's ID is the comment the request carried.
      EXPECT_THAT(log, HasSubstr(" ID " + id + " (serial 0) CA ED25519 ")) << node;
    }
  }
}

// A refused signing falls back to ordinary SSH: the server's own key on port 22.
TEST_F(Behaviour, RemotedModeFallsBackToOrdinarySshWhenSigningIsRefused) {
  // Whatever ran before: the server and every node at the release, so that no node has
  // anything left to do.
  const auto before = cluster_->upgrade({"--skip-download", "--yes"});
  ASSERT_EQ(before.status, 0) << before.output;
  cluster_->set_scenario(R"({"refuse_signing": "kt-remoted CA key is missing"})");
  signing_requests();
  const auto result = cluster_->upgrade({"--skip-download", "--yes", "--remoted", "--force", "--debug"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Cannot create remoted key:\nkt-remoted CA key is missing\n"));
  EXPECT_THAT(result.output, HasSubstr("[node01] Nothing to do, already upgraded\n"));
  EXPECT_THAT(result.output, HasSubstr("Finished with upgrading nodes node[01-04]\n"));
  EXPECT_EQ(signing_requests().size(), 4u);  // push, query, push again, upgrade
}

// kt-serverd that cannot be reached for the signing ends the run at the first step that needs
// a key: nothing is pushed.
TEST_F(Behaviour, RemotedModeStopsWhenKtServerdCannotBeReachedForSigning) {
  cluster_->sh("node01", "rm -f /tmp/kt-upgrade");
  cluster_->set_scenario(R"({"faults": {"remoted/sign_ssh": {"close": true}}})");
  const auto result = cluster_->upgrade({"--skip-download", "--yes", "--remoted", "--dry-run"});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Pushing upgrade tool to 'node[01-05]'...\n"));
  EXPECT_THAT(result.output, HasSubstr("Cannot communicate with kt-serverd, check status of daemon\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("Dry Run Report")));
  EXPECT_EQ(cluster_->sh("node01", "test -e /tmp/kt-upgrade || echo absent"), "absent\n");
}

}  // namespace
