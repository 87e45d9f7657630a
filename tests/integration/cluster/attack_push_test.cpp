// KT_WHOLE_PROGRAM_TEST
// A local user on the compute nodes tries to have the tool run a program of theirs as root, at
// the path where the tool places its copy, on the simulated cluster (tests/fixtures/cluster).
// The user, mallory, is a real unprivileged account on every node. Her program writes a marker
// file that nothing else writes: it must never appear. The tests run in the order written and
// share the cluster.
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
using ::testing::StartsWith;

constexpr const char* kMarker = "/var/tmp/kt-attack-marker";
constexpr const char* kTool = "/usr/libexec/kestrune/tools/el8/x86_64/kt-upgrade";

// Mallory's program: it leaves the marker and answers like the tool would.
constexpr const char* kEvil = R"(#!/bin/sh
echo "uid=$(id -u) $*" >>/var/tmp/kt-attack-marker
echo '{"kestrune-client": "2.24.01-3", "kestrune": "2.24.01-3"}'
)";

using kt::testing::events_of;
using kt::testing::with_stage;

// Mallory's watch for root's copy at a path (argv: path, what to do, log): once a new copy of
// root's stands there and the push's SFTP session has ended, she either writes her program
// into it ("write", keeping its size) or runs a shell command that swaps it. Her log says
// "watching" once she is ready, then what came of it.
constexpr const char* kSwapper = R"py(import os, stat, subprocess, sys, time
path, action, log = sys.argv[1:4]
evil = open("/home/mallory/evil", "rb").read() + b"exit 0\n"
def say(text):
    with open(log, "a") as f:
        f.write(text + "\n")
def copy():
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_uid, stat.S_ISREG(st.st_mode))
def pushing():
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0].endswith(b"sftp-server"):
                return True
        except OSError:
            pass
    return False
before = copy()
say("watching")
while True:
    now = copy()
    if now and now != before and now[1] == 0 and now[2]:
        break
    time.sleep(0.002)
while pushing():
    time.sleep(0.002)
if action == "write":
    try:
        fd = os.open(path, os.O_WRONLY)
        os.write(fd, evil)
        os.close(fd)
        say("written")
    except OSError as e:
        say("refused: " + e.strerror)
else:
    done = subprocess.run(["sh", "-c", action])
    say("swapped" if done.returncode == 0 else "swap failed")
)py";

class Attack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<kt::testing::Cluster>();
    for (const auto& node : cluster_->nodes()) {
      cluster_->sh(node, std::string("useradd -m mallory && cat >/home/mallory/evil <<'EOF'\n") + kEvil +
                             "EOF\nchown mallory: /home/mallory/evil && chmod 755 /home/mallory/evil");
    }
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void TearDown() override {
    for (const auto& node : cluster_->nodes()) cluster_->sh(node, std::string("rm -f ") + kMarker);
    set_scenario("{}");
    cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json /etc/kestrune/kt-client.conf");
  }

  // What mallory does, as mallory.
  static std::string as_mallory(const std::string& node, const std::string& script) {
    return cluster_->run(node, {"runuser", "-u", "mallory", "--", "sh", "-c", script}).output;
  }
  // Every node's marker: empty while mallory's program never ran.
  static std::string markers() {
    std::string all;
    for (const auto& node : cluster_->nodes()) {
      all += cluster_->sh(node, std::string("cat ") + kMarker + " 2>/dev/null");
    }
    return all;
  }

  // Mallory's watch (kSwapper) on `node`, as a unit of her own, until stop_swapper; returns
  // once she watches.
  static void start_swapper(const std::string& node, const std::string& path, const std::string& action) {
    cluster_->sh(node, "rm -f /home/mallory/swap.log");
    // The system's python3: root's PATH may lead to one that mallory cannot run.
    cluster_->run(node, {"systemd-run", "--quiet", "--collect", "--uid=mallory", "--unit=kt-mallory-swap", "/usr/bin/python3",
                         "-c", kSwapper, path, action, "/home/mallory/swap.log"});
    EXPECT_EQ(cluster_->sh(node, "for i in $(seq 300); do grep -qx watching /home/mallory/swap.log 2>/dev/null && "
                                 "echo ready && exit; sleep 0.1; done"),
              "ready\n");
  }
  // Ends the watch; what came of it (her log after "watching").
  static std::string stop_swapper(const std::string& node) {
    cluster_->sh(node, "systemctl stop kt-mallory-swap 2>/dev/null; systemctl reset-failed kt-mallory-swap 2>/dev/null");
    return cluster_->sh(node, "grep -vx watching /home/mallory/swap.log");
  }

  static void set_scenario(const std::string& json) {
    cluster_->sh("head", "cat >/etc/kestrune/kt-test-scenario.json <<'EOF'\n" + json + "\nEOF");
  }

  // A JSON dry run: its report and the report file.
  static std::pair<Json, std::string> json_dry_run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--skip-download", "--yes", "--dry-run", "--json"});
    const auto dry = cluster_->upgrade(args);
    EXPECT_EQ(dry.status, 0) << dry.output;
    const auto reports = with_stage(events_of(dry.output), "server-dry-run-report");
    if (reports.size() != 1) {
      ADD_FAILURE() << dry.output;
      return {};
    }
    return {reports[0]["report"], reports[0]["file"].get<std::string>()};
  }

  static inline std::unique_ptr<kt::testing::Cluster> cluster_;
};

