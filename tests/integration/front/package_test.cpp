// The RPM packages of the build (build/rpm), installed with rpm into a scratch root with a
// database of its own: what they hold, `rpm -V`, the installed program, its library
// dependencies, and its debug information found the way debuggers look for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/rpm_db.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kt::testing::run_checked;
using kt::testing::run_words;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream list(fs::path(KT_BINARY_DIR) / "rpm/packages");
    std::string line;
    while (std::getline(list, line)) packages_.push_back(line);
    ASSERT_EQ(packages_.size(), 2u) << "build/rpm/packages: the program's package, then debuginfo";
    root_ = std::make_unique<kt::testing::TempDir>("kt-package");
    run_checked({"rpm", "--root", root(), "--initdb"});
    // The libraries it needs are this machine's, outside rpm's database.
    run_checked({"rpm", "--root", root(), "-i", "--nodeps", packages_[0], packages_[1]});
  }
  static void TearDownTestSuite() { root_.reset(); }

  static std::string root() { return root_->path().string(); }
  static std::string rpm(std::vector<std::string> args) {
    args.insert(args.begin(), {"rpm", "--root", root()});
    return run_checked(args);
  }
  static std::string program() { return root() + "/usr/sbin/kt-upgrade"; }
  // The node builds: usr/libexec/kestrune/tools/{distro}/{arch}/kt-upgrade.
  static std::vector<std::string> node_builds() {
    std::vector<std::string> found;
    for (const auto& line : lines_of(rpm({"-ql", "kt-upgrade"})))
      if (line.starts_with("/usr/libexec/kestrune/tools/") && line.ends_with("/kt-upgrade"))
        found.push_back(root() + line);
    return found;
  }

  // The build's own node build for `arch`.
  static std::string node_build(const std::string& arch) {
    return std::string(KT_BINARY_DIR) + "/node-" + arch + "/bin/kt-upgrade";
  }
  // The command, run under qemu where the program is for another processor.
  static std::vector<std::string> emulated(const std::string& arch,
                                           std::vector<std::string> command) {
    if (arch != "x86_64") command.insert(command.begin(), "qemu-" + arch + "-static");
    return command;
  }

  static std::string build_id(const std::string& file) {
    std::smatch match;
    const std::string notes = run_checked({"readelf", "-n", file});
    if (!std::regex_search(notes, match, std::regex("Build ID: ([0-9a-f]+)"))) return "";
    return match[1];
  }

  static inline std::vector<std::string> packages_;
  static inline std::unique_ptr<kt::testing::TempDir> root_;
};

