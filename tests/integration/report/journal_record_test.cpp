// KT_WHOLE_PROGRAM_TEST
// The journal record of server runs, read back with journalctl from the real journal of a
// simulated server node (tests/fixtures/server_node). The tests share the node and run in
// the order written: the dry run, the upgrade, then a replay that stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kt/host/shlex.hpp"
#include "fixtures/server_node.hpp"
#include "kt/host/json.hpp"

namespace {

using kt::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The server node, with the reading of its journal.
class ServerNode : public kt::testing::ServerNode {
 public:
  ServerNode() : kt::testing::ServerNode(kOld, "journal") {}

  // The node journal's kt-upgrade entries, oldest first, once journald has taken in all it got.
  std::vector<Json> entries() const {
    const auto output = sh("journalctl --sync && journalctl -t kt-upgrade -o json --no-pager");
    std::vector<Json> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.front() == '{') found.push_back(Json::parse(line));
    return found;
  }
};

class JournalRecord : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = std::make_unique<ServerNode>(); }
  static void TearDownTestSuite() { node_.reset(); }
  static inline std::unique_ptr<ServerNode> node_;
};

std::string field(const Json& entry, const char* name) {
  return entry.contains(name) && entry[name].is_string() ? entry[name].get<std::string>()
                                                         : "<none>";
}

// A report as a dry run leaves it, but without its tarball: the replay starts the upgrade
// phase and stops at once.
constexpr const char* kReportWithoutTarball =
    R"({"_meta": {"selected_version": "2.24.05-12", "server": true}})";

TEST_F(JournalRecord, DryRunLeavesNoRecord) {
  const auto result = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(node_->entries().empty());
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

TEST_F(JournalRecord, UpgradeRecordsItsStartAndItsEnd) {
  const auto result = node_->upgrade({"--server-only", "--skip-download", "--yes"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Upgrade complete!\n"));
  const auto entries = node_->entries();
  ASSERT_EQ(entries.size(), 2u);
  const Json& start = entries[0];
  const Json& end = entries[1];
  EXPECT_EQ(field(start, "SYSLOG_IDENTIFIER"), "kt-upgrade");
  EXPECT_EQ(field(start, "MESSAGE"), "Upgrade to 2.24.05-12 started: server");
  EXPECT_EQ(field(start, "KT_PHASE"), "start");
  EXPECT_EQ(field(start, "KT_SELECTED_VERSION"), "2.24.05-12");
  EXPECT_EQ(field(start, "KT_SERVER_UPGRADE"), "yes");
  EXPECT_EQ(field(start, "PRIORITY"), "5");
  EXPECT_EQ(field(end, "MESSAGE"), "Upgrade to 2.24.05-12 complete");
  EXPECT_EQ(field(end, "KT_PHASE"), "end");
  EXPECT_EQ(field(end, "KT_OUTCOME"), "complete");
  EXPECT_EQ(field(end, "KT_SERVER_UPGRADED"), "yes");
  EXPECT_EQ(field(end, "KT_SELECTED_VERSION"), "2.24.05-12");
  EXPECT_EQ(field(end, "KT_FAILED_NODES"), "<none>");
  EXPECT_EQ(field(end, "PRIORITY"), "5");
  // One run: the same run id, the same process.
  EXPECT_EQ(field(start, "KT_RUN_ID").size(), 32u);
  EXPECT_EQ(field(start, "KT_RUN_ID"), field(end, "KT_RUN_ID"));
  EXPECT_EQ(field(start, "_PID"), field(end, "_PID"));
  // A log search by field finds both.
  EXPECT_EQ(node_->sh("journalctl -t kt-upgrade KT_SELECTED_VERSION=2.24.05-12 KT_PHASE=end "
                      "-o cat --no-pager"),
            "Upgrade to 2.24.05-12 complete\n");
}

TEST_F(JournalRecord, AStopInTheUpgradePhaseIsRecordedAsFailed) {
  node_->sh(std::string("echo '") + kReportWithoutTarball + "' > /root/report.json");
  const auto before = node_->entries().size();
  const auto result = node_->upgrade(
      {"--server-only", "--force", "--yes", "--no-delete", "--upgrade-only", "/root/report.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("Invalid upgrade report given")) << result.output;
  const auto entries = node_->entries();
  ASSERT_EQ(entries.size(), before + 2);
  const Json& start = entries[before];
  const Json& end = entries[before + 1];
  EXPECT_EQ(field(start, "KT_PHASE"), "start");
  EXPECT_EQ(field(start, "KT_REPORT_FILE"), "/root/report.json");
  EXPECT_EQ(field(end, "MESSAGE"), "Upgrade to 2.24.05-12 failed: Invalid upgrade report given");
  EXPECT_EQ(field(end, "KT_OUTCOME"), "failed");
  EXPECT_EQ(field(end, "KT_ERROR"), "Invalid upgrade report given");
  EXPECT_EQ(field(end, "KT_ERROR_STAGE"), "server-error");
  EXPECT_EQ(field(end, "KT_SERVER_UPGRADED"), "no");
  EXPECT_EQ(field(end, "PRIORITY"), "3");
}

TEST_F(JournalRecord, WithoutAJournalTheRunGoesOn) {
  node_->sh(std::string("echo '") + kReportWithoutTarball + "' > /root/report.json");
  const auto before = node_->entries().size();
  // The journal's socket hidden from this run only.
  const std::string run =
      std::string("unshare -m sh -c 'mount -t tmpfs none /run/systemd/journal && exec \"$0\" "
                  "\"$@\"' ") +
      kt::shell_quote(KT_UPGRADE_BIN) + " ";
  for (const bool debug : {false, true}) {
    const auto result =
        node_->sh(run + "--server-only --force --yes --no-delete --upgrade-only /root/report.json" +
                  (debug ? " --debug" : "") + " 2>&1; echo \"status $?\"");
    EXPECT_THAT(result, HasSubstr("Invalid upgrade report given\n")) << result;
    EXPECT_THAT(result, HasSubstr("status 1\n")) << result;
    const auto shown = result.find("Cannot write to the journal: ");
    if (debug) {
      ASSERT_NE(shown, std::string::npos) << result;
      EXPECT_EQ(result.find("Cannot write to the journal: ", shown + 1), std::string::npos);
    } else {
      EXPECT_EQ(shown, std::string::npos) << result;
    }
  }
  EXPECT_EQ(node_->entries().size(), before);
}

}  // namespace
