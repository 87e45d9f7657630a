/*
 * Tests the texts used to bootstrap nodes: repository file, client configuration, bashrc snippet
 * and the base, initrd and bootstrap scripts. Each generated text is compared with a golden file
 * under the source tree. A script carries one clock line, made when it is generated, so
 * without_clock first checks that line against the time window of the call and swaps it for
 * @DATE@. Further tests hand the texts to their real readers: bash -n, shellcheck, bash itself,
 * dnf's own Python configuration reader and read_yaml.
 */
#include "kt/host/bootstrap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kt/host/utilities.hpp"
#include "fixtures/temp_dir.hpp"

namespace fs = std::filesystem;
using kt::Json;
using namespace std::chrono;

namespace {

using kt::testing::TempDir;

// The port is a number here. The URL test passes "80" as a string and still expects those digits
// in the base URL.
const Json kRepoData = {{"port", 13200}, {"repo", "kestrune-2"}, {"name", "Kestrune 2"}};
constexpr const char* kRepoUrl = "http://10.1.0.1:13201/api/repo";

std::string read_text(const fs::path& path) {
  // The file is read in binary so that line ends compare byte for byte. A missing file gives an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string golden(const std::string& name) {
  fs::path path = fs::path(KT_SOURCE_DIR) / "tests/unit/host/golden/bootstrap" / name;
  // A missing golden file is reported, but reading still goes on, so the comparison that follows
  // fails and shows the generated text.
  EXPECT_TRUE(fs::exists(path)) << path;
  return read_text(path);
}

// Status and merged output of a shell command.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  // Appending 2>&1 merges the command's standard error into the text read back.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // If popen fails, -1 stands in for the status, together with a note as output.
  if (pipe == nullptr) return {-1, "popen failed"};
  char buf[4096];
  // Reads until fread returns 0, which ends the loop at end of stream and on error alike.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  // pclose returns the raw wait status, so any failing command gives a nonzero value.
  return {::pclose(pipe), output};
}

void write_text(const fs::path& path, const std::string& text) {
  // Parent directories are made first, so that nested paths such as repos/kestrune.repo can be
  // written.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A generated script with its one clock line (made between `before` and `after`) checked
// and replaced by @DATE@, so that it can be compared with its golden text.
std::string without_clock(std::string text, system_clock::time_point before,
                          system_clock::time_point after) {
  // The search includes the newline before the date command, so only a line that starts with it
  // counts. The ++ then moves start past that newline.
  std::size_t start = text.find("\ndate -u --set=");
  EXPECT_NE(start, std::string::npos) << text;
  if (start == std::string::npos) return text;
  ++start;
  // A second clock line would stay in the text and must fail the test on its own.
  EXPECT_EQ(text.find("\ndate -u --set=", start), std::string::npos) << text;
  std::size_t end = text.find('\n', start);
  std::string date_line = text.substr(start, end - start);
  // generate_date works to the minute, so the line must equal the time before or the time after
  // generation. Accepting both covers a minute boundary falling between the two.
  EXPECT_TRUE(date_line == kt::generate_date(before) || date_line == kt::generate_date(after))
      << date_line;
  return text.replace(start, end - start, "@DATE@");
}

// Pairs each golden file name with the generator of its script, so that one list serves both the
// golden test and the lint test.
struct Script {
  const char* name;
  std::function<std::string()> generate;
};

const std::vector<Script>& scripts() {
  // The list is built once, but each generator runs afresh on every call, so every run gets a new
  // clock line.
  static const std::vector<Script> all = {
      {"base_upgrade.sh",
       [] { return kt::generate_base("ignored", kRepoUrl, kt::generate_client("h"), "upgrade"); }},
      {"initrd.sh",
       [] { return kt::generate_initrd("10.1.0.1", kRepoUrl, kt::generate_client("h")); }},
      {"bootstrap_munge.sh",
       [] { return kt::generate_bootstrap("10.1.0.1", kRepoUrl, kt::generate_client("h")); }},
      {"bootstrap_no_munge.sh",
       [] { return kt::generate_bootstrap("10.1.0.1", kRepoUrl, kt::generate_client("h"), true); }},
  };
  return all;
}

}  // namespace

// These texts carry no clock, so they compare with their golden files directly.
TEST(Bootstrap, TextsMatchTheirGoldenForm) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"repo_el9.repo", kt::generate_repo("10.1.0.1", kRepoData, "el9")},
      {"repo_plain.repo", kt::generate_repo("10.1.0.1", kRepoData)},
      {"client.conf", kt::generate_client("h")},
      {"bashrc.sh", kt::generate_bashrc()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, golden(c.name)) << c.name;
}

// before and after bracket the generation, giving without_clock the window its clock line must
// fall in.
TEST(Bootstrap, ScriptsMatchTheirGoldenFormWithTheClockOfTheirMaking) {
  for (const auto& script : scripts()) {
    auto before = system_clock::now();
    std::string text = script.generate();
    auto after = system_clock::now();
    EXPECT_EQ(without_clock(text, before, after), golden(script.name)) << script.name;
  }
}

TEST(Bootstrap, RepositoryUrlFollowsDistroAndArch) {
  std::string text =
      kt::generate_repo("srv", {{"port", "80"}, {"repo", "r"}, {"name", "n"}}, "el8", "aarch64");
  EXPECT_NE(text.find("\nbaseurl=http://srv:80/api/repo/aarch64/el8\n"), std::string::npos) << text;
}

