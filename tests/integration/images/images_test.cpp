// KT_WHOLE_PROGRAM_TEST
// The image steps end to end on a simulated server node that holds real image trees
// (tests/fixtures/images): kt-upgrade drives the kt-provision and kt-image doubles, which run
// kt-upgrade inside each image (a chroot over the image's own layer), where real rpm and dnf
// upgrade the image's packages from the release repository. The server is at the release
// already, so every run is about the images. The tests run in the order written and share
// the node: in-image modes and dry runs first, then upgrades.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/rpm_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "kt/host/json.hpp"

namespace {

namespace fs = std::filesystem;
using kt::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// These are versions as the reports print them: images start at kOld, and the "current" images are
// at kNew, the release the node is booted with.
const std::string kOld = "2.24.01-3";
const std::string kNew = "2.24.05-12";
// These are the Provisioner image identifiers. The checks below pair kCompute with compute-el9,
// kLogin with login-el9 and kCurrent with current-el9. kOddId is the identifier of the image named
// kOddName.
const std::string kCompute = "0b6c6c3e-5a0e-4d8e-9a43-2f2b7d5c1a01";
const std::string kLogin = "7e1f0c52-8d4a-4c11-9b7e-3c2d1e0f4a05";
const std::string kCurrent = "2a9e6b1d-4f3c-4e8a-a1b2-c3d4e5f60704";
// Each of these strings has a leading "-", spaces and both kinds of quote. Each one must reach the
// doubles as a single argument.
const std::string kOddId = "-x 'odd' \"id\"";
const std::string kOddName = "-n 'odd image' \"q\"";
const std::string kOddCloner = "-c 'odd' \"cloner\"";
// Every image tool call in the expectations carries these two options, handed on by the steps.
const std::string kRepo = "--inject-repo=198.18.0.1:13201";
const std::string kExpected = "--expected-version=2.24.05-12";

// Member order aside: rpm lists an image's packages in its own order.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }
// nlohmann::json keeps object members in a sorted map, so re-parsing both sides makes equal values
// compare equal whatever their member order.
#define EXPECT_SAME(a, b) EXPECT_EQ(plain(a), plain(b))

// The two package lines of an image in either order.
::testing::Matcher<std::string> has_block(const std::string& head, const std::string& client,
                                          const std::string& suite) {
  // The check passes if head is followed directly by both lines in either order, for example "-
  // login-el9\n" then the suite line then the client line.
  return ::testing::AnyOf(HasSubstr(head + client + suite), HasSubstr(head + suite + client));
}

// Fixture paths are resolved against the source tree, not the build tree.
fs::path fixture(const char* path) { return fs::path(KT_SOURCE_DIR) / "tests/fixtures" / path; }

// What an image runs: the node build for this machine's processor.
std::string node_build() { return std::string(KT_BINARY_DIR) + "/node-x86_64/bin/kt-upgrade"; }

// ImageNode boots one named node through boot.sh and runs commands inside it through sysns/run.sh.
// It stops the node by name in its destructor. Copying is deleted because two copies would both
// stop the same node.
class ImageNode {
 public:
  // The node name carries this process's id, and so does --owner. The build directory is bound
  // read-only at the same path, so node_build() and KT_BINARY_DIR resolve inside the node.
  // Installed and release are both kNew, so the server itself has nothing to upgrade.
  ImageNode() : name_("kt-img-" + std::to_string(::getpid())) {
    const auto booted = kt::testing::run_words(
        {fixture("images/boot.sh").string(), name_, "--work", work_.path().string(), "--tool",
         node_build(), "--installed", kNew, "--release", kNew, "--", "--owner",
         std::to_string(::getpid()), "--bind-ro", std::string(KT_BINARY_DIR) + ":" + KT_BINARY_DIR});
    // Throwing from the constructor means ~ImageNode does not run, so a node that failed to boot
    // gets no stop.sh call.
    if (booted.status != 0) throw std::runtime_error("image node did not boot:\n" + booted.output);
  }
  // Stopping uses the server_node fixture's stop script, not one under images.
  ~ImageNode() { kt::testing::run_words({fixture("server_node/stop.sh").string(), name_}); }
  ImageNode(const ImageNode&) = delete;
  ImageNode& operator=(const ImageNode&) = delete;

  // The command is passed word by word to run.sh. No shell splits or expands it unless the command
  // itself is "sh -c".
  kt::testing::CommandOutput run(std::vector<std::string> command) const {
    command.insert(command.begin(), {fixture("sysns/run.sh").string(), name_});
    return kt::testing::run_words(command);
  }
  // This runs the server-side kt-upgrade binary inside the node.
  kt::testing::CommandOutput upgrade(std::vector<std::string> args) const {
    args.insert(args.begin(), KT_UPGRADE_BIN);
    return run(args);
  }
  // kt-upgrade run inside the image whose layer is trees/N, as the doubles run it.
  kt::testing::CommandOutput in_image(int tree, std::vector<std::string> args) const {
    // The trees path is the one seen inside the node. The same trees are reached from this side
    // through images().
    args.insert(args.begin(), {fixture("images/enter-image.sh").string(),
                               "/kestrune/data/images/trees/" + std::to_string(tree), node_build()});
    return run(args);
  }