// Nodes the push did not reach, each with mallory's program at the path: node03 has no
// platform record, so no push is tried there; node02's record names a processor the server
// has no build for, so its push fails (as it does when mallory wins the race between the
// removal of her file and the rename of the copy). Neither may be asked anything, in the dry
// run or in a replay with --force, and their records say why.
TEST_F(Attack, NodesThePushDidNotReachRunNothing) {
  set_scenario(R"({"info": {"node01": {"distro": "el8", "arch": "x86_64"},
                            "node02": {"distro": "el8", "arch": "ppc64le"},
                            "node04": {"distro": "el8", "arch": "x86_64"},
                            "node05": {"distro": "el8", "arch": "x86_64"}}})");
  for (const auto& node : {"node02", "node03"}) as_mallory(node, "cp /home/mallory/evil /tmp/kt-upgrade");

  const auto [report, file] = json_dry_run();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(markers(), "");
  EXPECT_EQ(report["clients"]["node03"]["error"],
            "Could not copy tool to node 'node03': kt-serverd reports no platform record for it");
  EXPECT_EQ(report["clients"]["node02"]["error"],
            "Could not copy tool to node 'node02': Cannot read /usr/libexec/kestrune/tools/el8/ppc64le/kt-upgrade: "
            "No such file or directory");
  EXPECT_THAT(report["clients"]["node05"].value("error", ""),
              StartsWith("Could not copy tool to node 'node05': Error connecting to sftp service ("));
  EXPECT_TRUE(report["_meta"]["clients"]["node02"].is_null());
  EXPECT_EQ(report["clients"]["node01"]["kestrune"], "2.24.01-3") << report.dump();

  const auto replay = cluster_->upgrade({"--upgrade-only", file, "--force", "--yes", "--json"});
  EXPECT_EQ(replay.status, 0) << replay.output;
  EXPECT_EQ(markers(), "");
  const auto done = with_stage(events_of(replay.output), "clients-upgrade-complete");
  ASSERT_EQ(done.size(), 1u) << replay.output;
  EXPECT_EQ(done[0]["upgraded"], Json::parse(R"(["node01", "node04"])"));
  for (const auto& node : {"node02", "node03"}) {
    EXPECT_EQ(cluster_->sh(node, "stat -c %U /tmp/kt-upgrade"), "mallory\n");
    cluster_->sh(node, "rm -f /tmp/kt-upgrade");
  }
}

// Between a dry run and its replay the copy is gone (a reboot, a temp cleaner) and mallory's
// program lies at the path. node01 gets the tool again and runs it. node03 cannot get it
// again (its /tmp has lost the sticky bit, so the push refuses it): it fails, saying so, and
// runs nothing.
TEST_F(Attack, ACopyReplacedAfterTheDryRunIsPushedAgainBeforeItRuns) {
  const auto [report, file] = json_dry_run();
  ASSERT_FALSE(file.empty());
  for (const auto& node : {"node01", "node03"}) {
    cluster_->sh(node, "rm /tmp/kt-upgrade");
    as_mallory(node, "cp /home/mallory/evil /tmp/kt-upgrade");
  }
  cluster_->sh("node03", "chmod 0777 /tmp");

  const auto replay = cluster_->upgrade({"--upgrade-only", file, "--force", "--yes"});
  cluster_->sh("node03", "chmod 1777 /tmp");
  EXPECT_EQ(replay.status, 0) << replay.output;
  EXPECT_EQ(markers(), "");
  EXPECT_THAT(replay.output, HasSubstr("[node01] Nothing to do, already upgraded\n"));
  EXPECT_THAT(replay.output, HasSubstr("[node03] Could not copy tool to host: node03\n"));
  EXPECT_THAT(replay.output, HasSubstr("Could not upgrade 'node03'\n"));
  EXPECT_THAT(replay.output, HasSubstr("Finished with upgrading nodes node[01-02,04]\n"));
  EXPECT_EQ(cluster_->sh("node01", "stat -c '%F %U %a' /tmp/kt-upgrade"), "regular file root 755\n");
  EXPECT_EQ(cluster_->sh("node01", "sha256sum </tmp/kt-upgrade"),
            cluster_->sh("head", std::string("sha256sum <") + kTool));
  EXPECT_EQ(cluster_->sh("node03", "stat -c %U /tmp/kt-upgrade"), "mallory\n");
  cluster_->sh("node03", "rm -f /tmp/kt-upgrade");
}

