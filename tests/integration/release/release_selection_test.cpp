// Release selection against a real HTTPS update service on loopback (Python double, test CA
// made with openssl), with real tarballs, in forked children so that stops and exits are seen
// as the program's own.
// KT_WHOLE_PROGRAM_TEST: the tests share one update service double and its CAs.
#include "release/release_selection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "front/events.hpp"
#include "fixtures/run_in_child.hpp"
#include "integration/release/update_service_double.hpp"
#include "kt/host/utilities.hpp"
#include "release/release_store.hpp"
#include "release/update_service.hpp"

namespace kt::upgrade {
namespace {

using kt::testing::ChildRun;
using kt::testing::TempDir;
namespace fs = std::filesystem;

// Installed version given to every ReleaseContext. The expected results treat 2.24.05-11 as older
// than it, 2.24.05-12 as equal and 2.24.06-1 as newer, which decides what becomes a target or an
// eligible stored release.
constexpr const char* kInstalled = "2.24.05-12";
// Query the double records for the four fixed parameters that service() passes, in the same order.
// Tests put the channel or the offered URL's own query in front of it, e.g. "channel=release&"
// followed by this text.
constexpr const char* kFixedQuery =
    "os=el8&arch=x86_64&currentver=2.24.05-12.el8.x86_64&ktversion=kt2";
// Default tarball name for serve_latest. Its version part, 2.24.06-1, is what reports show as
// selected_version.
const std::string kNew = "kestrune-2.24.06-1.el8.x86_64.tar.gz";
// Directory the unpacking creates for kNew in the store: the tarball name without ".tar.gz".
const std::string kNewDir = "kestrune-2.24.06-1.el8.x86_64";

// Started once for all tests: a trusted CA, an unrelated one, and the service double.
struct Peers {
  // Each TempDir lives as long as Peers, so the CA files stay on disk for the whole suite.
  TempDir ca_dir{"kt-test-ca"};
  TempDir other_ca_dir{"kt-other-ca"};
  // CA the double is built with below. service() passes its file as the trusted bundle.
  kt::testing::TestCa ca = kt::testing::make_test_ca(ca_dir.path());
  // A second CA the double is not built with. UntrustedServerIsRefused passes it as the bundle so
  // that the handshake fails.
  kt::testing::TestCa other_ca = kt::testing::make_test_ca(other_ca_dir.path());
  // Declared after ca, so member initialisation order hands the double a CA that is already made.
  kt::testing::UpdateServiceDouble service{ca};
};

// Route that serves a file from the double's folder with a Content-Disposition header.
// attachment("files/x.tar.gz", "x.tar.gz") gives `attachment; filename="x.tar.gz"`, and the
// program saves under that filename= part.
Json attachment(const std::string& file, const std::string& name) {
  return {{"file", file}, {"disposition", "attachment; filename=\"" + name + "\""}};
}

// Keeps only the lines that decode returns a value for. Plain text mixed into standard output is
// dropped instead of stopping the parse.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (auto value = decode(line)) lines.push_back(*value);
  }
  return lines;
}

// Events without a "stage" key are skipped, so the result lists only the stages in their order.
std::vector<std::string> stages_of(const std::vector<Json>& events) {
  std::vector<std::string> stages;
  for (const auto& event : events) {
    if (event.contains("stage")) stages.push_back(event["stage"]);
  }
  return stages;
}

// One fixture for all tests. The CAs and the service double are shared through the static peers_.
// Each test gets its own temp_ folder, holding the store and the TMPDIR of its children.
class ReleaseSelection : public ::testing::Test {
 protected:
  // Starting the double and making the CAs happens once per suite. peers_ owns them until
  // TearDownTestSuite.
  static void SetUpTestSuite() { peers_ = std::make_unique<Peers>(); }
  static void TearDownTestSuite() { peers_.reset(); }

  // Runs before every test. It clears routes and recorded requests on the shared double, so no
  // test sees another's answers or counts another's requests.
  void SetUp() override {
    double_().set_routes(Json::object());
    double_().clear_requests();
    // The store lies inside this test's temp_, so releases and rejected files never carry over
    // between tests.
    store_ = temp_.path() / "store";
  }

  // Static because the double is shared. It is only valid between SetUpTestSuite and
  // TearDownTestSuite.
  static kt::testing::UpdateServiceDouble& double_() { return peers_->service; }

  // Service pointing at the double with the trusted CA. The parameter order here gives
  // kFixedQuery, and store_ is where downloads land.
  UpdateService service() const {
    return UpdateService{double_().base_url(), peers_->ca.ca(),
                         QueryParams{{"os", "el8"},
                                     {"arch", "x86_64"},
                                     {"currentver", "2.24.05-12.el8.x86_64"},
                                     {"ktversion", "kt2"}},
                         store_};
  }

  static Args json_args() {
    Args args;
    args.json = true;
    return args;
  }

  // Server state around the given Args. Every field other than args is the same in each test,
  // including an empty package object.
  static ServerState state(const Args& args) {
    return ServerState{args,  "http://localhost:13201/api",
                       "",    {},
                       false, std::make_shared<Packages>(Packages::object())};
  }