  fs::path images() const { return work_.path() / "images"; }
  // The suite packages installed in image trees/N, sorted.
  std::string packages_of(int tree) const {
    // rpm runs here against the tree's root, filtered to kestrune packages and sorted, with rpm's
    // errors dropped. A tree without suite packages yields an empty string.
    return kt::testing::run_words({"sh", "-c", "rpm --root " + (images() / "trees" / std::to_string(tree) / "tree").string() +
                                                   " -qa 2>/dev/null | grep kestrune | sort"}).output;
  }
  // The whole fault file is rewritten on each call. An empty object means no faults, which is how
  // SetUp resets it.
  void scenario(const Json& faults) const { std::ofstream(images() / "scenario.json") << faults.dump(); }
  void serverd_scenario(const Json& faults) const {
    // The JSON goes in as $1, so its quotes need no shell escaping. The target is the kt_serverd
    // scenario file inside the node, not the image doubles' file.
    run({"sh", "-c", "printf '%s' \"$1\" >/etc/kestrune/kt-test-scenario.json", "sh", faults.dump()});
  }
  // The calls the doubles saw since the last call of this.
  std::vector<Json> calls() const {
    // The log holds one JSON call per line. It is deleted after reading, so the next call returns
    // only newer entries. A missing log gives an empty list.
    std::vector<Json> seen;
    std::ifstream log(images() / "calls.log");
    for (std::string line; std::getline(log, line);) seen.push_back(Json::parse(line));
    fs::remove(images() / "calls.log");
    return seen;
  }

 private:
  kt::testing::TempDir work_{"kt-image-node"};
  std::string name_;
};

// Only newline-terminated lines that start with '{' are parsed. Plain text lines are skipped, and
// a final line without '\n' is dropped. For example, "Dry Run Report\n{...}\n" yields one event.
std::vector<Json> events_of(const std::string& output) {
  std::vector<Json> events;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto line = output.substr(start, end - start);
    if (!line.empty() && line.front() == '{') events.push_back(Json::parse(line));
  }
  return events;
}

std::vector<Json> with_stage(const std::vector<Json>& events, const std::string& stage) {
  std::vector<Json> found;
  for (const auto& event : events) {
    // value() with a default makes an event without "stage" match no stage.
    if (event.value("stage", "") == stage) found.push_back(event);
  }
  return found;
}

Json report_of(const std::string& output) {
  const auto reports = with_stage(events_of(output), "server-dry-run-report");
  // Both zero and several reports throw, which fails the calling test and shows the whole output.
  if (reports.size() != 1) throw std::runtime_error("no single report in:\n" + output);
  return reports.front();
}

// The tool names are "kt-provision", "kt-image" and "in-image". Each call keeps its place in the
// log's order, so index 0 is the first call of that tool.
std::vector<std::vector<std::string>> argvs(const std::vector<Json>& calls, const std::string& tool) {
  std::vector<std::vector<std::string>> found;
  for (const auto& call : calls) {
    if (call["tool"] == tool) found.push_back(call["argv"].get<std::vector<std::string>>());
  }
  return found;
}

// One node is booted per suite and shared by every test in the order written, so each test depends
// on the package state the earlier ones leave in the trees.
class Images : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = std::make_unique<ImageNode>(); }
  static void TearDownTestSuite() { node_.reset(); }
  // Faults are cleared and the call log is drained before each test, so a test sees only its own
  // tool calls.
  void SetUp() override {
    node_->scenario(Json::object());
    node_->calls();
  }
  // This removes the dry-run report files that kt-upgrade leaves under /tmp on the node.
  void TearDown() override { node_->run({"sh", "-c", "rm -f /tmp/kt-upgrade-report-*.json"}); }

  static inline std::unique_ptr<ImageNode> node_;
};

// The dry-run prefix skips the download and the compute nodes and answers yes; dry_run() puts it
// before the test's own options.
const std::vector<std::string> kDryRun{"--skip-download", "--yes", "--skip-nodes", "--dry-run"};
std::vector<std::string> dry_run(std::vector<std::string> more) {
  more.insert(more.begin(), kDryRun.begin(), kDryRun.end());
  return more;
}

// ---- in-image modes, inside real image trees ----

TEST_F(Images, ClonerModeDryRunReportsTheImagesPackagesAndChangesNothing) {
  // Tree 5 holds cloner-a at kOld.
  const auto result = node_->in_image(5, {"--upgrade-cloner-image=cloner-a", "--json", kExpected, kRepo, "--dry-run"});
  ASSERT_EQ(result.status, 0) << result.output;
  const auto events = events_of(result.output);
  ASSERT_EQ(events.size(), 1u) << result.output;
  EXPECT_SAME(events[0], Json::parse(R"({"stage": "image-dry-run-report", "image": "cloner-a",
      "report": {"kestrune-client": "2.24.01-3", "kestrune": "2.24.01-3"}, "stdout": "Dry Run Report"})"));
  // EXPECT_SAME ignores member order, so the position of "stage" as the first member is checked on
  // its own.
  EXPECT_EQ(events[0].begin().key(), "stage");
  // The dry run leaves the tree's packages at kOld and writes no repository file into it.
  EXPECT_EQ(node_->packages_of(5), "kestrune-2.24.01-3.el9.x86_64\nkestrune-client-2.24.01-3.el9.x86_64\n");
  EXPECT_FALSE(fs::exists(node_->images() / "trees/5/tree/etc/yum.repos.d/kestrune.repo"));

  // Without --json the same dry run prints the text report instead of an event.
  const auto text = node_->in_image(5, {"--upgrade-cloner-image=cloner-a", kExpected, "--dry-run"});
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_EQ(text.output, "\nDry Run Report\n* Upgrade packages on cloner-a to 2.24.05-12\n");
}

