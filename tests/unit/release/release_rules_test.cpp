// Pure rules of the update service client and the release store.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "front/inventory.hpp"
#include "release/http_stream.hpp"
#include "release/release_store.hpp"
#include "release/settings.hpp"
#include "release/update_service.hpp"

namespace kt::upgrade {
namespace {

namespace fs = std::filesystem;

TEST(ContentDisposition, FileNameFromEitherQuoteKindAndOnlyItsLastComponent) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {R"(attachment; filename="kestrune-2.24.06-1.el8.x86_64.tar.gz")",
       "kestrune-2.24.06-1.el8.x86_64.tar.gz"},
      {"attachment;filename='release.tgz'", "release.tgz"},
      {"attachment; filename=plain.tar.gz; size=12", "plain.tar.gz"},
      {"  filename=\"mixed.tgz'  ;attachment", "mixed.tgz"},
      {R"(attachment; filename="../../etc/passwd")", "passwd"},
      {"attachment; filename=/abs/dir/name.tgz", "name.tgz"},
      // Only one quote is taken from each end.
      {R"(attachment; filename=""twice"")", "\"twice\""},
      // The first filename= piece counts; filename*= is another parameter.
      {"attachment; filename*=UTF-8''x.tgz; filename=y.tgz; filename=z.tgz", "y.tgz"},
      {"attachment", std::nullopt},
      {"attachment; name=x.tgz", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {R"(attachment; filename="")", std::nullopt},
      {"attachment; filename=..", std::nullopt},
      {"attachment; filename=dir/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, name] : cases) {
    EXPECT_EQ(disposition_file_name(header), name) << header;
  }
}

TEST(ChecksumUrl, InsertedBeforeTheFirstQuestionMark) {
  const std::map<std::string, std::string> cases = {
      {"https://h/r/file.tgz?id=7", "https://h/r/file.tgz.checksum?id=7"},
      {"https://h/r/a.tar.gz?x=1?y=2", "https://h/r/a.tar.gz.checksum?x=1?y=2"},
      {"https://h/r/a.tar.gz", "https://h/r/a.tar.gz.checksum"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(checksum_url(url), expected) << url;
}

TEST(Query, FormEncodedInOrderWithoutValuelessParameters) {
  const QueryParams params = {{"channel", std::nullopt},
                              {"os", "el8"},
                              {"currentver", "2.24.05-12.el8.x86_64"},
                              {"odd", "a b&c=d/é"},
                              {"ktversion", "kt2"}};
  EXPECT_EQ(form_encode(params),
            "os=el8&currentver=2.24.05-12.el8.x86_64&odd=a+b%26c%3Dd%2F%C3%A9&ktversion=kt2");
  EXPECT_EQ(with_query("https://h/file.tgz?id=7", {{"os", "el9"}}),
            "https://h/file.tgz?id=7&os=el9");
  EXPECT_EQ(with_query("https://h/kestrune/latest", {{"os", "el9"}}),
            "https://h/kestrune/latest?os=el9");
  EXPECT_EQ(with_query("https://h/kestrune/latest", {{"channel", std::nullopt}}),
            "https://h/kestrune/latest");
}

TEST(ChecksumFile, FirstFieldAfterTrimming) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"abc123  kestrune.tar.gz\n", "abc123"},
      {"\n\t abc123\n", "abc123"},
      {"abc123", "abc123"},
      {"   \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(checksum_field(text), field) << text;
}

TEST(TarballName, VersionBetweenFirstDashAndLastEl) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"kestrune-2.24.05-12.el8.x86_64.tar.gz", "2.24.05-12"},
      {"word-2.24.10-1.el9.aarch64.tgz", "2.24.10-1"},
      {"kestrune-2.24.05-12.el8.x86_64.el9.tgz", "2.24.05-12.el8.x86_64"},
      {"kestrune-server-2.24.05-12.el8.x86_64.tar.gz", "server-2.24.05-12"},
      {"nodash.el8.tar.gz", std::nullopt},
      {"kestrune-2.24.05-12.tar.gz", std::nullopt},
      {"x.el8-2.24.05-12", std::nullopt},
  };
  for (const auto& [name, version] : cases) {
    EXPECT_EQ(version_from_file_name(name), version) << name;
  }
}