  // Runs the selection in a child without standard input and with a temporary folder of its
  // own; the report is the last line.
  ChildRun select(const Args& args, std::optional<UpdateService> with = std::nullopt) const {
    // Built in the parent, before the fork, from `with` or else the default trusted service, so
    // the child works on a copy it already holds.
    const ReleaseContext context{store_, kInstalled, with ? *with : service()};
    // The directory must exist before the child points TMPDIR at it. ChecksumFileIsGoneAfterUse
    // checks that it ends up empty.
    fs::create_directories(tmp_dir());
    // The lambda runs in a forked child. An exit or stop inside select_release shows up as the
    // child's exit code and output rather than ending the test process.
    return kt::testing::run_in_child([&] {
      // Standard input becomes /dev/null, so any prompt reads end of input instead of waiting.
      // Runs without --yes rely on this to see an unanswered prompt.
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::setenv("TMPDIR", tmp_dir().c_str(), 1);
      const Json report = select_release(state(args), context);
      // Flushes the events already written to stdout so that the REPORT line comes after them.
      // report_of looks for the last occurrence.
      std::fflush(stdout);
      std::printf("REPORT %s\n", report.dump().c_str());
    });
  }

  // Parses the text after the last "REPORT ", skipping its 7 characters. It returns a null Json
  // when the child never printed a report, e.g. when the run ended early or was download-only.
  static Json report_of(const ChildRun& run) {
    const auto at = run.out.rfind("REPORT ");
    if (at == std::string::npos) return Json();
    return Json::parse(run.out.substr(at + 7));
  }

  // A release tarball in the double's folder, served as the latest with its checksum.
  std::string serve_latest(const std::string& name = kNew, std::optional<std::string> digest = {}) {
    // Writes a release tarball under the double's files folder with "latest" as its content
    // marker. The unpacked rpm then reads "server payload latest".
    const fs::path tarball = kt::testing::write_release(double_().root() / "files", name, "latest");
    // Without an override the checksum is the tarball's real digest. A given digest lets a test
    // serve a checksum that does not match.
    const std::string sum = digest.value_or(kt::testing::sha256sum(tarball));
    // Checksum file in sha256sum format: digest, two spaces, file name, newline.
    double_().put("files/" + name + ".checksum", sum + "  " + name + "\n");
    // routes_ accumulates across calls. A later serve_latest or offer adds to the routes already
    // set instead of replacing them.
    routes_["/kestrune/latest"] = attachment("files/" + name, name);
    routes_["/kestrune/latest_checksum"] =
        attachment("files/" + name + ".checksum", name + ".checksum");
    double_().set_routes(routes_);
    // Always returns the real digest, even when a different one was served.
    return kt::testing::sha256sum(tarball);
  }

  // A release offered under /kestrune/releases/ with ?id=7 in its URL.
  std::string offer(const std::string& name, bool with_checksum = true) {
    // The tarball's content marker is its own name, so tarballs offered under different names can
    // be told apart.
    const fs::path tarball = kt::testing::write_release(double_().root() / "files", name, name);
    const std::string path = "/kestrune/releases/" + name;
    routes_[path] = attachment("files/" + name, name);
    // Without a checksum file the ".checksum" route is never added, so a request for it finds no
    // route.
    if (with_checksum) {
      double_().put("files/" + name + ".checksum",
                    kt::testing::sha256sum(tarball) + "  " + name + "\n");
      routes_[path + ".checksum"] = attachment("files/" + name + ".checksum", name + ".checksum");
    }
    double_().set_routes(routes_);
    // Full offered URL with ?id=7. The tests expect requests to it to carry "id=7&" followed by
    // kFixedQuery, so the URL's own query is kept and the fixed parameters are appended.
    return double_().origin() + path + "?id=7";
  }

  // Answers the versions listing with a literal body and status, so tests can serve malformed or
  // failing answers.
  void answer_versions(const std::string& body, int status = 200) {
    routes_["/kestrune/versions"] = {{"body", body}, {"status", status}};
    double_().set_routes(routes_);
  }

  // Paths only, in request order, without their queries.
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : double_().requests()) paths.push_back(request["path"]);
    return paths;
  }

  fs::path tmp_dir() const { return temp_.path() / "tmp"; }

  // Downloads a path of the double into `destination`, in this process.
  DownloadResult download_to(const fs::path& destination, const std::string& path) const {
    // Calls download directly in this process, with default Args and the trusted service, for
    // tests that check one download's result rather than a whole selection.
    return download(state(Args{}), service(), double_().origin() + path, destination, {});
  }

  // Puts a release tarball into the store as if an earlier run had downloaded it. "stored" is its
  // content marker.
  void put_in_store(const std::string& name) { kt::testing::write_release(store_, name, "stored"); }

  static std::unique_ptr<Peers> peers_;
  TempDir temp_;
  fs::path store_;
  // Routes being built up during one test. Each helper installs the whole object on the double
  // after changing it.
  Json routes_ = Json::object();
};

// Out-of-class definition of the static member. It stays empty until SetUpTestSuite.
std::unique_ptr<Peers> ReleaseSelection::peers_;