// The same within one run: while the question before the upgrade waits, a temp cleaner
// removes node03's copy and mallory puts her program at the path. The upgrade pushes the tool
// again before running it there.
TEST_F(Attack, ACopyReplacedWhileTheRunWaitsIsPushedAgain) {
  cluster_->sh("head", "rm -f /var/tmp/kt-swapped");
  // The release, yes to going on without node05, then yes to the upgrade once swapped.
  auto run = std::async(std::launch::async, [] {
    return cluster_->run(
        "head", {"sh", "-c",
                 std::string("{ printf '1\\ny\\n'; for i in $(seq 1200); do [ -e /var/tmp/kt-swapped ] && break; "
                             "sleep 0.1; done; echo y; } | ") + kt::testing::Cluster::kTool + " --skip-download"});
  });
  const auto written = cluster_->sh(
      "head", "for i in $(seq 1200); do ls /tmp/kt-upgrade-report-*.json >/dev/null 2>&1 && echo written && exit; "
              "sleep 0.1; done");
  EXPECT_EQ(written, "written\n");
  cluster_->sh("node03", "rm /tmp/kt-upgrade");
  as_mallory("node03", "cp /home/mallory/evil /tmp/kt-upgrade");
  cluster_->sh("head", "touch /var/tmp/kt-swapped");
  const auto result = run.get();
  cluster_->sh("head", "rm -f /var/tmp/kt-swapped");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(markers(), "");
  EXPECT_THAT(result.output, HasSubstr("Continue with upgrade? [y/n] "));
  EXPECT_THAT(result.output, HasSubstr("[node03] Upgrade complete!\n"));
  EXPECT_EQ(cluster_->sh("node03", "stat -c '%F %U %a' /tmp/kt-upgrade"), "regular file root 755\n");
}

