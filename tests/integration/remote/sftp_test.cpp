// KTSFTPClient and KTSFTParallel against real OpenSSH servers (tests/fixtures/sshd). Every
// host gets a private tmpfs at the same path inside its server's mount namespace, so the
// same destination path is a different file on each host, as on real machines; the test
// looks at a host's files through /proc/PID/root.
#include "kt/remote/sftp.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sshd/sshd_hosts.hpp"
#include "kt/host/fd.hpp"
#include "kt/host/tasks.hpp"

using kt::KTSFTParallel;
using kt::KTSFTPClient;
using kt::SftpAction;
using kt::SftpSources;
using kt::testing::SshdHosts;
namespace fs = std::filesystem;

namespace {

// Hosts 1 to 3 answer; 4 and 5 drop every packet; nothing listens on kClosedPort; the kSilent
// hosts accept TCP connections (the test's own sockets) and never say a word. Their addresses
// are this program's own, so other test programs may run at the same time.
constexpr int kGoodHosts = 3;
// Hosts whose packets are dropped for the whole suite, set up in SetUpTestSuite.
const std::vector<int> kDropped{4, 5};
const std::string kClosedPort = "127.0.1.200";
// Addresses where the test itself listens on port 22 without ever accepting.
const std::vector<std::string> kSilent{"127.0.1.211", "127.0.1.212", "127.0.1.213",
                                      "127.0.1.214", "127.0.1.215"};

std::string host(int i) { return SshdHosts::address(i); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Truncates and writes the whole text. A failed flush throws, so a short write cannot go
// unnoticed.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st;
}

// The kernel completes TCP handshakes into the listen backlog (16 here) without accept, so a
// client connects and then waits for an SSH banner that never comes. Closing the returned
// descriptor ends the listener.
kt::UniqueFd silent_listener(const std::string& address) {
  kt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(22);
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  // !fd catches a failed socket() before bind can run on it.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(fd.get(), 16) != 0)
    throw std::runtime_error("cannot listen on " + address);
  return fd;
}

// Swaps a file for another content for the lifetime of the guard.
class FileSwap {
 public:
  // The current content is read before the file is overwritten, so it can be written back later.
  FileSwap(fs::path path, const std::string& text)
      : path_(std::move(path)), saved_(kt::testing::read_text(path_)) {
    write_file(path_, text);
  }
  // Writes the saved content back when the guard goes out of scope, also when an assertion ends
  // the test early.
  ~FileSwap() { write_file(path_, saved_); }

 private:
  fs::path path_;
  std::string saved_;
};

// Drops every line that starts with the address and a space, the plain-name entries for that host.
// Hashed or "[host]:port" lines stay. Each kept line ends with a newline.
std::string without_line_of(const std::string& text, const std::string& address) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line))
    if (line.rfind(address + " ", 0) != 0) out += line + "\n";
  return out;
}

}  // namespace