TEST_F(ReleaseSelection, LatestIsDownloadedVerifiedUnpackedAndReported) {
  serve_latest();
  // A stale file inside the release directory. It shows that unpacking replaces the directory
  // instead of adding to it.
  kt::testing::write_text(store_ / kNewDir / "left-over.rpm", "from an earlier unpacking");
  const ChildRun run = select(json_args());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const auto events = json_lines(run.out);
  // One downloading event per request (tarball, then checksum file), then verifying, then
  // complete.
  EXPECT_EQ(stages_of(events),
            (std::vector<std::string>{"upgrade-downloading", "upgrade-downloading",
                                      "upgrade-verifying", "upgrade-download-complete"}));
  EXPECT_EQ(events[0]["stdout"], "Downloading " + kNew + "...");
  EXPECT_EQ(events[2]["stdout"], "Verifying checksum of downloaded version...");
  // Size of the file that ends up in the store; the event and the report must both carry it.
  const auto size = fs::file_size(store_ / kNew);
  const Json complete = {{"stage", "upgrade-download-complete"},
                         {"tarball", (store_ / kNew).string()},
                         {"tarball_size", size},
                         {"version", "2.24.06-1"},
                         {"stdout", "Download completed"}};
  EXPECT_EQ(events[3], complete);
  const Json meta = {{"tarball", (store_ / kNew).string()},
                     {"tarball_size", size},
                     {"selected_version", "2.24.06-1"}};
  // A plain selection reports only _meta with the tarball, its size and the version.
  EXPECT_EQ(report_of(run), (Json{{"_meta", meta}}));

  // The same bytes as served, unpacked afresh, and no partial file left at the top.
  EXPECT_EQ(kt::testing::sha256sum(store_ / kNew),
            kt::testing::sha256sum(double_().root() / "files" / kNew));
  EXPECT_FALSE(fs::exists(store_ / kNewDir / "left-over.rpm"));
  EXPECT_EQ(kt::testing::read_text(store_ / kNewDir / "kestrune-server.rpm"),
            "server payload latest");
  // .partial is where downloads are written before they are moved into place. It must exist and be
  // empty once the download has completed.
  EXPECT_TRUE(fs::is_empty(store_ / ".partial"));

  // Both requests carry the channel and the fixed parameters, in order.
  const auto requests = double_().requests();
  // Exactly two requests: the tarball, then its checksum, with no retries or extra queries.
  ASSERT_EQ(requests.size(), 2u);
  const std::string query = std::string("channel=release&") + kFixedQuery;
  EXPECT_EQ(requests[0], (Json{{"path", "/kestrune/latest"}, {"query", query}}));
  EXPECT_EQ(requests[1], (Json{{"path", "/kestrune/latest_checksum"}, {"query", query}}));
}

TEST_F(ReleaseSelection, ServiceAddressAndTrustFromTheEnvironment) {
  serve_latest();
  // No service is passed, so select_release must build it from KT_UPGRADE_URL and
  // KT_UPGRADE_CA_BUNDLE set in the child.
  const ReleaseContext context{store_, kInstalled, std::nullopt};
  const ChildRun run = kt::testing::run_in_child([&] {
    ::setenv("KT_UPGRADE_URL", double_().base_url().c_str(), 1);
    ::setenv("KT_UPGRADE_CA_BUNDLE", peers_->ca.ca().c_str(), 1);
    const Json report = select_release(state(json_args()), context);
    std::printf("REPORT %s\n", report.dump().c_str());
  });
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(report_of(run)["_meta"]["tarball"], (store_ / kNew).string());
  const auto requests = double_().requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string query = requests[0]["query"];
  // Only the start and end of the query are checked. The os, arch and current version between them
  // come from this machine rather than from the test.
  EXPECT_TRUE(query.starts_with("channel=release&os=")) << query;
  EXPECT_TRUE(query.ends_with("&ktversion=kt2")) << query;
}

TEST_F(ReleaseSelection, TextModeShowsEachDownloadOnStandardError) {
  serve_latest();
  const ChildRun run = select(Args{});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Verifying checksum of downloaded version...\n"), std::string::npos);
  EXPECT_NE(run.out.find("Download completed\n"), std::string::npos);
  // In text mode the per-download "Downloading" line does not go to standard output.
  EXPECT_EQ(run.out.find("Downloading"), std::string::npos);
  // Standard error is a file here, not a terminal: no redraws, one plain line per download
  // (the tarball, then its checksum file), each with its name first.
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  // Two newlines means one line per download: the tarball and its checksum file.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  EXPECT_EQ(run.err.rfind(kNew + "  ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\n" + kNew + ".checksum  "), std::string::npos) << run.err;
}

TEST_F(ReleaseSelection, ChecksumMismatchRejectsTheTarball) {
  // The digest in upper case is not the digest.
  const struct {
    std::string name;
    std::function<std::string(const std::string&)> digest;
  } cases[] = {
      {"wrong", [](const std::string&) { return std::string(64, 'a'); }},
      {"upper case",
       [](const std::string& good) {
         std::string upper = good;
         // Upper-case hex of the right digest. The comparison is case-sensitive, so this must fail
         // like a wrong digest.
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }},
  };
  for (const auto& c : cases) {
    // Each case starts with no store, so the previous case's .rejected copy does not affect this
    // one.
    fs::remove_all(store_);
    // The served checksum is derived from a tarball written the same way in another folder.
    const fs::path source = kt::testing::write_release(temp_.path() / "src", kNew, "latest");
    serve_latest(kNew, c.digest(kt::testing::sha256sum(source)));
    const ChildRun run = select(Args{});
    EXPECT_EQ(run.exit_code, 1) << c.name;
    // Standard error also holds the progress bars of both downloads.
    EXPECT_TRUE(run.err.ends_with("\nDownloaded version does not match provided checksum\n"))
        << c.name << run.err;
    EXPECT_FALSE(fs::exists(store_ / kNew)) << c.name;
    // The rejected tarball is moved to .rejected instead of being deleted or left in the store.
    EXPECT_TRUE(fs::exists(store_ / ".rejected" / kNew)) << c.name;
    EXPECT_FALSE(fs::exists(store_ / kNewDir)) << c.name;
  }
  // A later run from the store does not find it.
  Args skip;
  // skip_download with yes: only stored releases count, and the rejected copy must not be one.
  skip.skip_download = true;
  skip.yes = true;
  const ChildRun later = select(skip);
  EXPECT_EQ(later.exit_code, 1);
  EXPECT_EQ(later.err, "Cannot reach upgrade server and nothing downloaded\n");
}