TEST_F(Images, InImageModesEndAtOnceOnAnImageAtTheExpectedVersion) {
  struct Case {
    std::string option, message;
  };
  for (const Case& c : {Case{"--upgrade-cloner-image=cloner-current", "Nothing to do for cloner image 'cloner-current', already upgraded"},
                        Case{"--upgrade-image=current-el9", "Nothing to do for image 'current-el9', already upgraded"}}) {
    // Tree 7 holds cloner-current and tree 3 holds current-el9, both already at kNew.
    const auto result = node_->in_image(c.option.find("cloner") != std::string::npos ? 7 : 3,
                                        {c.option, "--json", kExpected, kRepo});
    ASSERT_EQ(result.status, 0) << result.output;
    const auto events = events_of(result.output);
    ASSERT_EQ(events.size(), 1u) << result.output;
    EXPECT_EQ(events[0]["stage"], "image-check-version");
    EXPECT_EQ(events[0]["version"], kNew);
    EXPECT_EQ(events[0]["stdout"], c.message);
  }
  // Ending at once also means no repository file is written into the tree.
  EXPECT_FALSE(fs::exists(node_->images() / "trees/7/tree/etc/yum.repos.d/kestrune.repo"));
}

TEST_F(Images, ProvisionerModeAnswersThePackageReport) {
  // Tree 2 holds login-el9. --packages wins over --json here, so the answer is the bare package
  // map, not an event.
  const auto result = node_->in_image(2, {"--upgrade-image=login-el9", "--json", kExpected, kRepo, "--packages"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
  EXPECT_SAME(Json::parse(result.output), Json::parse(R"({"kestrune-client": "2.24.01-3", "kestrune": "2.24.01-3"})"));
}

// DNF ends well when the server's repository cannot be reached inside the image (the
// repository file says skip_if_unavailable=1): the image stays at its old version, and the
// mode says so instead of "Upgrade complete!".
TEST_F(Images, InImageModesStopWhenThePackagesStayOld) {
  struct Case {
    int tree;
    std::string option, image;
  };
  for (const Case& c : {Case{1, "--upgrade-image=compute-el9", "compute-el9"},
                        Case{5, "--upgrade-cloner-image=cloner-a", "cloner-a"}}) {
    // A snapshot taken before the run, so the run can be shown to change nothing.
    const std::string before = node_->packages_of(c.tree);
    // The injected repository is a different address from kRepo, the one the other tests use.
    const auto result = node_->in_image(c.tree, {c.option, "--json", kExpected, "--inject-repo=127.0.0.1:9"});
    // The repository file is removed before any check, so a failing expectation still leaves the
    // tree clean for later tests.
    fs::remove(node_->images() / "trees" / std::to_string(c.tree) / "tree/etc/yum.repos.d/kestrune.repo");
    EXPECT_EQ(result.status, 1) << result.output;
    const auto events = events_of(result.output);
    ASSERT_FALSE(events.empty()) << result.output;
    // The failure is carried by the last event, the image-upgrade-packages stage, in its stderr.
    EXPECT_EQ(events.back().value("stage", ""), "image-upgrade-packages") << result.output;
    EXPECT_EQ(events.back()["image"], c.image);
    const std::string text = events.back().value("stderr", "");
    EXPECT_THAT(text, ::testing::StartsWith("Could not upgrade image packages:\n"));
    EXPECT_THAT(text, HasSubstr("'kestrune' is at version 2.24.01-3"));
    EXPECT_THAT(text, HasSubstr("'kestrune-client' is at version 2.24.01-3"));
    EXPECT_TRUE(with_stage(events, "image-upgrade-complete").empty()) << result.output;
    EXPECT_EQ(node_->packages_of(c.tree), before);
  }
}

TEST_F(Images, ClonerModeStopsInAnImageWithoutSuitePackages) {
  // Tree 6 holds cloner-broken, which has no suite packages.
  const auto result = node_->in_image(6, {"--upgrade-cloner-image=cloner-broken", "--json", kExpected, kRepo});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("No Kestrune packages installed"));
}

// ---- dry runs ----

TEST_F(Images, TextDryRunShowsBothImageSections) {
  // This run dry-runs both image kinds in text mode.
  const auto result = node_->upgrade(dry_run({"--all-images", "--all-cloner-images"}));
  ASSERT_EQ(result.status, 0) << result.output;
  const std::string client = "\tkestrune-client: Can upgrade from 2.24.01-3 to 2.24.05-12\n";
  const std::string suite = "\tkestrune: Can upgrade from 2.24.01-3 to 2.24.05-12\n";
  // compute-el9 comes first in the Images section.
  EXPECT_THAT(result.output, HasSubstr("\nImages\n- compute-el9\n"));
  EXPECT_THAT(result.output, has_block("\nImages\n- compute-el9\n", client, suite));
  EXPECT_THAT(result.output, has_block("- login-el9\n", client, suite));
  EXPECT_THAT(result.output, has_block("- current-el9\n", "\tkestrune-client: Already up-to-date\n",
                                       "\tkestrune: Already up-to-date\n"));
  EXPECT_THAT(result.output, has_block("- " + kOddName + "\n", client, suite));
  EXPECT_THAT(result.output, has_block("\nCloner Images\n- cloner-a\n", client, suite));
  // cloner-broken prints its error in place of package lines, and cloner-current gets one "Already
  // up-to-date" line with no package names. The error appears again, prefixed by the image name in
  // brackets.
  EXPECT_THAT(result.output, HasSubstr("- cloner-broken\nNo Kestrune packages installed\n"
                                       "- cloner-current\n\tAlready up-to-date\n"));
  EXPECT_THAT(result.output, has_block("- " + kOddCloner + "\n", client, suite));
  EXPECT_THAT(result.output, HasSubstr("[cloner-broken] No Kestrune packages installed\n"));

  // Each word of the Parts' command lines is one argument, the identifier included.
  const auto calls = node_->calls();
  // Five calls: one list plus one package query for each of the four Provisioner images. The fifth
  // call, the query for kOddId, ends with --packages.
  const auto provision = argvs(calls, "kt-provision");
  ASSERT_EQ(provision.size(), 5u);
  EXPECT_THAT(provision[0], ElementsAre("--format=web", "image", "list"));
  EXPECT_THAT(provision[4], ElementsAre("--format=web", "image", "kt-upgrade", kRepo, kExpected, "--packages", kOddId));
  // kt-image is called twice: once to list, then once for the dry run over all cloner images
  // (--all), not once per image.
  EXPECT_THAT(argvs(calls, "kt-image"),
              ElementsAre(ElementsAre("--format=web", "image-list"),
                          ElementsAre("--format=web", "image-kt-upgrade", kRepo, kExpected, "--dry-run", "--all")));
  // Inside the images, the tool gets its in-image mode and the options the steps hand on.
  const auto inside = argvs(calls, "in-image");
  // Provisioner images are asked for --packages and cloner images for --dry-run. Each odd name
  // stays a single argument.
  EXPECT_THAT(inside, ::testing::Contains(ElementsAre("--upgrade-image=" + kOddName, "--json", kExpected, kRepo, "--packages")));
  EXPECT_THAT(inside, ::testing::Contains(ElementsAre("--upgrade-cloner-image=" + kOddCloner, "--json", kExpected, kRepo, "--dry-run")));
}

TEST_F(Images, JsonDryRunWithSelectionsFillsTheReport) {
  // The selections name an image by name, one by identifier and one that does not exist. The
  // unknown name is left out of the report and the run still succeeds.
  const auto result = node_->upgrade(dry_run({"--json", "--images=login-el9," + kCompute + ",nonesuch",
                                              "--cloner-images=cloner-a,cloner-broken,cloner-current"}));
  ASSERT_EQ(result.status, 0) << result.output;
  const Json event = report_of(result.output);
  const Json& report = event["report"];
  const Json old_map = Json::parse(R"({"kestrune-client": "2.24.01-3", "kestrune": "2.24.01-3"})");
  // The report is keyed by identifier, whether the image was chosen by name or by identifier. The
  // names appear only under _meta.
  EXPECT_SAME(report["images"], (Json{{kCompute, old_map}, {kLogin, old_map}}));
  EXPECT_SAME(report["_meta"]["images"], (Json{{kCompute, true}, {kLogin, true}}));
  EXPECT_SAME(report["_meta"]["names"], (Json{{kCompute, "compute-el9"}, {kLogin, "login-el9"}}));
  EXPECT_EQ(report["_meta"]["any-images"], true);
  EXPECT_SAME(report["cloner-images"],
            (Json{{"cloner-a", old_map}, {"cloner-broken", {{"error", "No Kestrune packages installed"}}}, {"cloner-current", nullptr}}));
  EXPECT_SAME(report["_meta"]["cloner-images"], (Json{{"cloner-a", true}, {"cloner-broken", nullptr}, {"cloner-current", false}}));
  EXPECT_EQ(report["_meta"]["any-cloner-images"], true);
  // Exactly one image-error event is emitted, for cloner-broken.
  const auto errors = with_stage(events_of(result.output), "image-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stdout"], "No Kestrune packages installed");
  // The second kt-image call names the cloner images comma-joined, in the order given.
  EXPECT_THAT(argvs(node_->calls(), "kt-image")[1],
              ElementsAre("--format=web", "image-kt-upgrade", kRepo, kExpected, "--dry-run",
                          "--image-names=cloner-a,cloner-broken,cloner-current"));
}