class Sftp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Five hosts: 1 to 3 answer and 4 and 5 are dropped for the suite. Drop rules and any killed
    // host last until TearDownTestSuite.
    hosts_ = std::make_unique<SshdHosts>(5);
    hosts_->drop(kDropped);
  }
  static void TearDownTestSuite() { hosts_.reset(); }

  void SetUp() override {
    // mkdtemp replaces the X's, giving each test its own work directory.
    char pattern[] = "/tmp/kt-sftp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    fs::permissions(work_, static_cast<fs::perms>(0755));  // kttest logs in too
    local_ = work_ / "local";
    remote_ = work_ / "remote";
    fs::create_directories(local_);
    fs::create_directories(remote_);
    // A tmpfs over remote_ inside each answering host's mount namespace gives every host an empty
    // destination of its own at the same path.
    for (int i = 1; i <= kGoodHosts; ++i) mount_tmpfs(i, remote_);
  }
  void TearDown() override {
    // Lazy unmount in each host's namespace. Failures are ignored, for example after host 1's
    // server has been killed.
    for (int i = 1; i <= kGoodHosts; ++i)
      std::system(
          ("nsenter -t " + pid(i) + " -m umount -l " + remote_.string() + " 2>/dev/null").c_str());
    fs::remove_all(work_);
  }

  // Reads the pid of host i's sshd from the fixture state, with trailing newlines and spaces
  // trimmed.
  static std::string pid(int i) {
    std::string text =
        kt::testing::read_text(hosts_->state() / ("host" + std::to_string(i)) / "pid");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // A tmpfs at `path` seen only by host i.
  static void mount_tmpfs(int i, const fs::path& path, const std::string& options = "mode=0755") {
    kt::testing::run_or_throw("nsenter -t " + pid(i) + " -m mount -t tmpfs -o " + options +
                              " kt-sftp " + path.string());
  }
  // Where this test sees host i's `path`.
  static fs::path on_host(int i, const fs::path& path) {
    // /proc/PID/root shows the file tree that process sees, host mounts included. With pid 4321,
    // /tmp/kt-sftp-ab/remote becomes /proc/4321/root/tmp/kt-sftp-ab/remote.
    return fs::path("/proc/" + pid(i) + "/root") / path.relative_path();
  }

  // Bytes an upload to `path` has written so far: it writes under a fresh hidden name beside
  // the destination (".{name}.{random}") and renames that into place at the end.
  static std::uintmax_t landed_size(const fs::path& path) {
    // The largest size among the destination and its hidden temporary files. A missing directory
    // gives 0, and files that vanish between listing and sizing are skipped.
    std::uintmax_t largest = 0;
    std::error_code ec;
    const std::string fresh = "." + path.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
      const auto name = entry.path().filename().string();
      // For "tool" this counts "tool" and ".tool.abc" but not ".toolbox".
      if (name != path.filename().string() && !name.starts_with(fresh)) continue;
      std::error_code size_ec;
      const auto size = fs::file_size(entry.path(), size_ec);
      if (!size_ec) largest = std::max(largest, size);
    }
    return largest;
  }

  fs::path make_source(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const fs::path path = local_ / name;
    write_file(path, text);
    // The mode is set after writing, so the process umask cannot change it.
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path;
  }

  double push_and_cut_off(int i, const std::function<void()>& cut, double stall_timeout);

  static std::unique_ptr<SshdHosts> hosts_;
  fs::path work_, local_, remote_;
};
std::unique_ptr<SshdHosts> Sftp::hosts_;

TEST_F(Sftp, PushesToEveryHostAtOnceCarryingModeAndOwnerWhenAsked) {
  const fs::path tool = make_source("tool", "#!/bin/sh\necho tool\n", 0750);
  // Ownership 1234:2345 needs root. Only the preserve case expects it to reach the hosts.
  ASSERT_EQ(::chown(tool.c_str(), 1234, 2345), 0);
  // One file source with no filename of its own, so it lands at the destination path.
  const SftpSources sources{{tool.string(), {"file", std::nullopt}}};

  struct Case {
    bool preserve;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // Without `preserve` the server's defaults apply: 0666 less sshd's umask, root's ids.
  for (const Case& c : {Case{true, 0750, 1234, 2345}, Case{false, 0644, 0, 0}}) {
    SCOPED_TRACE(c.preserve ? "preserve" : "plain");
    const std::string dest = (remote_ / (c.preserve ? "kept" : "plain")).string();
    // One parallel push to the three answering hosts for each case.
    KTSFTParallel push({host(1), host(2), host(3)});
    push.run_sftp(sources, dest, {.preserve = c.preserve, .timeout = 1});

    // output is keyed by host, and tasks follow the order of the host list given to the push.
    ASSERT_EQ(push.output.size(), 3u);
    ASSERT_EQ(push.tasks.size(), 3u);
    for (int i = 1; i <= kGoodHosts; ++i) {
      const KTSFTPClient& client = push.output.at(host(i));
      EXPECT_EQ(client.thread, push.tasks[i - 1]);
      // The streamed front() is evaluated only when errors is non-empty, which is exactly when
      // this expectation fails.
      EXPECT_TRUE(client.errors.empty()) << client.errors.front();
      EXPECT_EQ(client.actions, (std::vector<SftpAction>{{"put", tool.string(), dest}}));
      const fs::path landed = on_host(i, dest);
      EXPECT_EQ(kt::testing::read_text(landed), "#!/bin/sh\necho tool\n");
      const struct stat st = stat_of(landed);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.gid);
    }
    // Each host has its own file system: the others' copies are not in ours.
    EXPECT_FALSE(fs::exists(dest));
  }
}

