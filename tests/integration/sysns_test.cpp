// The sysns fixture itself: what a booted namespace holds, and that nothing of it stays on
// the machine once it is stopped, its owner ends, or its boot fails.
#include "fixtures/sysns.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kt/utilities.hpp"

namespace fs = std::filesystem;
using kt::test::SysNs;

namespace {

// Directory holding each booted namespace's state under its name; the tests expect `kStateRoot /
// name` to be gone once the namespace has ended.
const fs::path kStateRoot = "/run/ktsim";

// Reads the whole file through its stream buffer into one string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Mounts of this (the machine's) mount namespace that belong to any booted namespace.
std::string machine_mounts_of_sysns() {
  std::string found;
  // Each mountinfo line describes one mount. A line counts when it contains "ktsim" or the test
  // prefix "sysns-test" anywhere, so an empty result means no such mount shows in the test's own
  // mount namespace.
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);)
    if (line.find("ktsim") != std::string::npos || line.find("sysns-test") != std::string::npos)
      found += line + "\n";
  return found;
}

bool cgroup_exists(const std::string& name) {
  // Looks under both cgroup roots, so the check holds whichever layout the machine mounts.
  for (const char* root : {"/sys/fs/cgroup/ktsim", "/sys/fs/cgroup/unified/ktsim"})
    if (fs::exists(fs::path(root) / name)) return true;
  return false;
}

bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The condition is checked before every pause, so one already true returns at once; otherwise it
  // is polled about every 50 ms until the limit passes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 50);
  }
  return true;
}

// Runs the command through `sh -c` inside the namespace and returns stdout followed by stderr, a
// missing stream counting as empty, so expectations also see any error text.
std::string inside(const SysNs& ns, const std::string& command) {
  const auto result = ns.run({"sh", "-c", command});
  return result.out.value_or("") + result.err.value_or("");
}

// Runs a command on the machine itself, with a 120 s timeout and `log` cleared.
kt::ExecResult run(const std::vector<std::string>& argv) {
  kt::ExecOptions options;
  options.timeout = 120.0;
  options.log = {};
  return kt::execute(argv, options);
}

TEST(SysNs, BootsAPrivateSystemAndLeavesNothingBehind) {
  // The pid in the name keeps concurrent test processes apart.
  const fs::path copied = fs::temp_directory_path() / ("kt-sysns-" + std::to_string(::getpid()));
  std::ofstream(copied) << "copied in\n";

  kt::test::SysNsOptions options;
  options.prefix = "sysns-test";
  options.units = {fs::path(KT_SOURCE_DIR) / "tests/integration/systemd_units/kt-simple.service"};
  options.enable = {"kt-simple.service"};
  options.copies = {{copied.string(), "/etc/kt-copied"}};
  // Held in a unique_ptr so `reset()` can stop the namespace partway through the test; name and
  // pid are saved first because they are checked after the object is gone.
  auto ns = std::make_unique<SysNs>(options);
  const auto name = ns->name();
  const auto pid = ns->pid();

  EXPECT_EQ(inside(*ns, "systemctl is-active kt-simple.service"), "active\n");
  EXPECT_EQ(inside(*ns, "systemctl is-enabled ssh.service"), "masked\n");  // the image's own
  EXPECT_EQ(inside(*ns, "cat /etc/kt-copied"), "copied in\n");
  EXPECT_EQ(inside(*ns, "hostname"), name + "\n");
  EXPECT_EQ(inside(*ns, "cat /proc/1/comm"), "systemd\n");
  // The namespace's network namespace link must differ from the test process's own.
  EXPECT_NE(inside(*ns, "readlink /proc/self/ns/net"),
            fs::read_symlink("/proc/self/ns/net").string() + "\n");
  // `ip -o link` prints one line per link, so a count of one means only a single link exists.
  EXPECT_EQ(inside(*ns, "ip -o link | wc -l"), "1\n");  // loopback only
  EXPECT_EQ(inside(*ns, "touch /etc/kt-written-inside && echo ok"), "ok\n");
  EXPECT_FALSE(fs::exists("/etc/kt-written-inside"));
  EXPECT_TRUE(cgroup_exists(name));
  EXPECT_EQ(machine_mounts_of_sysns(), "");

  // Destroying the SysNs stops it. `kill(pid, 0)` sends no signal and only reports whether the
  // process still exists.
  ns.reset();
  EXPECT_FALSE(fs::exists(kStateRoot / name));
  EXPECT_FALSE(cgroup_exists(name));
  EXPECT_FALSE(cgroup_exists(name + ".outside"));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(machine_mounts_of_sysns(), "");
  fs::remove(copied);
}

TEST(SysNs, EndsWithItsOwnerAndCleansUpAFailedBoot) {
  // The child only pauses until it is killed; it stands as the owner whose end must stop the
  // namespace.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string name = "sysns-owner-" + std::to_string(::getpid());
  const auto booted =
      run({kt::test::sysns_script("boot.sh").string(), name, "--owner", std::to_string(owner)});
  ASSERT_FALSE(booted.error) << booted.err.value_or("");
  // boot.sh prints the namespace's pid on stdout.
  const int pid = std::stoi(booted.out.value_or("0"));
  ASSERT_EQ(::kill(pid, 0), 0);

  // A second boot of a running name is refused and leaves the first alone.
  EXPECT_TRUE(run({kt::test::sysns_script("boot.sh").string(), name}).error);
  EXPECT_EQ(::kill(pid, 0), 0);

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(kStateRoot / name) && ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(cgroup_exists(name));

  // The name is free again, and a boot enabling a unit that does not exist must fail, report
  // "setup failed" and leave no state directory or cgroup behind.
  const auto failed =
      run({kt::test::sysns_script("boot.sh").string(), name, "--enable", "kt-no-such.service"});
  EXPECT_TRUE(failed.error);
  EXPECT_NE(failed.err.value_or("").find("setup failed"), std::string::npos)
      << failed.err.value_or("");
  EXPECT_FALSE(fs::exists(kStateRoot / name));
  EXPECT_FALSE(cgroup_exists(name));
}

}  // namespace