TEST_F(ReleaseSelection, CorruptSecondDownloadLeavesTheVerifiedCopyAlone) {
  // The first download of the release is verified and placed in the store.
  const std::string good = serve_latest();
  // First run downloads and verifies; its digest is recorded as the good one.
  ASSERT_EQ(select(json_args()).exit_code, 0);
  ASSERT_EQ(kt::testing::sha256sum(store_ / kNew), good);

  // The same name again, corrupted on the way, against the good checksum.
  double_().put("files/" + kNew, "corrupted bytes");
  const ChildRun run = select(Args{});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with("\nDownloaded version does not match provided checksum\n"))
      << run.err;
  // The verified copy keeps its bytes; the corrupt download went to .rejected, and nothing remains
  // in .partial.
  EXPECT_EQ(kt::testing::sha256sum(store_ / kNew), good);
  EXPECT_EQ(kt::testing::read_text(store_ / ".rejected" / kNew), "corrupted bytes");
  EXPECT_FALSE(fs::exists(store_ / ".partial" / kNew));

  // A later run from the store still finds the verified release.
  Args skip = json_args();
  skip.skip_download = true;
  skip.yes = true;
  const ChildRun later = select(skip);
  ASSERT_EQ(later.exit_code, 0) << later.out << later.err;
  EXPECT_EQ(report_of(later)["_meta"]["tarball"], (store_ / kNew).string());
}

TEST_F(ReleaseSelection, ChecksumFileIsGoneAfterUse) {
  serve_latest();
  const ChildRun run = select(json_args());
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The checksum file was downloaded into the child's TMPDIR and must be removed after
  // verification.
  EXPECT_TRUE(fs::is_empty(tmp_dir()));
  EXPECT_EQ(requested_paths(),
            (std::vector<std::string>{"/kestrune/latest", "/kestrune/latest_checksum"}));
}

TEST_F(ReleaseSelection, IgnoreChecksumFetchesNoChecksumFile) {
  serve_latest(kNew, std::string(64, '0'));
  Args args = json_args();
  args.ignore_checksum = true;
  args.debug = true;
  const ChildRun run = select(args);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // With ignore_checksum only the tarball is requested. Success with the served checksum never
  // fetched shows it was not consulted.
  EXPECT_EQ(requested_paths(), std::vector<std::string>{"/kestrune/latest"});
  EXPECT_EQ(report_of(run)["_meta"]["selected_version"], "2.24.06-1");
  EXPECT_NE(run.out.find("Download " + (store_ / kNew).string() + " of size " +
                         std::to_string(fs::file_size(store_ / kNew)) + "\n"),
            std::string::npos)
      << run.out;
}

TEST_F(ReleaseSelection, RedirectsAreFollowedOverHttpsOnly) {
  serve_latest();
  // The name comes from the final answer, not from the redirect.
  routes_["/kestrune/moved"] = routes_["/kestrune/latest"];
  routes_["/kestrune/latest"] = {{"location", double_().origin() + "/kestrune/moved"},
                                 {"disposition", "attachment; filename=wrong.tar.gz"}};
  double_().set_routes(routes_);
  ChildRun run = select(json_args());
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(report_of(run)["_meta"]["tarball"], (store_ / kNew).string());
  EXPECT_FALSE(fs::exists(store_ / "wrong.tar.gz"));

  // Redirect to plain http on the double's own port. Following it is refused with curl's protocol
  // error, and nothing is saved.
  routes_["/kestrune/latest"] = {
      {"location", "http://127.0.0.1:" + std::to_string(double_().port()) + "/kestrune/moved"}};
  double_().set_routes(routes_);
  fs::remove_all(store_);
  Args args;
  args.debug = true;
  run = select(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Protocol \"http\" not supported"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("Could not download latest version from upgrade server\n"));
  EXPECT_FALSE(fs::exists(store_ / kNew));
}

TEST_F(ReleaseSelection, TruncatedDownloadNeverBecomesARelease) {
  serve_latest();
  // The double stops sending the tarball after 100 bytes.
  routes_["/kestrune/latest"]["truncate"] = 100;
  double_().set_routes(routes_);
  Args args;
  args.debug = true;
  const ChildRun run = select(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Could not download: Failed to download " + double_().base_url() +
                         "/latest to " + (store_ / kNew).string() + " for: "),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.err.ends_with("Could not download latest version from upgrade server\n"));
  EXPECT_FALSE(fs::exists(store_ / kNew));
  // The truncated bytes stay in .partial and never reach the store under the release name.
  EXPECT_EQ(fs::file_size(store_ / ".partial" / kNew), 100u);

  Args skip;
  skip.skip_download = true;
  skip.yes = true;
  // The truncated file does not count as a stored release.
  EXPECT_EQ(select(skip).err, "Cannot reach upgrade server and nothing downloaded\n");
}