// A guarded destination is for a file root will run: a folder that someone other than root
// could change, itself or above it, gets nothing, and the copy drops group and other write
// bits and set-id bits.
TEST_F(Sftp, GuardedDestinationOnlyInFoldersRootAloneControls) {
  // 06777 carries set-id and group/other write bits. A guarded copy must strip them and arrive as
  // 0755.
  const fs::path tool = make_source("tool", "#!/bin/sh\necho tool\n", 06777);
  const SftpSources sources{{tool.string(), {"file", std::nullopt}}};
  // The test folders are made inside host 1's tmpfs: sticky is world-writable with the sticky bit,
  // open is world-writable without it, theirs belongs to uid 1234, and link is a symbolic link to
  // safe.
  const fs::path mine = on_host(1, remote_);
  fs::create_directories(mine / "safe");
  fs::create_directories(mine / "sticky");
  fs::create_directories(mine / "open");
  fs::create_directories(mine / "theirs/inner");
  fs::permissions(mine / "sticky", static_cast<fs::perms>(01777));
  fs::permissions(mine / "open", static_cast<fs::perms>(0777));
  ASSERT_EQ(::chown((mine / "theirs").c_str(), 1234, 1234), 0);
  fs::create_directory_symlink("safe", mine / "link");

  struct Case {
    const char* folder;
    const char* why;  // none: the copy lands
  };
  const std::string theirs = (remote_ / "theirs").string();
  // Matches any entry containing "tool", so a left-behind hidden temporary file also counts as a
  // copy.
  const auto holds_a_copy = [](const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().find("tool") != std::string::npos) return true;
    }
    return false;
  };
  // Each why is a format string: {} is the folder and {theirs} is the unsafe parent. theirs/inner
  // is refused because of its parent, not itself.
  for (const Case& c : {Case{"link", "it is a symbolic link"},
                        Case{"open", "'{}' is writable by group or others without the sticky bit"},
                        Case{"theirs", "'{}' is owned by uid 1234, not by root"},
                        Case{"theirs/inner", "'{theirs}' is owned by uid 1234, not by root"},
                        Case{"safe", nullptr}, Case{"sticky", nullptr}}) {
    SCOPED_TRACE(c.folder);
    const std::string folder = (remote_ / c.folder).string();
    KTSFTParallel push({host(1)});
    // With the guard on, the folder is checked before anything is written.
    push.guard_destination = true;
    push.run_sftp(sources, folder + "/tool", {.preserve = true, .timeout = 1});
    const KTSFTPClient& client = push.output.at(host(1));
    if (!c.why) {
      EXPECT_TRUE(client.errors.empty()) << client.errors.front();
      EXPECT_EQ(client.actions.size(), 1u);
      EXPECT_EQ(stat_of(on_host(1, folder + "/tool")).st_mode & 07777, 0755u);
      continue;
    }
    // fmt::runtime because c.why is only known at run time.
    const std::string why = fmt::format(fmt::runtime(c.why), folder, fmt::arg("theirs", theirs));
    EXPECT_EQ(client.errors, std::vector<std::string>{"Destination directory '" + folder + "' is unsafe: " + why});
    EXPECT_TRUE(client.actions.empty());
    EXPECT_FALSE(holds_a_copy(on_host(1, folder)));
  }
}

