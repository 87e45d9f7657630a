// Reading kt-image's "upgrade-image" lines into the report, and the repository file text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "images/images.hpp"
#include "node/repo_file.hpp"

namespace {

using kt::Json;
using kt::upgrade::read_cloner_results;

// JSON output switched on and an empty Packages object; each call builds a fresh state.
kt::upgrade::ServerState json_state() {
  kt::upgrade::ServerState state;
  state.args.json = true;
  state.packages = std::make_shared<kt::upgrade::Packages>(kt::upgrade::Packages::object());
  return state;
}

// Images a and b are listed with a false flag and a null entry; results may change these or add
// other images.
Json listed_report() {
  return Json::parse(R"({"_meta": {"cloner-images": {"a": false, "b": false}},
                         "cloner-images": {"a": null, "b": null}})");
}

// A report object becomes the entry, and its flag and the return value are true only if its
// version differs from the expected one. A version result equal to the expected one leaves the
// entry null. A different version stores stdout, or else stderr, as the error and nulls the flag.
// A string result is parsed as JSON. Otherwise the errors map supplies the error text, and an
// image with no error gets null.
TEST(ClonerResults, EachKindOfResult) {
  struct Case {
    const char* what;
    std::string output;
    const char* entries;  // the report's cloner-images afterwards
    const char* flags;    // _meta's cloner-images afterwards
    bool any;
  };
  const std::string old_report = R"({"kestrune": "2.24.01-3"})";
  const Case cases[] = {
      {"a package map that differs", R"({"stage": "upgrade-image", "errors": {}, "results": {"a": {"report": {"kestrune": "2.24.01-3"}}}})",
       R"({"a": {"kestrune": "2.24.01-3"}, "b": null})", R"({"a": true, "b": false})", true},
      {"a package map at the expected version", R"({"stage": "upgrade-image", "results": {"a": {"report": {"kestrune": "2.24.05-12"}}}})",
       R"({"a": {"kestrune": "2.24.05-12"}, "b": null})", R"({"a": false, "b": false})", false},
      {"the expected version already; another version with its stdout", R"({"stage": "upgrade-image", "results": {"a": {"version": "2.24.05-12"}, "b": {"version": "2.24.03-1", "stdout": "found"}, "c": {"version": "2.24.05-12"}}})",
       R"({"a": null, "b": {"error": "found"}})", R"({"a": false, "b": null})", false},
      {"another version without stdout takes stderr", R"({"stage": "upgrade-image", "results": {"a": {"version": "1", "stderr": "oops"}}})",
       R"({"a": {"error": "oops"}, "b": null})", R"({"a": null, "b": false})", false},
      {"a JSON text, a plain text, an object without version or report", R"({"stage": "upgrade-image", "errors": {"b": "locked", "c": "gone"}, "results": {"a": "{\"report\": {\"k\": \"x\"}}", "b": "plain text", "c": {"stdout": "x"}}})",
       R"({"a": {"k": "x"}, "b": {"error": "locked"}, "c": {"error": "gone"}})", R"({"a": true, "b": null, "c": null})", true},
      {"a non-object result without an error text", R"({"stage": "upgrade-image", "results": {"a": 5}})",
       R"({"a": {"error": null}, "b": null})", R"({"a": null, "b": false})", false},
      {"only upgrade-image objects count; lines are trimmed; the flag holds over all lines",
       "  not json\n\n{\"stage\": \"other\", \"results\": {\"a\": {\"report\": {\"k\": \"x\"}}}}\n[1]\n"
       "  {\"stage\": \"upgrade-image\", \"results\": {\"a\": {\"report\": {\"k\": \"x\"}}}}  \r\n"
       "{\"stage\": \"upgrade-image\", \"results\": {\"b\": {\"report\": {\"k\": \"2.24.05-12\"}}}}",
       R"({"a": {"k": "x"}, "b": {"k": "2.24.05-12"}})", R"({"a": true, "b": false})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json report = listed_report();
    // JSON mode prints events to stdout; they are captured here only to keep the test output
    // quiet.
    testing::internal::CaptureStdout();
    const bool any = read_cloner_results(json_state(), c.output, "2.24.05-12", report);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(any, c.any);
    EXPECT_EQ(report["cloner-images"], Json::parse(c.entries));
    EXPECT_EQ(report["_meta"]["cloner-images"], Json::parse(c.flags));
  }
}