TEST_F(ReleaseSelection, FailedDownloadsOfTheLatestStopWithOneMessage) {
  const struct {
    std::string name;
    std::function<void(Json&)> change;
    std::string debug_detail;
  } cases[] = {
      // The download's own failure text is exactly this, not wrapped in "Failed to download".
      {"no file name", [](Json& r) { r["/kestrune/latest"].erase("disposition"); },
       "Could not download: No file name given to save download\n"},
      {"no filename= piece",
       [](Json& r) { r["/kestrune/latest"]["disposition"] = "attachment; name=x.tar.gz"; },
       "Could not download: No file name given to save download\n"},
      {"status 404", [](Json& r) { r["/kestrune/latest"]["status"] = 404; }, "to None for: "},
      {"status 503 for the checksum",
       [](Json& r) { r["/kestrune/latest_checksum"]["status"] = 503; },
       "Could not download checksum: Failed to download "},
  };
  for (const auto& c : cases) {
    fs::remove_all(store_);
    // Routes reset per case, so one case's change does not carry into the next.
    routes_ = Json::object();
    serve_latest();
    // The change is applied to the fixture's routes_ and then installed on the double.
    c.change(routes_);
    double_().set_routes(routes_);
    Args args;
    args.debug = true;
    const ChildRun run = select(args);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_NE(run.err.find(c.debug_detail), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_TRUE(run.err.ends_with("Could not download latest version from upgrade server\n"))
        << c.name << "\n"
        << run.err;
  }
}

// The name the service gives decides which directory the unpacking replaces: a name that
// is not a release tarball's fails the download before anything is written, and the store
// with the releases in it stays as it was.
TEST_F(ReleaseSelection, ANameThatIsNotAReleaseTouchesNothing) {
  // A release already unpacked in the store, so the snapshot includes its directory.
  put_in_store("kestrune-2.24.05-12.el8.x86_64.tar.gz");
  ASSERT_FALSE(unpack_release(store_ / "kestrune-2.24.05-12.el8.x86_64.tar.gz", store_).failed);
  // Lists every path under temp_, sorted, so any file or directory created by a failed run changes
  // the result.
  const auto listing = [this] {
    return kt::testing::shell("cd '" + temp_.path().string() + "' && find . | sort");
  };
  // select() creates tmp_dir itself. Creating it before the snapshot keeps the listings equal.
  fs::create_directories(tmp_dir());
  const std::string before = listing();
  // Names that differ from a release tarball's name: no version, wrong extension, a different
  // prefix, or a version without a release number.
  for (const std::string name :
       {"..tar.gz", ".tgz", "kestrune.tar.gz", "kestrune-2.24.06-1.el8.x86_64.zip",
        "kestrune-server-2.24.06-1.el8.x86_64.tar.gz", "kestrune-2.24.06.el8.x86_64.tgz"}) {
    routes_ = Json::object();
    serve_latest(name);
    Args args;
    args.debug = true;
    const ChildRun run = select(args);
    EXPECT_EQ(run.exit_code, 1) << name << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find("Could not download: Failed to download " + double_().base_url() +
                           "/latest to None for: '" + name + "' is not a release file name\n"),
              std::string::npos)
        << name << "\n"
        << run.err;
    EXPECT_TRUE(run.err.ends_with("Could not download latest version from upgrade server\n"))
        << name << "\n"
        << run.err;
    // The store, .partial and tmp are exactly as before, so the bad name was refused before
    // anything was written.
    EXPECT_EQ(listing(), before) << name;
  }
}

TEST_F(ReleaseSelection, FileNameIsOnlyTheLastComponent) {
  const fs::path source = kt::testing::write_release(double_().root() / "files", kNew);
  // A disposition whose filename carries directory parts.
  routes_["/kestrune/hostile"] = {{"file", "files/" + kNew},
                                  {"disposition", "attachment; filename='../../etc/passwd'"}};
  double_().set_routes(routes_);
  // Destination does not exist yet. The final listing shows download creating it together with its
  // .partial folder.
  const fs::path destination = temp_.path() / "a" / "b";
  const DownloadResult result = download_to(destination, "/kestrune/hostile");
  ASSERT_FALSE(result.failed) << result.error;
  // Only "passwd", the last part of the given name, is used, under the destination; nothing is
  // written outside it.
  EXPECT_EQ(result.value.path, destination / "passwd");
  EXPECT_EQ(result.value.bytes, fs::file_size(source));
  EXPECT_EQ(kt::testing::sha256sum(destination / "passwd"), kt::testing::sha256sum(source));
  EXPECT_EQ(kt::testing::shell("cd '" + temp_.path().string() + "' && find . | sort"),
            ".\n./a\n./a/b\n./a/b/.partial\n./a/b/passwd\n");
  EXPECT_FALSE(fs::exists(temp_.path() / "etc"));
}

TEST_F(ReleaseSelection, UntrustedServerIsRefused) {
  serve_latest();
  // Two bundles: a CA the double was not built with, and no bundle.
  for (const std::optional<fs::path>& bundle :
       {std::optional<fs::path>(peers_->other_ca.ca()), std::optional<fs::path>()}) {
    UpdateService untrusted = service();
    untrusted.ca_bundle = bundle;
    Args args;
    args.debug = true;
    const ChildRun run = select(args, untrusted);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Could not download: Failed to download " + double_().base_url() +
                           "/latest to None for: "),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.err.ends_with("Could not download latest version from upgrade server\n"));
    // The handshake fails before any request reaches the double's handler.
    EXPECT_TRUE(double_().requests().empty());
    EXPECT_FALSE(fs::exists(store_ / kNew));
  }
}

TEST_F(ReleaseSelection, UnreachableServiceStopsUnlessListing) {
  UpdateService unreachable = service();
  // Port 1 on loopback, where the double does not listen, so every connection fails.
  unreachable.upgrade_url = "https://127.0.0.1:1/kestrune";
  ChildRun run = select(Args{}, unreachable);
  EXPECT_EQ(run.exit_code, 1);
  // Without debug the failure is this single line.
  EXPECT_EQ(run.err, "Could not download latest version from upgrade server\n");

  Args select_args;
  select_args.select_version = true;
  select_args.debug = true;
  run = select(select_args, unreachable);
  EXPECT_EQ(run.exit_code, 1);
  // Asking to choose a version needs the listing. When the query fails, the run stops with these
  // two lines.
  EXPECT_EQ(run.err,
            "Invalid response from upgrade server\n"
            "Cannot get available versions from upgrade server\n");

  // Listing goes on with the store alone.
  put_in_store("kestrune-2.24.9-3.el8.x86_64.tar.gz");
  put_in_store("kestrune-2.24.10-1.el8.x86_64.tar.gz");
  Args list;
  list.list_versions = true;
  run = select(list, unreachable);
  EXPECT_EQ(run.exit_code, 0);
  // Expected listing: 2.24.9-3 comes first and is reported as latest, although 2.24.10-1 is also
  // stored.
  EXPECT_EQ(run.out,
            "Checking available versions to upgrade to...\n"
            "NOTE: (*) after version means it is available offline\n"
            "\n"
            "Available Upgrade Targets:\n"
            "2.24.9-3 (*)\n"
            "2.24.10-1 (*)\n"
            "\n"
            "Latest Available Version: 2.24.9-3\n"
            "Currently Installed Version: 2.24.05-12\n");

  // With no store and no service the target list is empty and latest is None.
  fs::remove_all(store_);
  run = select(list, unreachable);
  EXPECT_NE(run.out.find("Available Upgrade Targets:\n\nLatest Available Version: None\n"),
            std::string::npos)
      << run.out;
}