TEST_F(Sftp, DestinationKindDecidesTheTarget) {
  const fs::path tool = make_source("tool", "new content");
  // A directory and a longer existing file are set up on host 1 only.
  fs::create_directories(on_host(1, remote_ / "dir"));
  write_file(on_host(1, remote_ / "existing"), "old content that is longer");

  struct Case {
    std::string name;
    std::string dest;
    std::optional<std::string> filename;
    bool result;
    std::string landed;  // empty: nothing written
    std::vector<std::string> errors;
  };
  const std::string missing_parent = (remote_ / "nowhere").string();
  // A filename is used only when the destination is a directory. A new path or an existing file is
  // itself the target. The existing file must read exactly "new content" afterwards, with none of
  // its longer old text left.
  const std::vector<Case> cases{
      {"new path",
       (remote_ / "fresh").string(),
       std::nullopt,
       true,
       (remote_ / "fresh").string(),
       {}},
      {"existing file",
       (remote_ / "existing").string(),
       std::nullopt,
       true,
       (remote_ / "existing").string(),
       {}},
      {"existing directory",
       (remote_ / "dir").string(),
       "tool",
       true,
       (remote_ / "dir/tool").string(),
       {}},
      {"directory with slash",
       (remote_ / "dir").string() + "/",
       "tool2",
       true,
       (remote_ / "dir/tool2").string(),
       {}},
      {"parent missing",
       missing_parent + "/tool",
       std::nullopt,
       false,
       "",
       {"Destination directory '" + missing_parent + "' does not exist, or is not a directory."}},
      {"parent is a file",
       (remote_ / "existing/tool").string(),
       std::nullopt,
       false,
       "",
       {"Destination directory '" + (remote_ / "existing").string() +
        "' does not exist, or is not a directory."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single client used directly; run() reports success as a bool.
    KTSFTPClient client(
        host(1),
        std::make_shared<const SftpSources>(SftpSources{{tool.string(), {"file", c.filename}}}),
        c.dest);
    EXPECT_EQ(client.run(), c.result);
    EXPECT_EQ(client.errors, c.errors);
    if (c.landed.empty()) {
      EXPECT_TRUE(client.actions.empty());
    } else {
      EXPECT_EQ(client.actions, (std::vector<SftpAction>{{"put", tool.string(), c.landed}}));
      EXPECT_EQ(kt::testing::read_text(on_host(1, c.landed)), "new content");
    }
  }
}

TEST_F(Sftp, SeveralSourcesOntoOneFileEachReplaceTheLast) {
  const fs::path first = make_source("first", "first");
  const fs::path second = make_source("second", "second");
  const std::string dest = (remote_ / "target").string();
  // Three sources onto one file path: two files, and a "socket" entry that yields no action and no
  // error. The names "a" and "b" are not used because the destination is not a directory.
  KTSFTPClient client(
      host(2),
      std::make_shared<const SftpSources>(SftpSources{{first.string(), {"file", "a"}},
                                                      {"/ignored", {"socket", "x"}},
                                                      {second.string(), {"file", "b"}}}),
      dest);
  // run() still succeeds; the extra sources only add the one message.
  EXPECT_TRUE(client.run());
  EXPECT_EQ(client.errors, (std::vector<std::string>{"Multiple source files but destination '" +
                                                     dest + "' is not a directory."}));
  EXPECT_EQ(client.actions, (std::vector<SftpAction>{{"put", first.string(), dest},
                                                     {"put", second.string(), dest}}));
  // Both puts go to the same path, so the last one's content stays.
  EXPECT_EQ(kt::testing::read_text(on_host(2, dest)), "second");
  // The JSON keys come out in the order action, source, destination.
  EXPECT_EQ(client.actions[0].to_json().dump(), R"({"action":"put","source":")" + first.string() +
                                                    R"(","destination":")" + dest + R"("})");
}