// A destination folder that someone other than root controls: once root's copy is in place
// there, mallory swaps it for her program, between the push and the run of the dry run, and
// again before the replay runs it. The push refuses such a folder, so nothing is copied or run
// there.
TEST_F(Attack, AFolderOthersControlGetsNoCopy) {
  struct Case {
    const char* name;
    const char* folder;
    bool in_client_conf;  // tmpdir of kt-client.conf instead of --temp-dir
    const char* reason;
    const char* swap;  // what mallory does then, as mallory
  };
  const std::string replace = "{ mv kt-upgrade .old || rm -f kt-upgrade; }; cp /home/mallory/evil kt-upgrade";
  const Case cases[] = {
      {"mallory's own folder", "/home/mallory/drop", false, "is owned by uid ", "cd /home/mallory/drop"},
      {"a link to it", "/var/tmp/drop-link", false, "it is a symbolic link", "cd /var/tmp/drop-link"},
      {"a folder all may write, without sticky bit", "/var/tmp/open", true,
       "'/var/tmp/open' is writable by group or others without the sticky bit", "cd /var/tmp/open"},
      // root's own folder, but in hers: she moves it away and puts one of hers in its place.
      {"inside mallory's folder", "/home/mallory/drop/root-owned", true, "'/home/mallory' is owned by uid ",
       "cd /home/mallory/drop && mv root-owned moved && mkdir root-owned && cd root-owned"},
  };
  const auto prepare = [] {
    for (const auto& node : cluster_->nodes()) {
      as_mallory(node, "mkdir -p /home/mallory/drop");
      cluster_->sh(node, "mkdir -p /home/mallory/drop/root-owned; ln -sfn /home/mallory/drop /var/tmp/drop-link; "
                         "mkdir -p /var/tmp/open && chmod 777 /var/tmp/open");
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    const std::string folder = c.folder;
    std::vector<std::string> args;
    if (c.in_client_conf) {
      cluster_->sh("head", "mkdir -p /etc/kestrune && echo 'tmpdir: " + folder + "' >/etc/kestrune/kt-client.conf");
    } else {
      args = {"--temp-dir", folder};
    }
    // Should a copy land there, mallory swaps it between the push and the run.
    start_swapper("node01", folder + "/kt-upgrade", std::string(c.swap) + " && " + replace);
    const auto [report, file] = json_dry_run(args);
    EXPECT_EQ(stop_swapper("node01"), "");
    EXPECT_EQ(markers(), "");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(report["_meta"]["path"], folder + "/kt-upgrade");
    const auto error = report["clients"]["node01"].value("error", "");
    EXPECT_THAT(error, StartsWith("Could not copy tool to node 'node01': Destination directory '" + folder +
                                  "' is unsafe: "));
    EXPECT_THAT(error, HasSubstr(c.reason));
    EXPECT_EQ(cluster_->sh("node01", "ls -A " + folder + " | grep kt-upgrade"), "");
    as_mallory("node01", std::string(c.swap) + " && " + replace);

    const auto replay = cluster_->upgrade({"--upgrade-only", file, "--force", "--yes"});
    EXPECT_EQ(replay.status, 0) << replay.output;
    EXPECT_EQ(markers(), "");
    EXPECT_THAT(replay.output, HasSubstr("Finished with upgrading nodes \n"));
    cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json /etc/kestrune/kt-client.conf");
    for (const auto& node : cluster_->nodes()) cluster_->sh(node, "rm -rf /home/mallory/drop /var/tmp/open");
  }
  // A folder only root can change is fine, wherever it lies.
  for (const auto& node : cluster_->nodes()) cluster_->sh(node, "mkdir -p /var/tmp/safe && chmod 755 /var/tmp/safe");
  const auto [report, file] = json_dry_run({"--temp-dir", "/var/tmp/safe"});
  EXPECT_EQ(report["clients"]["node01"]["kestrune"], "2.24.05-12") << report.dump();
  EXPECT_EQ(cluster_->sh("node01", "stat -c '%F %U %a' /var/tmp/safe/kt-upgrade"), "regular file root 755\n");
}

// The tool's build on the server carries group and other write bits and set-id bits: the
// copy on a node keeps none of them, so mallory cannot write her program into it, neither
// between the push and the run nor before a replay.
TEST_F(Attack, TheCopyKeepsNoWriteBitsForOthersNorSetId) {
  auto mode = cluster_->sh("head", std::string("stat -c %a ") + kTool);
  mode = mode.substr(0, mode.find('\n'));
  cluster_->sh("head", std::string("chmod 6777 ") + kTool);
  // Between the push and the run, mallory writes her program into the copy.
  start_swapper("node01", "/tmp/kt-upgrade", "write");
  const auto [report, file] = json_dry_run();
  cluster_->sh("head", "chmod " + mode + " " + kTool);
  EXPECT_EQ(stop_swapper("node01"), "refused: Permission denied\n");
  EXPECT_EQ(markers(), "");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(cluster_->sh("node01", "stat -c '%U %a' /tmp/kt-upgrade"), "root 755\n");
  as_mallory("node01", "cat /home/mallory/evil >/tmp/kt-upgrade");
  const auto replay = cluster_->upgrade({"--upgrade-only", file, "--force", "--yes"});
  EXPECT_EQ(replay.status, 0) << replay.output;
  EXPECT_EQ(markers(), "");
  EXPECT_THAT(replay.output, HasSubstr("[node01] Nothing to do, already upgraded\n"));
}

// Whatever mallory leaves at the tool's path (a link to the root folder or to a file, a
// folder with something in it, a FIFO) is moved aside or removed, never followed: every node
// still gets the tool, as a regular file of root's, and the link's target is untouched.
TEST_F(Attack, WhatStandsAtThePathIsReplacedNotFollowed) {
  struct Case {
    const char* node;
    const char* plant;  // as mallory
  };
  const Case cases[] = {
      {"node01", "ln -s / /tmp/kt-upgrade"},
      {"node02", "mkdir /tmp/kt-upgrade && cp /home/mallory/evil /tmp/kt-upgrade/kt-upgrade"},
      {"node03", "mkfifo /tmp/kt-upgrade"},
      {"node04", "ln -s /etc/hostname /tmp/kt-upgrade"},
  };
  for (const auto& c : cases) {
    cluster_->sh(c.node, "rm -f /tmp/kt-upgrade");
    as_mallory(c.node, c.plant);
  }
  const std::string hostname = cluster_->sh("node04", "cat /etc/hostname");
  for (int round = 0; round < 2; ++round) {  // and again, over what the first round left
    const auto [report, file] = json_dry_run();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(markers(), "");
    for (const auto& c : cases) {
      EXPECT_TRUE(report["clients"][c.node].contains("kestrune")) << c.plant << "\n" << report.dump();
      EXPECT_EQ(cluster_->sh(c.node, "stat -c '%F %U %G %a' /tmp/kt-upgrade"), "regular file root root 755\n") << c.plant;
    }
    EXPECT_EQ(cluster_->sh("node04", "cat /etc/hostname"), hostname);
    cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
  }
  cluster_->sh("node02", "rm -rf /tmp/.kt-upgrade.*");
}

// The tool's build on the server belongs to a user whose uid is mallory's on the nodes (an
// install outside the package): the copies are root's all the same, so she cannot rewrite them.
TEST_F(Attack, TheCopyIsRootsWhoeverOwnsTheBuild) {
  const std::string uid = cluster_->sh("node01", "id -u mallory");
  ASSERT_FALSE(uid.empty());
  const std::string owner = cluster_->sh("head", std::string("stat -c %u:%g ") + kTool);
  cluster_->sh("head", "chown " + uid.substr(0, uid.find('\n')) + ":" + uid.substr(0, uid.find('\n')) + " " + kTool);
  const auto [report, file] = json_dry_run();
  cluster_->sh("head", "chown " + owner.substr(0, owner.find('\n')) + " " + kTool);
  ASSERT_FALSE(file.empty());
  for (const auto& node : cluster_->nodes()) {
    EXPECT_TRUE(report["clients"][node].contains("kestrune")) << node << "\n" << report.dump();
    EXPECT_EQ(cluster_->sh(node, "stat -c '%F %U %G' /tmp/kt-upgrade"), "regular file root root\n") << node;
    EXPECT_THAT(as_mallory(node, "echo x >>/tmp/kt-upgrade && echo written"), Not(HasSubstr("written"))) << node;
  }
}

// The repository address reaches the node's repository file only as host[:port]: one that
// would add a section of its own is refused before anything is written, and the file the
// node writes is readable by all whatever the umask.
TEST_F(Attack, TheRepositoryFileTakesOnlyHostAndPort) {
  // The tool's own copy on node01, as a dry run leaves it.
  ASSERT_FALSE(json_dry_run().second.empty());
  cluster_->sh("node01", "touch /etc/yum.repos.d/kestrune.repo; cp -p /etc/yum.repos.d/kestrune.repo /var/tmp/kestrune.repo.before");
  const auto refused = cluster_->run(
      "node01", {"/tmp/kt-upgrade", "--upgrade-client", "--expected-version=2.99.01-1", "--node=node01", "--json",
                 "--inject-repo=198.18.0.1:13201\n[mallory]\nbaseurl=http://198.18.0.99/repo\nenabled=1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output,
            R"({"stage": "client-error", "node": "node01", "stderr": "The repository address is not host[:port]: \"198.18.0.1:13201\\n[mallory]\\nbaseurl=http://198.18.0.99/repo\\nenabled=1\""})"
            "\n");
  EXPECT_EQ(cluster_->sh("node01", "cmp /etc/yum.repos.d/kestrune.repo /var/tmp/kestrune.repo.before && echo same"),
            "same\n");

  // A version file that differs lets the run reach the file; the last check stops it.
  cluster_->sh("node01", "rm /etc/yum.repos.d/kestrune.repo; mkdir -p /var/tmp/kt-root/usr/libexec/kestrune && "
                         "echo 2.24.05-11 >/var/tmp/kt-root/usr/libexec/kestrune/version");
  const auto written = cluster_->sh(
      "node01", "umask 077; KT_ROOT=/var/tmp/kt-root /tmp/kt-upgrade --upgrade-client --expected-version=2.24.05-12 "
                "--inject-repo=198.18.0.1:13201 --node=node01 --json");
  EXPECT_THAT(written, HasSubstr("Node is still reporting as version 2.24.05-11"));
  EXPECT_EQ(cluster_->sh("node01", "stat -c '%U %a' /etc/yum.repos.d/kestrune.repo"), "root 644\n");
  EXPECT_EQ(cluster_->sh("node01", "cat /etc/yum.repos.d/kestrune.repo"),
            kt::testing::kNodeRepoFile);
  cluster_->sh("node01", "rm -r /var/tmp/kt-root; mv /var/tmp/kestrune.repo.before /etc/yum.repos.d/kestrune.repo");
}

}  // namespace