TEST_F(ReleaseSelection, ListingJoinsOnlineAndOfflineVersions) {
  answer_versions(Json{{"latest", "2.24.10-1"},
                       {"available",
                        {{{"version", "2.24.05-11"}, {"url", "https://x/a"}},
                         {{"version", "2.24.06-1"}, {"url", "https://x/b"}},
                         {{"version", "2.24.10-1"}, {"url", "https://x/c"}}}}}
                      .dump());
  put_in_store("kestrune-2.24.9-3.el8.x86_64.tar.gz");
  put_in_store("kestrune-2.24.10-1.el8.x86_64.tar.gz");
  // Older than the installed 2.24.05-12, so it must not appear among the targets.
  put_in_store("kestrune-2.24.05-01.el8.x86_64.tar.gz");  // older than installed

  Args list;
  list.list_versions = true;
  // Channel beta must reach the versions query in place of the default release.
  list.channel = "beta";
  ChildRun run = select(list);
  EXPECT_EQ(run.exit_code, 0);
  // Offline versions come first with (*). 2.24.06-1 is online only; 2.24.10-1 is online and
  // stored, so it appears once, as offline. 2.24.05-11 is older than installed and left out.
  EXPECT_EQ(run.out,
            "Checking available versions to upgrade to...\n"
            "NOTE: (*) after version means it is available offline\n"
            "\n"
            "Available Upgrade Targets:\n"
            "2.24.9-3 (*)\n"
            "2.24.10-1 (*)\n"
            "2.24.06-1\n"
            "\n"
            "Latest Available Version: 2.24.9-3\n"
            "Currently Installed Version: 2.24.05-12\n");
  EXPECT_EQ(double_().requests().front(),
            (Json{{"path", "/kestrune/versions"},
                  {"query", std::string("channel=beta&") + kFixedQuery}}));

  list.json = true;
  // Even with debug, the JSON listing must be the output's last line.
  list.debug = true;  // the listing stays one plain line
  run = select(list);
  EXPECT_EQ(run.exit_code, 0);
  const auto lines = json_lines(run.out);
  ASSERT_FALSE(lines.empty()) << run.out;
  const std::string expected =
      R"({"current": "2.24.05-12", "latest": "2.24.9-3", "online": ["2.24.10-1", "2.24.06-1"], )"
      R"("offline": ["2.24.9-3", "2.24.10-1"], "targets": ["2.24.9-3", "2.24.10-1", "2.24.06-1"]})";
  EXPECT_TRUE(run.out.ends_with(expected + "\n")) << run.out;
}

TEST_F(ReleaseSelection, OfferedVersionsBecomeTargets) {
  const std::string url11 = offer("kestrune-2.24.05-11.el8.x86_64.tar.gz");
  const std::string url12 = offer("kestrune-2.24.05-12.el8.x86_64.tar.gz");
  const std::string url61 = offer("kestrune-2.24.06-1.el8.x86_64.tar.gz");
  answer_versions(Json{{"latest", "2.24.06-1"},
                       {"available",
                        {{{"version", "2.24.05-11"}, {"url", url11}},
                         {{"version", "2.24.05-12"}, {"url", url12}},
                         {{"version", "2.24.06-1"}, {"url", url61}}}}}
                      .dump());
  const struct {
    bool download_only;
    Json targets;
  } cases[] = {
      {false, {{"2.24.05-12", url12}, {"2.24.06-1", url61}}},
      {true, {{"2.24.05-11", url11}, {"2.24.05-12", url12}, {"2.24.06-1", url61}}},
  };
  for (const auto& c : cases) {
    Args args = json_args();
    args.download_only = c.download_only;
    args.selected_version = "2.24.06-1";
    const ChildRun run = select(args);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto events = json_lines(run.out);
    ASSERT_GE(events.size(), 3u) << run.out;
    EXPECT_EQ(events[0], (Json{{"stage", "upgrade-checking"},
                               {"stdout", "Checking available versions to upgrade to..."}}));
    EXPECT_EQ(events[1], (Json{{"stage", "latest-version"},
                               {"version", "2.24.06-1"},
                               {"stdout", "Latest version detected: 2.24.06-1"}}));
    EXPECT_EQ(events[2], (Json{{"stage", "selected-version"},
                               {"version", "2.24.06-1"},
                               {"stdout", "Selected version: 2.24.06-1"}}));
    // In both modes the chosen release is downloaded and unpacked.
    EXPECT_TRUE(fs::is_directory(store_ / kNewDir));
    if (c.download_only) {
      // A download-only run ends after unpacking, without a report.
      EXPECT_EQ(report_of(run), Json());
      continue;
    }
    const Json meta = report_of(run)["_meta"];
    EXPECT_EQ(meta["latest"], "2.24.06-1");
    EXPECT_EQ(meta["targets"], c.targets);
    EXPECT_EQ(meta["tarball"], (store_ / kNew).string());
    EXPECT_EQ(meta["selected_version"], "2.24.06-1");
  }
}