TEST(VersionText, FourWholeNumbers) {
  for (const char* good : {"2.24.05-12", "2.24.9-3", "10.1.1-100", "2.24.0000000000000000000005-12"}) {
    EXPECT_TRUE(is_version_text(good)) << good;
    // Every version text compares: the release choice never fails on an offered one.
    EXPECT_NO_THROW(version_compare(good, std::string("2.24.05-12"))) << good;
  }
  for (const char* bad : {"", "2.24.05", "2.24.05-", "2.24.05-12a", "server-2.24.05-12",
                          "2.24.05-12.el8", "v2.24.05-12", "2..05-12",
                          "3.24.066666666666666666666666666665-12", "2.24.05-99999999999999999999"}) {
    EXPECT_FALSE(is_version_text(bad)) << bad;
  }
}

TEST(VersionOrder, PlainTextDescending) {
  EXPECT_EQ(descending({"2.24.10-1", "2.24.9-3", "2.24.06-1", "2.24.9-3", "2.25.01-1"}),
            (std::vector<std::string>{"2.25.01-1", "2.24.9-3", "2.24.10-1", "2.24.06-1"}));
  StoreReleases releases{{"2.24.10-1", "b"}, {"2.24.9-3", "a"}};
  EXPECT_EQ(releases.begin()->first, "2.24.9-3");
}

TEST(UnpackedDirectory, TarballPathWithoutItsExtension) {
  EXPECT_EQ(unpacked_directory("/s/kestrune-2.24.05-12.el8.x86_64.tar.gz"),
            fs::path("/s/kestrune-2.24.05-12.el8.x86_64"));
  EXPECT_EQ(unpacked_directory("/s/k-2.24.05-12.el8.x86_64.tgz"),
            fs::path("/s/k-2.24.05-12.el8.x86_64"));
  // Another name has no directory of its own: the tarball itself must never be removed.
  EXPECT_EQ(unpacked_directory("/s/k-2.24.05-12.el8.x86_64.zip"), std::nullopt);
  EXPECT_EQ(unpacked_directory("/s/k-2.24.05-12.el8.x86_64"), std::nullopt);
  // Nor has a name that would leave the store itself or its parent.
  for (const char* tarball : {"/s/..tar.gz", "/s/.tgz", "/s/...tgz", ".tgz"}) {
    EXPECT_EQ(unpacked_directory(tarball), std::nullopt) << tarball;
  }
}

TEST(ReleaseFileName, OnlyATarballNameThatCarriesAVersion) {
  for (const char* good : {"kestrune-2.24.05-12.el8.x86_64.tar.gz", "k-2.24.05-12.el9.aarch64.tgz"}) {
    EXPECT_EQ(release_name_refusal(good), std::nullopt) << good;
  }
  for (const char* bad : {"..tar.gz", ".tgz", ".tar.gz", "kestrune.tar.gz", "kestrune-2.24.05-12.el8.x86_64.zip",
                          "kestrune-server-2.24.05-12.el8.x86_64.tar.gz", "kestrune-2.24.05.el8.tgz",
                          "a/kestrune-2.24.05-12.el8.x86_64.tar.gz", ""}) {
    EXPECT_EQ(release_name_refusal(bad), fmt::format("'{}' is not a release file name", bad)) << bad;
  }
}