TEST_F(Package, HoldsTheProgramNodeBuildsManualPageAndCompletion) {
  EXPECT_EQ(rpm({"-qf", "/usr/sbin/kt-upgrade", "--qf", "%{NAME}\\n"}), "kt-upgrade\n");
  const std::regex expected(
      "/usr/sbin/kt-upgrade|/usr/libexec/kestrune/tools(/[a-z0-9]+(/[a-z0-9_]+(/kt-upgrade)?)?)?|"
      "/usr/share/man/man8/kt-upgrade\\.8(\\.gz)?|/usr/share/bash-completion/completions/"
      "kt-upgrade");
  const auto files = lines_of(rpm({"-ql", "kt-upgrade"}));
  for (const auto& file : files) EXPECT_TRUE(std::regex_match(file, expected)) << file;
  for (const char* file :
       {"/usr/sbin/kt-upgrade", "/usr/share/bash-completion/completions/kt-upgrade"})
    EXPECT_EQ(std::count(files.begin(), files.end(), file), 1) << file;
  // The manual page, compressed or not (as the build machine's rpm does it), where man looks.
  const std::string page =
      run_checked({"man", "-M", root() + "/usr/share/man", "-w", "kt-upgrade"});
  EXPECT_THAT(page, ::testing::MatchesRegex(".*/usr/share/man/man8/kt-upgrade\\.8(\\.gz)?\n"));
  EXPECT_EQ(std::count(files.begin(), files.end(),
                       page.substr(root().size(), page.size() - root().size() - 1)),
            1)
      << page;
  // One node build for each distribution and processor, each the very file its build made;
  // the program is the one the build made and tested.
  std::set<std::string> tools;
  for (const auto& file : node_builds()) {
    tools.insert(file.substr(root().size()));
    const std::string arch = fs::path(file).parent_path().filename();
    EXPECT_EQ(run_checked({"sha256sum", file}).substr(0, 64),
              run_checked({"sha256sum", node_build(arch)}).substr(0, 64))
        << file;
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755)) << file;
  }
  EXPECT_EQ(tools, (std::set<std::string>{"/usr/libexec/kestrune/tools/el8/aarch64/kt-upgrade",
                                          "/usr/libexec/kestrune/tools/el8/x86_64/kt-upgrade",
                                          "/usr/libexec/kestrune/tools/el9/aarch64/kt-upgrade",
                                          "/usr/libexec/kestrune/tools/el9/x86_64/kt-upgrade"}));
  EXPECT_EQ(run_checked({"sha256sum", program()}).substr(0, 64),
            run_checked({"sha256sum", KT_UPGRADE_BIN}).substr(0, 64));
  // The debug information is in its own package, nothing else: each program's file, and a
  // build-id link for each of the three different programs.
  const auto debug = lines_of(rpm({"-ql", "kt-upgrade-debuginfo"}));
  std::set<std::string> debug_files(debug.begin(), debug.end());
  std::set<std::string> expected_debug{"/usr/lib/debug/usr/sbin/kt-upgrade.debug"};
  for (const auto& tool : tools) expected_debug.insert("/usr/lib/debug" + tool + ".debug");
  std::set<std::string> links;
  for (const auto& file : debug) {
    if (file.starts_with("/usr/lib/debug/.build-id/")) links.insert(file);
  }
  EXPECT_EQ(links.size(), 3u) << rpm({"-ql", "kt-upgrade-debuginfo"});
  EXPECT_TRUE(links.count("/usr/lib/debug/.build-id/" + build_id(program()).substr(0, 2) + "/" +
                          build_id(program()).substr(2) + ".debug"));
  for (const auto& link : links) debug_files.erase(link);
  for (const auto& folder : {"/usr/lib/debug/usr/libexec/kestrune/tools"}) debug_files.erase(folder);
  std::erase_if(debug_files, [](const std::string& file) { return !file.ends_with(".debug"); });
  EXPECT_EQ(debug_files, expected_debug);
}

// What every node receives starts there whatever libraries it has: static, for its processor,
// small, and it serves the node paths alone.
TEST_F(Package, NodeBuildsAreStaticSmallAndForTheirProcessor) {
  const std::map<std::string, std::string> machine{{"x86_64", "Advanced Micro Devices X86-64"},
                                                   {"aarch64", "AArch64"}};
  for (const auto& file : node_builds()) {
    SCOPED_TRACE(file);
    const std::string arch = fs::path(file).parent_path().filename();
    EXPECT_THAT(run_checked({"readelf", "-d", file}), HasSubstr("no dynamic section"));
    EXPECT_THAT(run_checked({"readelf", "-l", "-W", file}), Not(HasSubstr("INTERP")));
    EXPECT_THAT(run_checked({"readelf", "-h", file}), HasSubstr("Machine:                           " + machine.at(arch)));
    EXPECT_LE(fs::file_size(file), 2'500'000u);
    const auto server_run = run_words(emulated(arch, {file, "--list-versions"}));
    EXPECT_EQ(server_run.status, 2);
    EXPECT_EQ(server_run.output,
              "kt-upgrade: this build runs on compute nodes and in images; --list-versions is "
              "served only by the server program, /usr/sbin/kt-upgrade on the server node\n");
  }
}