// Seconds are dropped, not rounded: 09:05:59 gives "09:05".
TEST(Bootstrap, DateCarriesTheMinuteInUtc) {
  // 2024-03-05 09:05:59 UTC
  system_clock::time_point when =
      sys_days{year{2024} / 3 / 5} + hours{9} + minutes{5} + seconds{59};
  EXPECT_EQ(kt::generate_date(when), "date -u --set=\"2024-03-05 09:05\"");
  EXPECT_EQ(kt::generate_date(sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59}),
            "date -u --set=\"1999-12-31 23:59\"");
}

// The action word becomes both the verb of the message and the dnf subcommand, as "reinstall"
// gives "Reinstalling" and "dnf reinstall".
TEST(Bootstrap, ActionWordOfTheBaseScript) {
  struct Case {
    const char* action;
    const char* announce;
  };
  const Case cases[] = {{"install",
                         "echo \"Installing kestrune client package...\"\n"
                         "dnf install -y kestrune-client kestrune\n"},
                        {"upgrade",
                         "echo \"Upgrading kestrune client package...\"\n"
                         "dnf upgrade -y kestrune-client kestrune\n"},
                        {"reinstall",
                         "echo \"Reinstalling kestrune client package...\"\n"
                         "dnf reinstall -y kestrune-client kestrune\n"}};
  for (const auto& c : cases) {
    std::string text = kt::generate_base("h", kRepoUrl, kt::generate_client("h"), c.action);
    EXPECT_NE(text.find(c.announce), std::string::npos) << c.action;
  }
}

TEST(Bootstrap, ScriptsPassBashAndShellcheck) {
  TempDir dir;
  // Adds the bashrc snippet and the base script with its default action to the four clock-bearing
  // scripts.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"bashrc.sh", kt::generate_bashrc()},
      {"base_install.sh", kt::generate_base("h", kRepoUrl, kt::generate_client("h"))},
  };
  for (const auto& script : scripts()) texts.emplace_back(script.name, script.generate());
  for (const auto& [name, text] : texts) {
    fs::path file = dir.path() / name;
    write_text(file, text);
    auto [syntax, syntax_out] = run("bash -n " + file.string());
    // bash -n only parses the text, so nothing in the script runs.
    EXPECT_EQ(syntax, 0) << name << "\n" << syntax_out;
    // No shebang in these texts: they are fed to bash.
    auto [lint, lint_out] = run("shellcheck --shell=bash --severity=warning " + file.string());
    EXPECT_EQ(lint, 0) << name << "\n" << lint_out;
  }
}

// HOME points at a temporary directory, so the snippet appends to a throwaway .bashrc. The
// existing line must stay, followed by the appended report lines.
TEST(Bootstrap, BashrcSnippetAppendsTheHealthReport) {
  TempDir home;
  write_text(home.path() / ".bashrc", "# existing\n");
  write_text(home.path() / "snippet.sh", kt::generate_bashrc());
  auto [status, output] =
      run("HOME=" + home.path().string() + " bash " + (home.path() / "snippet.sh").string());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "Source ~/.bashrc or open new terminal for changes to take effect\n");
  EXPECT_EQ(read_text(home.path() / ".bashrc"),
            "# existing\n"
            "echo \"Kestrune Health Report\"\n"
            "echo \"--------------------------\"\n"
            "# Remove --summary for full report instead\n"
            "kt-health --summary\n"
            "echo \"--------------------------\"\n");
}

TEST(Bootstrap, DnfReadsTheRepositoryFile) {
  TempDir dir;
  write_text(
      dir.path() / "repos/kestrune.repo",
      kt::generate_repo("127.0.0.1", {{"port", 9}, {"repo", "kestrune-2"}, {"name", "Kestrune 2"}},
                        "el9"));
  // The repository file uses dnf variables, so a releasever file is given for substitution.
  write_text(dir.path() / "vars/releasever", "9\n");
  // dnf's own configuration reader; it contacts nothing.
  const std::string reader =
      "import dnf, json, sys\n"
      "base = dnf.Base()\n"
      "base.conf.reposdir = [sys.argv[1] + '/repos']\n"
      "base.conf.varsdir = [sys.argv[1] + '/vars']\n"
      "base.conf.cachedir = sys.argv[1] + '/cache'\n"
      "base.conf.substitutions.update_from_etc('/', varsdir=base.conf.varsdir)\n"
      "base.read_all_repos()\n"
      "print(json.dumps([[r.id, r.name, list(r.baseurl), r.enabled, r.gpgcheck,\n"
      "                   r.skip_if_unavailable] for r in base.repos.all()]))\n";
  write_text(dir.path() / "reader.py", reader);
  auto [status, output] =
      run("/usr/bin/python3 " + (dir.path() / "reader.py").string() + " " + dir.path().string());
  ASSERT_EQ(status, 0) << output;
  // The fields checked are id, name, base URL, enabled, gpgcheck and skip_if_unavailable. The
  // expected values mean the repository is enabled, skips GPG checks and is skipped when
  // unreachable.
  EXPECT_EQ(Json::parse(output),
            Json::parse(R"([["kestrune-2", "Kestrune 2", ["http://127.0.0.1:9/api/repo/x86_64/el9"],
                             true, false, true]])"))
      << output;
}

// read_yaml gives nullopt on failure. Otherwise the configuration reads back as exactly four keys
// in this order, with 30 and 5 filled in for the two values not passed.
TEST(Bootstrap, ClientConfigurationReadsBackAsFourKeys) {
  TempDir dir;
  write_text(dir.path() / "kt-client.conf", kt::generate_client("head-node", 13500));
  std::optional<Json> config = kt::read_yaml(dir.path() / "kt-client.conf");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->dump(),
            R"({"server":"head-node","port":13500,"timeout":30,"plugin_backups":5})");
}
