// KT_WHOLE_PROGRAM_TEST
// The simulated cluster itself: the server node reaches every compute node over SSH, and a
// node's dnf sees the release in the repository kt-serverd serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/cluster.hpp"

namespace {

using ::testing::HasSubstr;

class ClusterFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kt::testing::ClusterOptions options;
    options.nodes = 2;
    cluster_ = std::make_unique<kt::testing::Cluster>(options);
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  static inline std::unique_ptr<kt::testing::Cluster> cluster_;
};

TEST_F(ClusterFixture, ServerNodeLogsIntoEveryComputeNodeByKey) {
  for (const auto& node : cluster_->nodes()) {
    const auto result = cluster_->run(
        "head", {"ssh", "-o", "BatchMode=yes", node, "hostname; rpm -q kestrune kestrune-client; "
                                                     "systemctl is-active kt-clientd; cat /usr/libexec/kestrune/version"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, node + "\nkestrune-2.24.01-3.el8.x86_64\nkestrune-client-2.24.01-3.el8.x86_64\nactive\n2.24.01-3\n");
  }
  // Nothing answers at the configured node that does not exist.
  const auto missing = cluster_->run("head", {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=2",
                                              cluster_->missing_node(), "true"});
  EXPECT_NE(missing.status, 0);
}

TEST_F(ClusterFixture, NodeDnfSeesTheReleaseInTheServersRepository) {
  cluster_->sh("node01",
               "printf '[el8-kestrune-2]\\nname=test\\nbaseurl=http://198.18.0.1:13201/api/repo/"
               "x86_64/el8\\nenabled=1\\ngpgcheck=0\\nskip_if_unavailable=1' >/etc/yum.repos.d/kestrune.repo");
  const auto listed = cluster_->run("node01", {"dnf", "-q", "list", "--available", "--showduplicates"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_THAT(listed.output, HasSubstr("kestrune.x86_64"));
  EXPECT_THAT(listed.output, HasSubstr("kestrune-client.x86_64"));
  EXPECT_THAT(listed.output, HasSubstr("2.24.05-12.el8"));
  cluster_->sh("node01", "rm -f /etc/yum.repos.d/kestrune.repo; dnf -q clean all");
  // A name that climbs out of the repository is not served.
  const auto climb = cluster_->sh(
      "head", "curl -s -o /dev/null -w '%{http_code}' --path-as-is "
              "http://198.18.0.1:13201/api/repo/x86_64/el8/../../../cluster.json");
  EXPECT_EQ(climb, "404");
}

TEST_F(ClusterFixture, ComputeNodesTakePasswordsAndCertificatesOfTheClustersCa) {
  // Password login: the known test password, typed through SSH_ASKPASS.
  const auto askpass = "printf '#!/bin/sh\\ncat /var/tmp/pw\\n' >/var/tmp/askpass; chmod 700 /var/tmp/askpass; "
                       "printf '%s' '" + cluster_->password() + "' >/var/tmp/pw; ";
  const auto by_password = cluster_->run(
      "head", {"sh", "-c", askpass + "SSH_ASKPASS=/var/tmp/askpass SSH_ASKPASS_REQUIRE=force "
                         "ssh -o PubkeyAuthentication=no -o PreferredAuthentications=password node01 hostname"});
  EXPECT_EQ(by_password.output, "node01\n");
  // A key signed with the CA key kt-serverd signs with, on the remoted port.
  const auto by_certificate = cluster_->sh(
      "head", "rm -rf /var/tmp/k; mkdir /var/tmp/k && ssh-keygen -q -t ed25519 -N '' -f /var/tmp/k/key && "
              "ssh-keygen -q -s /var/lib/kt-test-cluster/ca -I t -n root -V +5m /var/tmp/k/key.pub && "
              "ssh -o BatchMode=yes -o IdentitiesOnly=yes -i /var/tmp/k/key -p 2222 node02 hostname");
  EXPECT_EQ(by_certificate, "node02\n");
}

}  // namespace