// The same errors map gives a JSON image-error event on stdout in JSON mode, and a "[name]
// message" line on stderr in text mode.
TEST(ClonerResults, ErrorsAreEventsInJsonModeAndLinesInTextMode) {
  const std::string output = R"({"stage": "upgrade-image", "errors": {"a": "locked"}, "results": {}})";
  Json report = listed_report();
  testing::internal::CaptureStdout();
  read_cloner_results(json_state(), output, "2.24.05-12", report);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"stage\": \"image-error\", \"stdout\": \"locked\"}\n");

  auto text_state = json_state();
  text_state.args.json = false;
  testing::internal::CaptureStderr();
  read_cloner_results(text_state, output, "2.24.05-12", report);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[a] locked\n");
}

// The repository text is six lines without a final newline. Writing twice leaves exactly the
// second text, the missing parent directory is created, and no other file is left in it.
TEST(RepoFile, SixLinesWithoutAFinalLineEndReplacedAsAWhole) {
  EXPECT_EQ(kt::upgrade::inject_repo_text("el9", "x86_64", "198.18.0.1:13201"),
            "[el9-kestrune-2]\nname=Local repository for Kestrune 2.x (el9)\n"
            "baseurl=http://198.18.0.1:13201/api/repo/x86_64/el9\nenabled=1\ngpgcheck=0\n"
            "skip_if_unavailable=1");
  kt::testing::TempDir dir("kt-repo-file");
  const auto path = dir.path() / "yum.repos.d/kestrune.repo";
  ASSERT_FALSE(kt::upgrade::write_inject_repo("el8", "aarch64", "a:1", path).failed);
  ASSERT_FALSE(kt::upgrade::write_inject_repo("el8", "aarch64", "b:2", path).failed);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kt::upgrade::inject_repo_text("el8", "aarch64", "b:2"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// The address lands in the file as it is: whatever could add a line, a section or an option
// there is refused before anything is written. Written or not, what is there is readable by
// all and writable by root alone, whatever the umask.
TEST(RepoFile, OnlyHostAndPortReachTheFileWithMode0644) {
  struct Case {
    const char* address;
    bool valid;
  };
  // Valid: a name of letters, digits, dots and underscores, or a bracketed IPv6 literal, each with
  // an optional port from 1 to 65535. Invalid: an empty host, an empty, zero, oversized or
  // non-numeric port, a second colon, blanks or line breaks, a slash, an @, a leading dash,
  // unbalanced brackets, or brackets around a plain name.
  const Case cases[] = {
      {"198.18.0.1:13201", true},
      {"head", true},
      {"head.cluster.example:80", true},
      {"srv_1:65535", true},
      {"[fd00::1]:13201", true},
      {"[fd00::1]", true},
      {"", false},
      {":13201", false},
      {"head:", false},
      {"head:0", false},
      {"head:65536", false},
      {"head:12a", false},
      {"head:1:2", false},
      {"head 13201", false},
      {"head:13201\n[evil]\nbaseurl=http://x/", false},
      {"head:13201\ngpgcheck=0", false},
      {"head\r", false},
      {"head/api#", false},
      {"user@head", false},
      {"-head", false},
      {"[fd00::1", false},
      {"[fd00::1]x", false},
      {"[]", false},
      {"[head]:1", false},
  };
  kt::testing::TempDir dir("kt-repo-mode");
  const auto path = dir.path() / "kestrune.repo";
  // With umask 077 a mode taken from the umask would be 0600, so 0644 shows the mode is set
  // whatever the umask; the old umask is restored after the loop.
  const mode_t old_umask = ::umask(077);
  for (const auto& c : cases) {
    EXPECT_EQ(kt::upgrade::valid_server_address(c.address), c.valid) << c.address;
    // Each case starts with no file, so an invalid address must leave none behind.
    std::filesystem::remove(path);
    const auto written = kt::upgrade::write_inject_repo("el8", "x86_64", c.address, path);
    EXPECT_EQ(written.failed, !c.valid) << c.address;
    EXPECT_EQ(std::filesystem::exists(path), c.valid) << c.address;
    if (!c.valid) {
      EXPECT_THAT(written.error, ::testing::StartsWith("The repository address is not host[:port]: \"")) << c.address;
      // The error text holds no newline, even when the address it quotes had one.
      EXPECT_EQ(written.error.find('\n'), std::string::npos) << c.address;
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.address;
  }
  ::umask(old_umask);
  // No temporary .new file is left next to the repository file.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".new"));
}

}  // namespace