TEST_F(Images, ForceMarksEveryImageWithoutAQuery) {
  // --force marks every image without querying it, so each package map is null while each _meta
  // mark is true.
  const auto result = node_->upgrade(dry_run({"--json", "--force", "--all-images"}));
  ASSERT_EQ(result.status, 0) << result.output;
  const Json report = report_of(result.output)["report"];
  EXPECT_SAME(report["images"], (Json{{kCompute, nullptr}, {kLogin, nullptr}, {kCurrent, nullptr}, {kOddId, nullptr}}));
  EXPECT_SAME(report["_meta"]["images"], (Json{{kCompute, true}, {kLogin, true}, {kCurrent, true}, {kOddId, true}}));
  EXPECT_EQ(argvs(node_->calls(), "kt-provision").size(), 1u);  // the list only
}

TEST_F(Images, ImageToolFaultsInTheDryRun) {
  struct Case {
    const char* what;
    Json scenario;
    std::vector<std::string> options;
    int status;
    std::string expected;  // in the output
    Json images, cloner;   // `images` and `cloner-images` of a finished report
  };
  // This is the package map a behind image reports.
  const Json old_map = Json::parse(R"({"kestrune-client": "2.24.01-3", "kestrune": "2.24.01-3"})");
  // Each case sets a scenario, the image selection, the exit status, a text the output must
  // contain, and the expected images or cloner-images map. A failing list exits 1 with "Error
  // handling images: " followed by the tool's message. In the third case, login's failed query and
  // kOddId's garbage drop those images and the nameless image never appears. cloner-current at
  // 2.24.03-1, which differs from kExpected, becomes an error that carries its stdout.
  const std::vector<Case> cases{
      {"list fails", {{"list", {{"exit", 3}, {"stderr", "provisioner offline"}}}}, {"--images=compute-el9"}, 1,
       R"({"stage": "image-error", "stderr": "Error handling images: provisioner offline"})", {}, {}},
      {"list is not JSON", {{"list", {{"stdout", "<html>"}}}}, {"--images=compute-el9"}, 0, "", Json::object(), {}},
      {"an image without a name, a query that fails, one that answers garbage",
       {{"extra_images", {{"nameless", {{"live", "main"}}}}},
        {"query", {{kLogin, {{"exit", 1}, {"stdout", "{\"error\": {}}"}}}, {kOddId, {{"stdout", "garbage"}}}}}},
       {"--all-images"}, 0, "", Json{{kCompute, old_map}, {kCurrent, Json::parse(R"({"kestrune-client": "2.24.05-12", "kestrune": "2.24.05-12"})")}}, {}},
      {"cloner list fails", {{"list", {{"exit", 1}, {"stdout", "cloner offline"}}}}, {"--cloner-images=cloner-a"}, 1,
       R"({"stage": "image-error", "stderr": "Error handling images: cloner offline"})", {}, {}},
      {"results as JSON texts, noise and one line per image",
       {{"results_as_text", true}, {"noise", true}, {"split_lines", true}},
       {"--cloner-images=cloner-a,cloner-current"}, 0, "", {}, Json{{"cloner-a", old_map}, {"cloner-current", nullptr}}},
      {"a plain text result, and a version other than the expected one",
       {{"results", {{"cloner-a", "not json at all"}, {"cloner-current", {{"version", "2.24.03-1"}, {"stdout", "found 2.24.03-1"}}}}},
        {"errors", {{"cloner-a", "image locked"}}}},
       {"--cloner-images=cloner-a,cloner-current"}, 0, "",
       {}, Json{{"cloner-a", {{"error", "image locked"}}}, {"cloner-current", {{"error", "found 2.24.03-1"}}}}},
  };
  // The cases share the node's call log and overwrite the whole scenario file in turn. The last
  // scenario stays until the next SetUp resets it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node_->scenario(c.scenario);
    // The image kind is taken from the first option, for example "--cloner-images=..." means the
    // cloner case.
    const bool cloner = c.options[0].find("cloner") != std::string::npos;
    // The lambda is called in place and puts --json before the case's own options.
    const auto result = node_->upgrade(dry_run([&] { auto o = c.options; o.insert(o.begin(), "--json"); return o; }()));
    EXPECT_EQ(result.status, c.status) << result.output;
    if (!c.expected.empty()) {
      EXPECT_THAT(result.output, HasSubstr(c.expected));
    }
    // Failing cases end after the output check, because they produce no report.
    if (c.status != 0) continue;
    const Json report = report_of(result.output)["report"];
    if (cloner) {
      EXPECT_SAME(report["cloner-images"], c.cloner);
    } else {
      EXPECT_SAME(report["images"], c.images);
      // any-images is false for the "not JSON" case, whose map is empty, and true for the case
      // that keeps kCompute.
      EXPECT_EQ(report["_meta"]["any-images"], c.images.size() > 0 && c.images.contains(kCompute));
    }
  }
}