TEST_F(Sftp, DirectoryTreeWithModesAndAStrayLink) {
  const fs::path tree = local_ / "tree";
  fs::create_directories(tree / "sub/deeper");
  write_file(tree / "top.txt", "top");
  write_file(tree / "sub/deeper/leaf", "leaf");
  fs::permissions(tree / "sub", static_cast<fs::perms>(0710));
  // The dangling link is reported as an unknown file type and the walk goes on. The link to
  // top.txt arrives as a plain file with top.txt's content.
  fs::create_symlink(tree / "missing", tree / "dangling");
  fs::create_symlink(tree / "top.txt", tree / "alias");
  fs::create_directories(on_host(3, remote_ / "into"));

  const std::string base = (remote_ / "into/copy").string();
  // A "dir" source named "copy" into an existing directory makes into/copy and fills it.
  KTSFTPClient client(
      host(3), std::make_shared<const SftpSources>(SftpSources{{tree.string(), {"dir", "copy"}}}),
      (remote_ / "into").string(), {.preserve = true});
  EXPECT_TRUE(client.run());
  EXPECT_EQ(client.errors, (std::vector<std::string>{"Unknown file type for source " +
                                                     (tree / "dangling").string()}));

  // The walk follows the listing order; what matters is the set, and that a directory is
  // made before anything inside it.
  ASSERT_FALSE(client.actions.empty());
  EXPECT_EQ(client.actions.front(), (SftpAction{"mkdir", "", base}));
  const std::set<std::pair<std::string, std::string>> expected{{"mkdir", base},
                                                               {"put", base + "/top.txt"},
                                                               {"put", base + "/alias"},
                                                               {"mkdir", base + "/sub"},
                                                               {"mkdir", base + "/sub/deeper"},
                                                               {"put", base + "/sub/deeper/leaf"}};
  std::set<std::pair<std::string, std::string>> done;
  std::set<std::string> made;
  for (const auto& a : client.actions) {
    done.insert({a.action, a.destination});
    // Every destination except base must have its parent made by an earlier mkdir.
    EXPECT_TRUE(made.count(kt::sftp_parent_path(a.destination)) || a.destination == base)
        << a.destination;
    if (a.action == "mkdir") {
      EXPECT_EQ(a.source, "");
      made.insert(a.destination);
    } else {
      // A put's source is the tree path at the same relative place, e.g. base/sub/deeper/leaf from
      // tree/sub/deeper/leaf.
      EXPECT_EQ(a.source, (tree / fs::path(a.destination).lexically_relative(base)).string());
    }
  }
  EXPECT_EQ(done, expected);
  EXPECT_EQ(kt::testing::read_text(on_host(3, base + "/sub/deeper/leaf")), "leaf");
  EXPECT_EQ(kt::testing::read_text(on_host(3, base + "/alias")), "top");
  // With preserve, the 0710 of sub is carried over.
  EXPECT_EQ(stat_of(on_host(3, base + "/sub")).st_mode & 07777, 0710u);
}

TEST_F(Sftp, RefusedOwnershipIsRecordedAndTheItemsStillCount) {
  // kttest may write into its directory but cannot hand files to root.
  const fs::path tool = make_source("tool", "x", 0700);
  fs::create_directories(local_ / "d");
  const fs::path dir = on_host(1, remote_ / "mine");
  fs::create_directories(dir);
  // The destination folder belongs to uid 4242, the owner the uploaded file is later checked to
  // have.
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);

  const std::string mine = (remote_ / "mine").string();
  KTSFTPClient client(
      host(1),
      std::make_shared<const SftpSources>(
          SftpSources{{tool.string(), {"file", "tool"}}, {(local_ / "d").string(), {"dir", "d"}}}),
      mine,
      {.preserve = true,
       .password = kt::Secret(hosts_->password()),
       .allow_agent = false,
       .username = "kttest"});
  // run() succeeds: refused ownership is recorded as an error while both items still count as
  // actions.
  EXPECT_TRUE(client.run());
  EXPECT_EQ(client.errors,
            (std::vector<std::string>{
                "Error preserving permissions/ownership on '" + mine + "/tool' (Permission denied)",
                "Error preserving permissions/ownership on directory '" + mine +
                    "/d' (Permission denied)"}));
  EXPECT_EQ(client.actions, (std::vector<SftpAction>{{"put", tool.string(), mine + "/tool"},
                                                     {"mkdir", "", mine + "/d"}}));
  // The mode went over before the ownership change was refused.
  EXPECT_EQ(stat_of(on_host(1, mine + "/tool")).st_mode & 07777, 0700u);
  // The file keeps uid 4242 because handing it to the source's owner was refused.
  EXPECT_EQ(stat_of(on_host(1, mine + "/tool")).st_uid, 4242u);
}