TEST_F(Package, VerifiesAndNoticesAChangedFile) {
  const auto verified =
      run_words({"rpm", "--root", root(), "-V", "--nodeps", "kt-upgrade", "kt-upgrade-debuginfo"});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
  // rpm -V really looks: a changed file is reported.
  kt::testing::TempDir scratch("kt-package-changed");
  run_checked({"rpm", "--root", scratch.path().string(), "--initdb"});
  run_checked({"rpm", "--root", scratch.path().string(), "-i", "--nodeps", packages_[0]});
  std::ofstream(scratch.path() / "usr/share/bash-completion/completions/kt-upgrade", std::ios::app)
      << "# changed\n";
  const auto changed =
      run_words({"rpm", "--root", scratch.path().string(), "-V", "--nodeps", "kt-upgrade"});
  EXPECT_NE(changed.status, 0);
  EXPECT_THAT(changed.output, HasSubstr("/usr/share/bash-completion/completions/kt-upgrade"));
}

TEST_F(Package, InstalledProgramRunsAndNamesThePackagesVersion) {
  const std::string version = run_checked({"rpm", "-qp", "--qf", "%{VERSION}", packages_[0]});
  ASSERT_THAT(version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  std::vector<std::string> programs = node_builds();
  programs.push_back(program());
  for (const auto& file : programs) {
    SCOPED_TRACE(file);
    const std::string arch =
        file == program() ? "x86_64" : fs::path(file).parent_path().filename().string();
    const auto shown = run_words(emulated(arch, {file, "--version"}));
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.output, "kt-upgrade " + version + "\n");
    const auto help = run_words(emulated(arch, {file, "--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, HasSubstr("usage: kt-upgrade [-h] [--version]"));
  }
  EXPECT_EQ(rpm({"-q", "--qf", "%{VERSION}", "kt-upgrade"}), version);
}

// The libraries the program loads are declared by soname, each one the dynamic linker of
// this machine resolves.
TEST_F(Package, DeclaresTheLibrariesItLoadsBySoname) {
  std::set<std::string> needed;
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  const std::string dynamic = run_checked({"readelf", "-d", "-W", program()});
  for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), entry), end; it != end; ++it)
    needed.insert((*it)[1]);
  ASSERT_TRUE(needed.count("libssh.so.4")) << dynamic;
  std::set<std::string> declared;
  const std::regex soname(R"(([^()\s]+\.so[.0-9]*)\(\)\(64bit\))");
  for (const auto& line : lines_of(run_checked({"rpm", "-qp", "--requires", packages_[0]}))) {
    std::smatch match;
    if (std::regex_match(line, match, soname)) declared.insert(match[1]);
  }
  // ld-linux is the program's interpreter, not a NEEDED entry; rpm declares it anyway.
  for (auto it = declared.begin(); it != declared.end();)
    it = it->starts_with("ld-linux") ? declared.erase(it) : std::next(it);
  EXPECT_EQ(declared, needed);
  const std::string cache = run_checked({"/sbin/ldconfig", "-p"});
  for (const auto& library : needed) EXPECT_THAT(cache, HasSubstr(library + " (")) << library;
}