TEST_F(Images, WithoutAServerAddressNeitherToolRuns) {
  // Removing the head node's eth0 address leaves the server URL unresolvable. The scenario is
  // reset right after the two runs, before any check can fail.
  Json cluster = Json::parse(std::ifstream(fixture("kt_serverd/cluster.json")));
  cluster["validated"]["node"]["head"]["ethernet"]["eth0"].erase("ipaddress");
  node_->serverd_scenario({{"validated", cluster["validated"]}});
  const auto cloner = node_->upgrade(dry_run({"--all-cloner-images", "--all-images"}));
  const auto provisioner = node_->upgrade(dry_run({"--all-images"}));
  node_->serverd_scenario(Json::object());
  // Both runs exit 1 with the same message: one with both image kinds and one with Provisioner
  // images only.
  for (const auto& result : {cloner, provisioner}) {
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("Error handling images: Cannot resolve server URL, skipping upgrade of clients\n"));
  }
  // Neither run reached kt-provision or kt-image.
  EXPECT_EQ(node_->calls().size(), 0u);
}

// ---- upgrades ----

TEST_F(Images, TextUpgradeOfImagesChosenByNameWithOddCharacters) {
  // Names with spaces, quotes and a leading "-" reach the doubles as single arguments.
  const auto result = node_->upgrade({"--skip-download", "--yes", "--skip-nodes", "--images=" + kOddName,
                                      "--cloner-images=" + kOddCloner});
  // Trees 4 and 8 are the two odd-named images and are upgraded. Tree 1, compute-el9, was not
  // chosen and stays at kOld.
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Attempting to upgrade cloner images: " + kOddCloner + "...\n"
                                       "Finished with upgrading cloner images\n"));
  EXPECT_THAT(result.output, HasSubstr("Attempting to upgrade images: " + kOddName + "...\n"
                                       "Finished with upgrading images\nUpgrade complete!\n"));
  const std::string upgraded = "kestrune-2.24.05-12.el9.x86_64\nkestrune-client-2.24.05-12.el9.x86_64\n";
  EXPECT_EQ(node_->packages_of(4), upgraded);
  EXPECT_EQ(node_->packages_of(8), upgraded);
  EXPECT_EQ(node_->packages_of(1), "kestrune-2.24.01-3.el9.x86_64\nkestrune-client-2.24.01-3.el9.x86_64\n");
  const auto calls = node_->calls();
  // The last kt-image call is the upgrade of the odd cloner image by name. The last kt-provision
  // call upgrades the odd Provisioner image by its identifier.
  EXPECT_THAT(argvs(calls, "kt-image").back(),
              ElementsAre("--format=web", "image-kt-upgrade", kRepo, kExpected, "--image-names=" + kOddCloner));
  EXPECT_THAT(argvs(calls, "kt-provision").back(),
              ElementsAre("--format=web", "image", "kt-upgrade", kRepo, kExpected, kOddId));
  // The repository file the image's dnf used, as the tool wrote it inside the image.
  std::ifstream repo(node_->images() / "trees/4/tree/etc/yum.repos.d/kestrune.repo");
  // The whole file is compared. Its baseurl comes from kRepo's address, and skip_if_unavailable=1
  // is what lets dnf end well in the stale-packages test above. The text has no trailing newline.
  const std::string text((std::istreambuf_iterator<char>(repo)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "[el9-kestrune-2]\nname=Local repository for Kestrune 2.x (el9)\n"
            "baseurl=http://198.18.0.1:13201/api/repo/x86_64/el9\nenabled=1\ngpgcheck=0\nskip_if_unavailable=1");
}