TEST_F(ReleaseSelection, ChosenVersionAndItsChecksumComeFromItsUrl) {
  const std::string url = offer(kNew);
  answer_versions(
      Json{{"latest", "2.24.06-1"}, {"available", {{{"version", "2.24.06-1"}, {"url", url}}}}}
          .dump());
  Args args = json_args();
  args.selected_version = "2.24.06-1";
  // skip_download does not stop the query and download when a version is named.
  args.skip_download = true;  // still queries and downloads, then takes it from the store
  const ChildRun run = select(args);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto requests = double_().requests();
  const std::string fixed = std::string("id=7&") + kFixedQuery;
  // Three requests: the versions listing, then the tarball and the checksum at the offered URL.
  ASSERT_EQ(requests.size(), 3u);
  // The offered URL's id=7 comes first, then the fixed parameters.
  EXPECT_EQ(requests[1], (Json{{"path", "/kestrune/releases/" + kNew}, {"query", fixed}}));
  EXPECT_EQ(requests[2],
            (Json{{"path", "/kestrune/releases/" + kNew + ".checksum"}, {"query", fixed}}));
  const Json meta = report_of(run)["_meta"];
  EXPECT_EQ(meta["selected_version"], "2.24.06-1");
  EXPECT_EQ(meta["tarball"], (store_ / kNew).string());
  EXPECT_EQ(meta["tarball_size"], fs::file_size(store_ / kNew));
  // Runs that take the release from the store also report file_size, equal to tarball_size.
  EXPECT_EQ(meta["file_size"], fs::file_size(store_ / kNew));
}

TEST_F(ReleaseSelection, VersionChoicesThatCannotBeDownloaded) {
  const std::string url = offer(kNew, /*with_checksum=*/false);
  answer_versions(Json{{"latest", "2.24.06-1"},
                       {"available",
                        {{{"version", "2.24.05-11"}, {"url", url}},
                         {{"version", "2.24.06-1"}, {"url", url}},
                         {{"version", "2.24.07-1"}},
                         {{"version", "2.24.08-1"}, {"url", "file:///etc/hostname"}},
                         {{"version", "2.24.09-1"}, {"url", double_().origin() + "/kestrune/unnamed"}}}}}
                      .dump());
  // A route that answers with bytes but no Content-Disposition, so no file name can be taken from
  // it.
  routes_["/kestrune/unnamed"] = {{"body", "release bytes"}};
  double_().set_routes(routes_);
  const struct {
    std::optional<std::string> selected;
    std::string message;
  } cases[] = {
      // Older than installed, so not a target.
      {"2.24.05-11", "No download URL given for version 2.24.05-11"},
      // Offered without a URL.
      {"2.24.07-1", "No download URL given for version 2.24.07-1"},
      // --select-version with no one to answer the prompt.
      {std::nullopt, "No download URL given for version None"},
      // Offered, but its checksum file is missing.
      {"2.24.06-1",
       "Could not download version 2.24.06-1 from upgrade server for reasons: Could not download "
       "checksum: Failed to download " +
           checksum_url(url) + " to None for: "},
      // Releases come over HTTPS only, never from a local file.
      {"2.24.08-1",
       "Could not download version 2.24.08-1 from upgrade server for reasons: Could not download: "
       "Failed to download file:///etc/hostname to None for: Protocol \"file\" not supported"},
      // An answer that names no file.
      {"2.24.09-1",
       "Could not download version 2.24.09-1 from upgrade server for reasons: Could not download: "
       "No file name given to save download"},
  };
  for (const auto& c : cases) {
    Args args = json_args();
    // A named version sets selected_version. Otherwise select_version asks at a prompt that reads
    // end of input.
    args.selected_version = c.selected;
    args.select_version = !c.selected;
    const ChildRun run = select(args);
    EXPECT_EQ(run.exit_code, 1);
    const auto events = json_lines(run.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["stage"], "upgrade-server-error");
    EXPECT_TRUE(events.back()["stderr"].get<std::string>().starts_with(c.message))
        << events.back().dump();
    // Failures without a file name must be the whole stderr text, not merely its start.
    if (c.message.ends_with("No file name given to save download")) {
      EXPECT_EQ(events.back()["stderr"], c.message);
    }
  }
  // Without a checksum file the tarball stays an eligible release.
  EXPECT_TRUE(fs::exists(store_ / kNew));
  EXPECT_FALSE(fs::exists(store_ / "hostname"));
}

TEST_F(ReleaseSelection, VersionAnswersThatAreNotUsable) {
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {"<html>not json</html>", 200},
      {"[1, 2]", 200},
      {R"({"latest": "2.24.06-1", "available": []})", 500},
      {"", 200},
  };
  // Each of these answers — not JSON, not an object, status 500, empty body — gives the same
  // single message.
  for (const auto& c : cases) {
    answer_versions(c.body, c.status);
    Args args;
    args.select_version = true;
    const ChildRun run = select(args);
    EXPECT_EQ(run.exit_code, 1) << c.body;
    EXPECT_EQ(run.err, "Cannot get available versions from upgrade server\n") << c.body;
  }
}