TEST(ArchiveMembers, RefusedWhenTheyWouldLeaveTheStore) {
  struct Case {
    std::string path;
    MemberKind kind;
    std::string target;
    bool refused;
  };
  const Case cases[] = {
      {"rel/pkg.rpm", MemberKind::Other, "", false},
      {"./rel/./pkg.rpm", MemberKind::Other, "", false},
      {"/abs/x", MemberKind::Other, "", true},
      {"../x", MemberKind::Other, "", true},
      {"rel/../../x", MemberKind::Other, "", true},
      {"rel/..", MemberKind::Other, "", true},
      {"rel/link", MemberKind::Symlink, "pkg.rpm", false},
      {"rel/link", MemberKind::Symlink, "../other/pkg.rpm", false},
      {"rel/sub/link", MemberKind::Symlink, "../../top", false},
      {"rel/link", MemberKind::Symlink, "..", false},
      {"rel/link", MemberKind::Symlink, "../..", true},
      {"link", MemberKind::Symlink, "..", true},
      {"rel/link", MemberKind::Symlink, "/etc", true},
      {"rel/link", MemberKind::Symlink, "", true},
      // Climbing after a name could pass through another link.
      {"rel/link", MemberKind::Symlink, "sub/../pkg.rpm", true},
      {"rel/hard", MemberKind::Hardlink, "rel/pkg.rpm", false},
      {"rel/hard", MemberKind::Hardlink, "../x", true},
      {"rel/hard", MemberKind::Hardlink, "/etc/shadow", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_refusal(c.path, c.kind, c.target).has_value(), c.refused)
        << c.path << " -> " << c.target;
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kt-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& text) {
    const auto path = dir_ / "kt-upgrade.conf";
    std::ofstream(path) << text;
    return path;
  }
  static EnvLookup env(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
      const auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }
  fs::path dir_;
};

TEST_F(SettingsFile, DefaultsWithoutFileOrEnvironment) {
  const auto settings = load_service_settings(dir_ / "missing.conf", env({}));
  ASSERT_FALSE(settings.failed) << settings.error;
  EXPECT_EQ(settings.value.upgrade_url, "https://updates.kestrune.example/kestrune");
  EXPECT_EQ(settings.value.ca_bundle, std::nullopt);
}

TEST_F(SettingsFile, FileThenEnvironment) {
  const auto conf = write("upgrade_url: https://mirror.example/kestrune\nca_bundle: /etc/ca.pem\n");
  auto settings = load_service_settings(conf, env({}));
  ASSERT_FALSE(settings.failed) << settings.error;
  EXPECT_EQ(settings.value.upgrade_url, "https://mirror.example/kestrune");
  EXPECT_EQ(settings.value.ca_bundle, fs::path("/etc/ca.pem"));

  settings = load_service_settings(conf, env({{"KT_UPGRADE_URL", "https://127.0.0.1:9/kestrune"},
                                              {"KT_UPGRADE_CA_BUNDLE", "/tmp/test-ca.pem"}}));
  ASSERT_FALSE(settings.failed) << settings.error;
  EXPECT_EQ(settings.value.upgrade_url, "https://127.0.0.1:9/kestrune");
  EXPECT_EQ(settings.value.ca_bundle, fs::path("/tmp/test-ca.pem"));

  // An empty variable does not override.
  settings = load_service_settings(conf, env({{"KT_UPGRADE_URL", ""}}));
  EXPECT_EQ(settings.value.upgrade_url, "https://mirror.example/kestrune");
}

TEST_F(SettingsFile, UnusableFileIsReported) {
  for (const char* text : {"upgrade_url: [1, 2]\n", "- a list\n", "upgrade_url: [unclosed\n"}) {
    const auto conf = write(text);
    const auto settings = load_service_settings(conf, env({}));
    ASSERT_TRUE(settings.failed) << text;
    EXPECT_TRUE(settings.error.starts_with("Cannot read update service settings from " +
                                           conf.string() + ": "))
        << settings.error;
  }
}

TEST(UpgradeParams, FixedParametersInOrder) {
  const QueryParams params = UPGRADE_PARAMS();
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].first, "os");
  EXPECT_EQ(params[0].second, startup().os);
  EXPECT_EQ(params[1].first, "arch");
  EXPECT_EQ(params[1].second, startup().arch);
  EXPECT_EQ(params[2].first, "currentver");
  // Without a version file no currentver is sent.
  if (startup().kt_version) {
    EXPECT_EQ(params[2].second, *startup().kt_version + "." + startup().os + "." + startup().arch);
  } else {
    EXPECT_EQ(params[2].second, std::nullopt);
  }
  EXPECT_EQ(params[3], (std::pair<std::string, std::optional<std::string>>{"ktversion", "kt2"}));
}

}  // namespace
}  // namespace kt::upgrade