TEST_F(Images, UpgradeFailureTextsFromKtProvision) {
  // A dry run first writes the report file. The faults are then set only for the upgrade step.
  const auto dry = node_->upgrade(dry_run({"--json", "--images=login-el9,compute-el9"}));
  ASSERT_EQ(dry.status, 0) << dry.output;
  const std::string file = report_of(dry.output)["file"];
  node_->scenario({{"upgrade", {{kLogin, {{"exit", 1}, {"stdout", "Traceback: not JSON"}}},
                                {kCompute, {{"exit", 1}, {"stdout", R"({"error": {"stderr": "disk full"}})"}}}}}});
  // --upgrade-only replays the dry run's report file instead of querying again.
  const auto result = node_->upgrade({"--skip-nodes", "--images=login-el9,compute-el9", "--upgrade-only", file, "--yes"});
  EXPECT_EQ(result.status, 1);
  // compute-el9's JSON error gives its stderr text. login-el9's non-JSON stdout gives the fallback
  // line that follows.
  EXPECT_THAT(result.output, HasSubstr("Error upgrading image 'compute-el9': disk full\nCould not decode error message\n"));
}

TEST_F(Images, TwoInvocationReplayUpgradesAndReportsTheFailedImage) {
  const auto dry = node_->upgrade(dry_run({"--json", "--all-images", "--all-cloner-images"}));
  ASSERT_EQ(dry.status, 0) << dry.output;
  const std::string file = report_of(dry.output)["file"];
  // This drains the dry run's calls, so the checks below count only the upgrade runs.
  node_->calls();

  // A kt-image that fails stops the run before the Provisioner images.
  node_->scenario({{"upgrade", {{"exit", 1}, {"stderr", "cloner store is read-only"}}}});
  const auto refused = node_->upgrade({"--json", "--skip-nodes", "--all-images", "--all-cloner-images",
                                       "--upgrade-only", file, "--no-delete"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(events_of(refused.output).back(), Json::parse(R"({"stage": "image-error", "stderr": "cloner store is read-only"})"));
  EXPECT_TRUE(argvs(node_->calls(), "kt-provision").empty());

  node_->scenario(Json::object());
  // This replay has no --no-delete, so the report file is gone afterwards.
  const auto replay = node_->upgrade({"--json", "--skip-nodes", "--all-images", "--all-cloner-images", "--upgrade-only", file});
  EXPECT_EQ(replay.status, 1) << replay.output;
  const auto events = events_of(replay.output);
  // The pivot event marks the end of the cloner images and the start of the Provisioner images.
  EXPECT_EQ(with_stage(events, "server-image-pivot").at(0)["stdout"], "Finished with upgrading cloner images");
  const Json& last = events.back();
  EXPECT_EQ(last["stage"], "image-error");
  EXPECT_THAT(last["stderr"].get<std::string>(),
              ::testing::StartsWith("Error upgrading image 'login-el9': Could not upgrade image packages:\n"));
  EXPECT_THAT(last["stderr"].get<std::string>(), HasSubstr("kestrune-client"));
  // Only images the dry run found behind were chosen; the conflict did not stop the others.
  const auto calls = node_->calls();
  EXPECT_THAT(argvs(calls, "kt-image").back(),
              ElementsAre("--format=web", "image-kt-upgrade", kRepo, kExpected, "--image-names=cloner-a"));
  // Two upgrade calls, one per image found behind. Trees 1 and 2, compute-el9 and login-el9, are
  // checked below.
  EXPECT_EQ(argvs(calls, "kt-provision").size(), 2u);
  const std::string upgraded = "kestrune-2.24.05-12.el9.x86_64\nkestrune-client-2.24.05-12.el9.x86_64\n";
  EXPECT_EQ(node_->packages_of(1), upgraded);  // after dnf's first attempt failed
  EXPECT_EQ(node_->packages_of(5), upgraded);
  EXPECT_EQ(node_->packages_of(2), "kestrune-2.24.01-3.el9.x86_64\nkestrune-client-2.24.01-3.el9.x86_64\n");
  // The check runs inside the node, where the file lives. A non-zero status from "test -e" means
  // it no longer exists.
  EXPECT_NE(node_->run({"test", "-e", file}).status, 0);  // the replay removed it
}

// The journal record names the images this run chose, not every image the report marks,
// and of those only the ones that failed as failed. The report marks all four Provisioner
// images (--force); the runs choose two of them by name. login-el9 cannot be upgraded
// (see above), compute-el9 is at the release and passes, also when login-el9 fails.
TEST_F(Images, JournalNamesTheImagesChosenAndThoseThatFailed) {
  const auto field = [](const Json& entry, const char* name) {
    return entry.contains(name) && entry[name].is_string() ? entry[name].get<std::string>() : "<none>";
  };
  struct Case {
    std::string images;
    int status;
    std::map<std::string, std::string> start, end;
  };
  // In the second case, the start entry lists the images in a different order from the one given
  // on the command line.
  const std::vector<Case> cases{
      {"compute-el9",
       0,
       {{"KT_IMAGES", "compute-el9"}},
       {{"KT_OUTCOME", "complete"}, {"KT_UPGRADED_IMAGES", "compute-el9"}, {"KT_FAILED_IMAGES", "<none>"}}},
      {"login-el9,compute-el9",
       1,
       {{"KT_IMAGES", "compute-el9,login-el9"}},
       {{"KT_OUTCOME", "failed"}, {"KT_UPGRADED_IMAGES", "compute-el9"}, {"KT_FAILED_IMAGES", "login-el9"}}},
  };
  for (const auto& c : cases) {
    // Each case gets its own forced dry-run report, so the first case's replay leaves nothing for
    // the second.
    const auto dry = node_->upgrade(dry_run({"--json", "--force", "--all-images"}));
    ASSERT_EQ(dry.status, 0) << dry.output;
    const std::string file = report_of(dry.output)["file"];
    // --force marks without asking whether anything is behind: say that something is.
    node_->run({"python3", "-c",
                "import json, sys; r = json.load(open(sys.argv[1])); r['_meta']['any-images'] = True; "
                "json.dump(r, open(sys.argv[1], 'w'))",
                file});
    const auto run = node_->upgrade({"--json", "--skip-nodes", "--images=" + c.images, "--upgrade-only", file});
    EXPECT_EQ(run.status, c.status) << run.output;
    const auto output =
        node_->run({"sh", "-c", "journalctl --sync && journalctl -t kt-upgrade -o json --no-pager | tail -n 2"}).output;
    const auto entries = events_of(output);
    // Journal JSON lines start with '{', so events_of parses them like tool events.
    ASSERT_EQ(entries.size(), 2u) << output;
    EXPECT_EQ(field(entries[0], "KT_PHASE"), "start");
    EXPECT_EQ(field(entries[1], "KT_PHASE"), "end");
    for (const auto& [name, value] : c.start) EXPECT_EQ(field(entries[0], name.c_str()), value) << c.images << " " << name;
    for (const auto& [name, value] : c.end) EXPECT_EQ(field(entries[1], name.c_str()), value) << c.images << " " << name;
  }
}

// ---- options handed on, and the question after failed nodes (last: they change images) ----

// --debug, --base-url and --timeout reach the image tools in the order they take them, in the
// dry run and in the upgrade; kt-image refuses an upgrade that names no images.
TEST_F(Images, DebugBaseUrlAndTimeoutReachTheImageTools) {
  // The options are appended after the others. Each tool still receives them where it takes them:
  // kt-provision takes only --debug, right after --format=web, and kt-image takes all three after
  // kRepo.
  const std::vector<std::string> handed{"--debug", "--base-url=localhost:13201", "--timeout=300"};
  auto dry = dry_run({"--images=login-el9", "--all-cloner-images"});
  dry.insert(dry.end(), handed.begin(), handed.end());
  const auto result = node_->upgrade(dry);
  ASSERT_EQ(result.status, 0) << result.output;
  auto calls = node_->calls();
  EXPECT_THAT(argvs(calls, "kt-provision"),
              ElementsAre(ElementsAre("--format=web", "image", "list"),
                          ElementsAre("--format=web", "--debug", "image", "kt-upgrade", kRepo, kExpected, "--packages", kLogin)));
  EXPECT_THAT(argvs(calls, "kt-image"),
              ElementsAre(ElementsAre("--format=web", "image-list"),
                          ElementsAre("--format=web", "image-kt-upgrade", kRepo, "--debug", "--base-url=localhost:13201",
                                      "--timeout=300", kExpected, "--dry-run", "--all")));
  // Inside the image the tool gets --debug and --timeout but not --base-url.
  EXPECT_THAT(argvs(calls, "in-image"),
              ::testing::Contains(ElementsAre("--upgrade-cloner-image=cloner-a", "--json", "--debug", kExpected, kRepo,
                                              "--timeout=300", "--dry-run")));

  // --force chooses the up-to-date current-el9 and cloner-current, so the upgrade calls happen
  // even though nothing is behind.
  std::vector<std::string> upgrade{"--skip-download", "--yes", "--skip-nodes", "--force", "--images=current-el9",
                                   "--cloner-images=cloner-current"};
  upgrade.insert(upgrade.end(), handed.begin(), handed.end());
  const auto upgraded = node_->upgrade(upgrade);
  ASSERT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_THAT(upgraded.output, HasSubstr("Upgrade complete!\n"));
  calls = node_->calls();
  EXPECT_THAT(argvs(calls, "kt-image").back(),
              ElementsAre("--format=web", "image-kt-upgrade", kRepo, "--debug", "--base-url=localhost:13201",
                          "--timeout=300", kExpected, "--image-names=cloner-current"));
  EXPECT_THAT(argvs(calls, "kt-provision").back(),
              ElementsAre("--format=web", "--debug", "image", "kt-upgrade", kRepo, kExpected, kCurrent));

  // This calls the kt-image double directly, without --image-names or --all. It exits 2 and runs
  // nothing inside any image.
  const auto unnamed = node_->run({"/usr/sbin/kt-image", "--format=web", "image-kt-upgrade", kRepo, kExpected});
  EXPECT_EQ(unnamed.status, 2) << unnamed.output;
  EXPECT_TRUE(argvs(node_->calls(), "in-image").empty());
}

// The configured nodes cannot be reached from this server. The report says they answered
// with an older package (as they would have before going away), so the replay chooses them,
// cannot push the tool to them and fails them all: in text mode the administrator decides
// whether the images follow, in JSON mode the run says it goes on.
TEST_F(Images, FailedNodesLeaveTheImagesToTheAdministrator) {
  // This dry run does not skip the nodes, so the configured clients are queried, and each one
  // answers with an error.
  const auto dry = node_->upgrade({"--skip-download", "--yes", "--dry-run", "--json", "--force", "--images=current-el9"});
  ASSERT_EQ(dry.status, 0) << dry.output;
  const Json event = report_of(dry.output);
  const std::string file = event["file"];
  std::vector<std::string> nodes;
  for (const auto& item : event["report"]["clients"].items()) {
    EXPECT_TRUE(item.value().contains("error")) << item.key();
    nodes.push_back(item.key());
  }
  ASSERT_FALSE(nodes.empty());
  // The report is rewritten so that every client shows an old kestrune and any-clients is true.
  // This makes the replay choose the nodes.
  node_->run({"python3", "-c",
              "import json, sys; r = json.load(open(sys.argv[1])); "
              "r['clients'] = {n: {'kestrune': '2.24.01-3'} for n in r['clients']}; "
              "r['_meta']['any-clients'] = True; json.dump(r, open(sys.argv[1], 'w'))",
              file});
  node_->calls();

  struct Case {
    // The answers are a printf format: the C++ "\\n" is the two characters backslash and n, which
    // printf turns into newlines.
    std::string answers;  // to "Continue with upgrade?", then to the question about the images
    bool images;
  };
  // The second case gives an invalid answer first, so the prompt repeats once before the "y". That
  // is why the re-prompt text appears exactly when the images are upgraded.
  for (const Case& c : {Case{"y\\nn\\n", false}, Case{"y\\nwhat\\ny\\n", true}}) {
    SCOPED_TRACE(c.answers);
    // The answers arrive as $1 and are shifted off, so "$@" runs the tool with the remaining words
    // as its arguments.
    const auto replay = node_->run({"sh", "-c", "answers=$1; shift; printf \"$answers\" | \"$@\"", "sh", c.answers,
                                    KT_UPGRADE_BIN, "--upgrade-only", file, "--no-delete", "--force", "--images=current-el9"});
    // The run succeeds even though every node failed and whatever the answer about the images.
    EXPECT_EQ(replay.status, 0) << replay.output;
    EXPECT_THAT(replay.output, ::testing::ContainsRegex("Could not upgrade '[^']+'\nUpgrade images despite errors from '[^']+'\\? \\[y/n\\] "));
    EXPECT_EQ(replay.output.find("Please enter either 'y' or 'n'\n") != std::string::npos, c.images);
    EXPECT_THAT(replay.output, Not(HasSubstr("Finished with upgrading nodes")));
    EXPECT_THAT(replay.output, HasSubstr("Upgrade complete!\n"));
    const auto provision = argvs(node_->calls(), "kt-provision");
    if (c.images) {
      ASSERT_EQ(provision.size(), 1u);
      EXPECT_THAT(provision[0], ElementsAre("--format=web", "image", "kt-upgrade", kRepo, kExpected, kCurrent));
      EXPECT_THAT(replay.output, HasSubstr("Finished with upgrading images\n"));
    } else {
      EXPECT_TRUE(provision.empty());
      EXPECT_THAT(replay.output, Not(HasSubstr("upgrading images")));
    }
  }

  // In JSON mode nothing is asked. One server-client-pivot event reports that the run continues,
  // and current-el9 is upgraded with one kt-provision call.
  const auto json = node_->upgrade({"--json", "--upgrade-only", file, "--force", "--images=current-el9"});
  EXPECT_EQ(json.status, 0) << json.output;
  const auto events = events_of(json.output);
  const auto pivots = with_stage(events, "server-client-pivot");
  ASSERT_EQ(pivots.size(), 1u) << json.output;
  EXPECT_THAT(pivots[0]["stderr"].get<std::string>(), ::testing::MatchesRegex("Continuing despite errors from '[^']+'"));
  EXPECT_EQ(argvs(node_->calls(), "kt-provision").size(), 1u);
  EXPECT_EQ(events.back()["stage"], "server-upgrade-complete");
}

}  // namespace