TEST_F(ReleaseSelection, OversizedListingIsAFailedQuery) {
  // A well-formed listing, padded past 64 MiB: refused, not read into memory whole.
  const std::string url = offer(kNew);
  const Json listing{{"latest", "2.24.06-1"},
                     {"available", {{{"version", "2.24.06-1"}, {"url", url}}}},
                     {"padding", std::string((std::size_t{64} << 20) + 1, 'x')}};
  double_().put("files/versions.json", listing.dump());
  routes_["/kestrune/versions"] = {{"file", "files/versions.json"}};
  double_().set_routes(routes_);
  Args args;
  args.select_version = true;
  const ChildRun run = select(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Cannot get available versions from upgrade server\n");
  // Removes the large file from the shared double's folder, since the double outlives this test.
  fs::remove(double_().root() / "files/versions.json");
}

TEST_F(ReleaseSelection, OddAvailableEntriesAreLeftOut) {
  const std::string url = offer(kNew);
  // A non-string latest is reported as null.
  answer_versions(Json{{"latest", 7},
                       {"available",
                        {"2.24.08-1",
                         5,
                         nullptr,
                         Json::object(),
                         {{"version", 2024}},
                         {{"version", "newest"}, {"url", url}},
                         {{"version", "2.24.06-1"}, {"url", url}},
                         {{"version", "2.24.07-1"}, {"url", {{"nested", true}}}}}}}
                      .dump());
  Args args = json_args();
  args.selected_version = "2.24.06-1";
  const ChildRun run = select(args);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json meta = report_of(run)["_meta"];
  EXPECT_EQ(meta["latest"], nullptr);
  // Of the entries, only objects whose version is a release version string stay. A non-string url
  // is kept as null instead of dropping the entry.
  EXPECT_EQ(meta["targets"], (Json{{"2.24.06-1", url}, {"2.24.07-1", nullptr}}));
}

TEST_F(ReleaseSelection, NothingNewerFallsBackToTheStore) {
  answer_versions(
      R"({"latest": "2.24.05-11", "available": [{"version": "2.24.05-11", "url": "https://x/y"}]})");
  // The stored release equals the installed version. With nothing newer offered it is used instead
  // of failing.
  put_in_store("kestrune-2.24.05-12.el8.x86_64.tar.gz");
  Args args = json_args();
  args.select_version = true;
  args.yes = true;
  const ChildRun run = select(args);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto events = json_lines(run.out);
  // No download stages: checking twice, then the stored release reported as complete.
  EXPECT_EQ(stages_of(events), (std::vector<std::string>{"upgrade-checking", "upgrade-checking",
                                                         "upgrade-download-complete"}));
  EXPECT_EQ(events[1]["stdout"], "No new upgrades available, using current server version");
  EXPECT_EQ(events[2]["stdout"], "Using latest download: 2.24.05-12");
  const std::string tarball = (store_ / "kestrune-2.24.05-12.el8.x86_64.tar.gz").string();
  const auto size = fs::file_size(tarball);
  EXPECT_EQ(report_of(run)["_meta"], (Json{{"tarball", tarball},
                                           {"tarball_size", size},
                                           {"selected_version", "2.24.05-12"},
                                           {"file_size", size}}));
}

TEST_F(ReleaseSelection, SkipDownloadTakesTheStore) {
  Args args = json_args();
  args.skip_download = true;
  args.yes = true;
  ChildRun run = select(args);
  EXPECT_EQ(run.exit_code, 1);
  // With an empty store there is nothing to select.
  EXPECT_EQ(json_lines(run.out).back(),
            (Json{{"stage", "upgrade-server-error"},
                  {"stderr", "Cannot reach upgrade server and nothing downloaded"}}));

  put_in_store("kestrune-2.24.10-1.el8.x86_64.tar.gz");
  put_in_store("kestrune-2.24.9-3.el8.x86_64.tar.gz");
  // Older than installed, so not eligible.
  put_in_store("kestrune-2.24.05-11.el8.x86_64.tar.gz");
  run = select(args);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The expected choice among the stored releases is 2.24.9-3, not 2.24.10-1.
  const std::string chosen = (store_ / "kestrune-2.24.9-3.el8.x86_64.tar.gz").string();
  const Json meta = report_of(run)["_meta"];
  EXPECT_EQ(meta["selected_version"], "2.24.9-3");
  EXPECT_EQ(meta["tarball"], chosen);
  EXPECT_EQ(meta["file_size"], fs::file_size(chosen));
  EXPECT_TRUE(fs::is_directory(store_ / "kestrune-2.24.9-3.el8.x86_64"));
  // Only the chosen release is unpacked.
  EXPECT_FALSE(fs::exists(store_ / "kestrune-2.24.10-1.el8.x86_64"));
  // skip_download with --yes makes no request to the service.
  EXPECT_TRUE(double_().requests().empty());

  // Without --yes the prompt gets no answer.
  args.yes = false;
  // Without yes the prompt reads end of input and the run ends with a user error.
  run = select(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(json_lines(run.out).back(),
            (Json{{"stage", "user-error"}, {"stderr", "Specified version that does not exist"}}));
}

TEST_F(ReleaseSelection, UpgradeOnlyLeavesServiceAndStoreAlone) {
  serve_latest();
  put_in_store(kNew);
  for (const bool download_only : {false, true}) {
    Args args = json_args();
    // With upgrade_only set, selection does nothing: no request and no unpacking.
    args.upgrade_only = "/tmp/report.json";
    args.download_only = download_only;
    const ChildRun run = select(args);
    EXPECT_EQ(run.exit_code, 0);
    // A download-only run prints nothing. Otherwise the report is an empty _meta.
    EXPECT_EQ(run.out, download_only ? "" : "REPORT {\"_meta\":{}}\n");
  }
  EXPECT_TRUE(double_().requests().empty());
  EXPECT_FALSE(fs::exists(store_ / kNewDir));
}

}  // namespace
}  // namespace kt::upgrade