TEST_F(Sftp, LoginOutcomes) {
  const fs::path tool = make_source("tool", "x");
  // Without the user's key file only the password is left to offer.
  const fs::path key = hosts_->state() / "home/.ssh/id_ed25519";
  // The user's key is moved aside, and Restore moves it back when the test ends, even after a
  // failed assertion.
  fs::rename(key, key.string() + ".off");
  struct Restore {
    fs::path key;
    ~Restore() { fs::rename(key.string() + ".off", key); }
  } restore{key};

  struct Case {
    std::string name;
    std::optional<kt::Secret> password;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases{
      {"right password", kt::Secret(hosts_->password()), {}},
      {"wrong password",
       kt::Secret("not-" + hosts_->password()),
       {"Authentication failed. Check SSH keys or use --password argument"}},
      {"no password",
       std::nullopt,
       {"Authentication failed. Check SSH keys or use --password argument"}},
  };
  // Host 2's destination folder is opened to everyone so kttest can write there.
  fs::permissions(on_host(2, remote_), fs::perms::all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = (remote_ / c.name).string();
    KTSFTPClient client(
        host(2), std::make_shared<const SftpSources>(SftpSources{{tool.string(), {"file", {}}}}),
        dest, {.password = c.password, .allow_agent = false, .username = "kttest"});
    // Success means no error and exactly one put. Either password failure gives the same single
    // message.
    EXPECT_EQ(client.run(), c.errors.empty());
    EXPECT_EQ(client.errors, c.errors);
    EXPECT_EQ(client.actions.size(), c.errors.empty() ? 1u : 0u);
  }
}

TEST_F(Sftp, BadHostsCostOneWaitAndNeverStopTheGoodOnes) {
  const fs::path tool = make_source("tool", "payload");
  // Host 3's key is listed nowhere for this test.
  const fs::path known = hosts_->known_hosts();
  // Host 3's plain line is removed for this test only, so its key is unknown.
  FileSwap unknown(known, without_line_of(kt::testing::read_text(known), host(3)));
  std::vector<kt::UniqueFd> silent;
  // The silent listeners stay open until the test ends.
  for (const auto& address : kSilent) silent.push_back(silent_listener(address));

  const std::string dest = (remote_ / "tool").string();
  std::vector<std::string> hosts{host(4), kClosedPort, host(1), host(3), host(5), host(2)};
  // The hosts end up in this order: 4, the closed port, 1, the five silent ones, 3, 5 and 2. The
  // good hosts are scattered among the bad.
  hosts.insert(hosts.begin() + 3, kSilent.begin(), kSilent.end());
  KTSFTParallel push(hosts);
  // Bounds how long the silent hosts can keep the push waiting for a banner.
  push.handshake_timeout = 2;
  const auto start = std::chrono::steady_clock::now();
  push.run_sftp({{tool.string(), {"file", {}}}}, dest, {.preserve = true, .timeout = 1});
  const double took = seconds_since(start);

  // Each bad host gets one error naming its own cause and makes no action.
  std::vector<std::pair<std::string, std::string>> failed{
      {host(4), "Error connecting to sftp service (timed out)"},
      {host(5), "Error connecting to sftp service (timed out)"},
      {kClosedPort, "Error connecting to sftp service (Connection refused)"},
      {host(3),
       "Error connecting to sftp service (Server '" + host(3) + "' not found in known_hosts)"},
  };
  for (const auto& address : kSilent)
    failed.emplace_back(address, "Error connecting to sftp service (timed out waiting for the server)");
  for (const auto& [name, message] : failed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(push.output.at(name).errors, std::vector<std::string>{message});
    EXPECT_TRUE(push.output.at(name).actions.empty());
  }
  for (int i : {1, 2}) {
    EXPECT_TRUE(push.output.at(host(i)).errors.empty());
    EXPECT_EQ(push.output.at(host(i)).actions,
              (std::vector<SftpAction>{{"put", tool.string(), dest}}));
  }
  // Host 3 was refused before anything reached it.
  EXPECT_FALSE(fs::exists(on_host(3, dest)));
  // One after another the waits would add up to 1 + 1 + 5 x 2 = 12 seconds; side by side they
  // take one handshake limit (2 s), with room for a loaded machine (x 3 + 2 s).
  EXPECT_LT(took, 8.0);
}

TEST_F(Sftp, RemotedKeyAcceptsAnUnlistedHostAndIsTheOnlyCredential) {
  const fs::path tool = make_source("tool", "payload");
  const fs::path known = hosts_->known_hosts();
  FileSwap unknown(known, without_line_of(kt::testing::read_text(known), host(3)));

  // A remoted key built by hand from the fixture's key and its certificate.
  auto key = std::make_shared<kt::RemotedKey>();
  key->port = 22;
  key->username = "root";
  key->pk = kt::load_private_key((hosts_->state() / "remoted_key").string());
  kt::attach_certificate(key->pk, (hosts_->state() / "remoted_key-cert.pub").string());

  const std::string dest = (remote_ / "tool").string();
  KTSFTPClient client(
      host(3), std::make_shared<const SftpSources>(SftpSources{{tool.string(), {"file", {}}}}),
      dest, {.username = "ignored", .kt_remoted_key = key});
  EXPECT_EQ(client.username, "root");
  EXPECT_EQ(client.port, 22);
  EXPECT_TRUE(client.run());
  EXPECT_TRUE(client.errors.empty());
  EXPECT_EQ(kt::testing::read_text(on_host(3, dest)), "payload");
  // The unlisted key was remembered in memory only.
  EXPECT_EQ(kt::testing::read_text(known).find(host(3) + " "), std::string::npos);
}

TEST_F(Sftp, FailedUploadEndsOnlyThatHostsPush) {
  const fs::path small = make_source("small", "small");
  // One MiB, far more than host 2's 64 KiB tmpfs can hold.
  const fs::path big = make_source("big", std::string(1 << 20, 'b'));
  // Host 2's destination is too small for the big file.
  const fs::path tight = remote_ / "tight";
  fs::create_directories(on_host(1, tight));
  fs::create_directories(on_host(3, tight));
  fs::create_directories(on_host(2, tight));
  // Mounted after the folders are made, so host 2's tight is an empty 64 KiB tmpfs over the folder
  // just created.
  mount_tmpfs(2, tight, "size=64k");

  const SftpSources sources{{small.string(), {"file", "small"}}, {big.string(), {"file", "big"}}};
  KTSFTParallel push({host(1), host(2), host(3)});
  // In parallel, host 2's failure shows only as its task's error: its errors stay empty and its
  // small file still lands.
  push.run_sftp(sources, tight.string(), {.timeout = 1});
  for (int i : {1, 3}) {
    EXPECT_TRUE(push.output.at(host(i)).errors.empty());
    EXPECT_EQ(push.output.at(host(i)).actions.size(), 2u);
    EXPECT_EQ(push.tasks[i - 1]->error(), nullptr);
  }
  const KTSFTPClient& full = push.output.at(host(2));
  EXPECT_TRUE(full.errors.empty());
  EXPECT_EQ(full.actions,
            (std::vector<SftpAction>{{"put", small.string(), tight.string() + "/small"}}));
  // Task index 1 is host 2, from the order of the host list.
  EXPECT_NE(push.tasks[1]->error(), nullptr);

  // One after another, the failure reaches the caller.
  KTSFTParallel serial({host(1), host(2), host(3)});
  // With serial set, the transfer failure is thrown to the caller instead, with no tasks recorded
  // and one output entry.
  EXPECT_THROW(serial.run_sftp(sources, tight.string(), {.serial = true}), kt::SftpTransferError);
  EXPECT_TRUE(serial.tasks.empty());
  EXPECT_EQ(serial.output.size(), 1u);
}

// Pushes a pipe the test feeds to host i, so that `cut` can strike while the file is half
// written; returns the seconds the push took.
double Sftp::push_and_cut_off(int i, const std::function<void()>& cut, double stall_timeout) {
  const fs::path feed = local_ / "feed";
  // A FIFO source lets the test decide when data exists and when input ends.
  if (::mkfifo(feed.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  // Opening a FIFO read-write does not block waiting for a reader, and O_NONBLOCK keeps later
  // writes from blocking too.
  kt::UniqueFd writer(::open(feed.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  const std::string chunk(32 * 1024, 'f');
  const fs::path landed = on_host(i, remote_ / "tool");

  // The feeder writes one chunk, waits up to 20 s until 32 KiB have landed on the host, then runs
  // cut.
  auto feeder = kt::tasks::spawn([&] {
    ASSERT_EQ(::write(writer.get(), chunk.data(), chunk.size()),
              static_cast<ssize_t>(chunk.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto written = [&] { return landed_size(landed) >= chunk.size(); };
    while (!written() && std::chrono::steady_clock::now() < deadline)
      kt::tasks::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(written());
    cut();
    // More data makes the worker write to the lost connection; then end of input.
    ::write(writer.get(), chunk.data(), chunk.size());
    // Closing the only writer gives the reader end of file.
    writer.reset();
  });
  KTSFTParallel push({host(i)});
  push.stall_timeout = stall_timeout;
  const auto start = std::chrono::steady_clock::now();
  // Not serial, so the failure lands in the task's error rather than being thrown here.
  push.run_sftp({{feed.string(), {"file", {}}}}, (remote_ / "tool").string());
  const double took = seconds_since(start);
  kt::tasks::join_all({feeder});

  const KTSFTPClient& client = push.output.at(host(i));
  // A broken transfer adds no message and no action; it leaves only the task's SftpTransferError.
  EXPECT_TRUE(client.errors.empty()) << client.errors.front();
  EXPECT_TRUE(client.actions.empty());
  EXPECT_NE(push.tasks[0]->error(), nullptr);
  if (push.tasks[0]->error()) {
    EXPECT_THROW(std::rethrow_exception(push.tasks[0]->error()), kt::SftpTransferError);
  }
  return took;
}

// Ctrl-C during a push reaches the caller as CtrlCInterrupt, once the transfer has stopped.
TEST_F(Sftp, InterruptDuringAPushReachesTheCaller) {
  struct sigaction previous {};
  struct sigaction handler {};
  // A lambda without captures converts to the plain function pointer sa_handler needs.
  handler.sa_handler = [](int) { kt::tasks::post_interrupt(); };
  sigemptyset(&handler.sa_mask);
  ::sigaction(SIGINT, &handler, &previous);

  const fs::path feed = local_ / "interrupted-feed";
  // Removes any FIFO left from an earlier run before mkfifo.
  fs::remove(feed);
  ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
  kt::UniqueFd writer(::open(feed.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  const std::string chunk(32 * 1024, 'i');
  const fs::path landed = on_host(2, remote_ / "interrupted");
  // Waits until 32 KiB have reached host 2, then sends SIGINT to this process, which the handler
  // turns into a posted interrupt.
  std::thread striker([&] {
    ASSERT_EQ(::write(writer.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && landed_size(landed) < chunk.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(::getpid(), SIGINT);
    // A short pause before end of input, so the interrupt arrives while the transfer is still
    // reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writer.reset();  // end of input, should the transfer still be reading
  });
  KTSFTParallel push({host(2)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(push.run_sftp({{feed.string(), {"file", {}}}}, (remote_ / "interrupted").string()),
               kt::CtrlCInterrupt);
  striker.join();
  ::sigaction(SIGINT, &previous, nullptr);
  EXPECT_LT(seconds_since(start), 15);
}

TEST_F(Sftp, HostThatFallsSilentMidTransferFailsAtTheStallLimit) {
  // Host 3's packets are dropped once its file is half written, so only the 2 s stall limit can
  // end the push.
  const double took = push_and_cut_off(
      3, [] { hosts_->drop({3}); }, 2);
  EXPECT_LT(took, 15);
}

// Ends host 1 for the rest of this process: keep it last.
TEST_F(Sftp, HostThatDiesMidTransferFailsAlone) {
  // Host 1's server is killed once its file is half written. Other hosts are not touched.
  push_and_cut_off(
      1, [] { hosts_->kill_host(1); }, 60);
}

TEST(SftpPaths, JoinAndParent) {
  EXPECT_EQ(kt::sftp_join_path("/opt", "tool"), "/opt/tool");
  // A trailing slash on the folder is not doubled when joining.
  EXPECT_EQ(kt::sftp_join_path("/opt/", "tool"), "/opt/tool");
  EXPECT_EQ(kt::sftp_join_path("/", "tool"), "/tool");
  EXPECT_EQ(kt::sftp_parent_path("/opt/kt/tool"), "/opt/kt");
  EXPECT_EQ(kt::sftp_parent_path("/tool"), "/");
  // A bare name's parent is ".".
  EXPECT_EQ(kt::sftp_parent_path("tool"), ".");
}