// Stripped, with a debug link; gdb finds the debug package's file for every copy of the
// program through the build id (and the build's own file through the debug link), and it
// carries the source lines.
TEST_F(Package, ProgramIsStrippedAndItsDebugInformationIsFound) {
  ASSERT_EQ(build_id(program()).size(), 40u);
  for (const auto& file : node_builds()) {
    const std::string sections = run_checked({"readelf", "-S", "-W", file});
    EXPECT_THAT(sections, HasSubstr(" .gnu_debuglink ")) << file;
    EXPECT_THAT(sections, Not(HasSubstr(" .debug_"))) << file;
    EXPECT_THAT(sections, Not(HasSubstr(" .symtab "))) << file;
  }
  EXPECT_THAT(run_checked({"readelf", "-p", ".gnu_debuglink", program()}),
              HasSubstr("kt-upgrade.debug"));
  const auto where = [](const std::string& debug_dir, const std::string& file) {
    return run_words({"gdb-multiarch", "-batch", "-nx", "-iex", "set debug-file-directory " + debug_dir,
                      "-ex", "info line main", file})
        .output;
  };
  // A source line, whatever the build type: not just the symbol.
  const auto a_line = ::testing::ContainsRegex("Line [0-9]+ of \"[^\"]*main\\.cpp\"");
  std::vector<std::string> programs = node_builds();
  programs.push_back(program());
  for (const auto& file : programs) {
    SCOPED_TRACE(file);
    EXPECT_THAT(where(root() + "/usr/lib/debug", file), a_line);
  }
  // Without the debug package there is nothing to find: the lines came from it.
  kt::testing::TempDir empty("kt-package-nodebug");
  EXPECT_THAT(where(empty.path().string(), node_builds().front()), Not(HasSubstr("main.cpp")));
  // The build's program finds kt-upgrade.debug beside it.
  EXPECT_TRUE(fs::exists(std::string(KT_UPGRADE_BIN) + ".debug"));
  EXPECT_THAT(where(empty.path().string(), KT_UPGRADE_BIN), a_line);
}

// The source package rebuilds, here as on a vendor's el8 or el9 build host, into packages that
// hold the same files as those of the build.
TEST_F(Package, SourcePackageRebuildsToTheSameFiles) {
  std::ifstream named(fs::path(KT_BINARY_DIR) / "srpm/source-package");
  std::string source;
  ASSERT_TRUE(std::getline(named, source)) << "build/srpm/source-package";
  // What an el9 build host installs first, by el9's names.
  const auto requires_ = lines_of(run_checked({"rpm", "-qp", "--requires", source}));
  for (const char* name : {"cmake >= 3.25", "gcc-c++", "yaml-cpp-devel", "libssh-devel",
                           "munge-devel", "dbus-devel", "libarchive-devel", "json-devel"})
    EXPECT_EQ(std::count(requires_.begin(), requires_.end(), name), 1) << name;

  kt::testing::TempDir top("kt-srpm-rebuild");
  // The build inside keeps the tree's layout (build/ in the source folder), so the compiler
  // cache of this build serves it.
  const fs::path tree = top.path() / "BUILD" / ("kt-upgrade-" + rpm({"-qp", "--qf", "%{VERSION}", packages_[0]}));
  run_checked({"env", "CCACHE_BASEDIR=" + tree.string(), "CCACHE_NOHASHDIR=1", "rpmbuild",
               "--rebuild", "--nodeps", "--define", "_topdir " + top.path().string(), source});
  const auto rebuilt = [&](const std::string& package) {
    for (const auto& entry : fs::recursive_directory_iterator(top.path() / "RPMS")) {
      if (!entry.is_regular_file()) continue;
      if (run_checked({"rpm", "-qp", "--qf", "%{NAME}", entry.path()}) == package) return entry.path().string();
    }
    return std::string();
  };
  for (const auto& [package, built] : {std::pair{"kt-upgrade", packages_[0]},
                                        std::pair{"kt-upgrade-debuginfo", packages_[1]}}) {
    SCOPED_TRACE(package);
    const std::string file = rebuilt(package);
    ASSERT_FALSE(file.empty());
    // A build id is the link's digest, so the server program's may differ: its link is there.
    const auto files = [](const std::string& package_file) {
      const std::regex build_id("/\\.build-id/[0-9a-f]{2}/[0-9a-f]{38}\\.debug");
      return std::regex_replace(run_checked({"rpm", "-qlp", package_file}), build_id,
                                "/.build-id/ID.debug");
    };
    EXPECT_EQ(files(file), files(built));
  }
}

}  // namespace

