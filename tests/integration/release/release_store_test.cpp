// The release store on a real file system: which tarballs are releases, and unpacking real
// .tar.gz files with libarchive without ever writing outside the store.
#include "release/release_store.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "integration/release/update_service_double.hpp"

namespace kt::upgrade {
namespace {

using kt::testing::Member;
using kt::testing::TempDir;
namespace fs = std::filesystem;

const std::optional<std::string> kInstalled = "2.24.05-12";

ServerState server_state() {
  return ServerState{Args{}, "http://localhost:13201/api",
                     "",     {},
                     false,  std::make_shared<Packages>(Packages::object())};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(entry.path().lexically_relative(dir).string());
  }
  return names;
}

// The listing keeps only tarballs lying directly in the store whose names parse to a version no
// older than kInstalled, and yields them newest first: 2.24.10-1 before 2.24.06-1 before
// 2.24.05-12.
TEST(StoreReleases, EligibleTarballsByVersion) {
  TempDir temp;
  const fs::path store = temp.path() / "store";
  // A directory carrying a release name is not a tarball and must not be listed.
  fs::create_directories(store / "kestrune-2.24.06-1.el8.x86_64");  // an unpacked release
  fs::create_directories(store / ".partial");
  // A tarball below .partial is not directly in the store, so it is left out even though its
  // version is newer than any listed one.
  kt::testing::write_text(store / ".partial/kestrune-2.24.09-1.el8.x86_64.tar.gz", "half");
  for (const char* name : {
           "kestrune-2.24.06-1.el8.x86_64.tar.gz",
           "kestrune-2.24.05-12.el8.x86_64.tar.gz",  // the installed version stays
           "kestrune-2.24.05-11.el8.x86_64.tar.gz",  // older: left out
           "kestrune-2.24.10-1.el9.x86_64.tgz",
           "notes.txt",  // carries no version
           "kestrune-server-2.24.07-1.el8.x86_64.tar.gz",
       }) {
    // Each of these files lies directly in the store; only the name decides whether it is listed.
    kt::testing::write_text(store / name, "x");
  }
  const StoreReleases releases = get_downloaded_tarballs(server_state(), store, kInstalled);
  // Copying in iteration order makes the comparison check the order as well as the set.
  std::vector<std::pair<std::string, fs::path>> listed(releases.begin(), releases.end());
  // Left out here: 2.24.05-11 (older than the installed 2.24.05-12), notes.txt, and the name that
  // starts with kestrune-server-; the el9 .tgz counts like a .tar.gz.
  const std::vector<std::pair<std::string, fs::path>> expected = {
      {"2.24.10-1", store / "kestrune-2.24.10-1.el9.x86_64.tgz"},
      {"2.24.06-1", store / "kestrune-2.24.06-1.el8.x86_64.tar.gz"},
      {"2.24.05-12", store / "kestrune-2.24.05-12.el8.x86_64.tar.gz"},
  };
  EXPECT_EQ(listed, expected);
}

TEST(StoreReleases, MissingStoreIsEmpty) {
  TempDir temp;
  // A store directory that does not exist gives an empty listing, not an error.
  EXPECT_TRUE(get_downloaded_tarballs(server_state(), temp.path() / "none", kInstalled).empty());
}

TEST(Unpacking, ReplacesTheOldDirectory) {
  TempDir temp;
  const fs::path store = temp.path() / "store";
  const fs::path tarball =
      kt::testing::write_release(store, "kestrune-2.24.06-1.el8.x86_64.tar.gz", "new");
  const fs::path unpacked = store / "kestrune-2.24.06-1.el8.x86_64";
  // These stale files stand for an earlier unpacking into the same directory; left-over.rpm must
  // be gone afterwards and kestrune-server.rpm overwritten.
  kt::testing::write_text(unpacked / "left-over.rpm", "old");
  kt::testing::write_text(unpacked / "kestrune-server.rpm", "old");

  const auto result = unpack_release(tarball, store);
  ASSERT_FALSE(result.failed) << result.error;
  // value lists the refused members, so an empty list means every member was written.
  EXPECT_TRUE(result.value.empty());
  EXPECT_EQ(names_in(unpacked),
            (std::set<std::string>{"kestrune-client.rpm", "kestrune-server.rpm"}));
  // The marker "new" shows the payload came from this tarball, not from the stale file.
  EXPECT_EQ(kt::testing::read_text(unpacked / "kestrune-server.rpm"), "server payload new");
  // Unpacking leaves the tarball itself in place.
  EXPECT_TRUE(fs::is_regular_file(tarball));
}

TEST(Unpacking, HostileMembersAreNotWritten) {
  TempDir temp;
  const fs::path store = temp.path() / "store";
  fs::create_directories(store);
  const std::string top = "kestrune-2.24.06-1.el8.x86_64";
  // The absolute member points into the temporary folder, so if it were written it would show up
  // next to "store" in names_in below.
  const std::string absolute = (temp.path() / "abs-x").string();
  const fs::path tarball = store / (top + ".tar.gz");
  kt::testing::write_tarball(tarball, {
                                          {Member::Directory, top, ""},
                                          {Member::File, top + "/kestrune-server.rpm", "ok"},
                                          {Member::File, "../x", "climbs"},
                                          {Member::File, top + "/../../y", "climbs"},
                                          {Member::File, absolute, "absolute"},
                                          {Member::Symlink, top + "/out", "../../"},
                                          {Member::Symlink, top + "/etc", "/etc"},
                                          {Member::Symlink, top + "/here", "."},
                                          {Member::File, top + "/here/through", "through a link"},
                                          {Member::Hardlink, top + "/hard", "../x"},
                                          {Member::Symlink, top + "/inside", "kestrune-server.rpm"},
                                          {Member::File, top + "/kestrune-client.rpm", "ok"},
                                      });

  const auto result = unpack_release(tarball, store);
  ASSERT_FALSE(result.failed) << result.error;
  // Only the safe members were written; everything refused is named.
  EXPECT_EQ(names_in(temp.path()), std::set<std::string>{"store"});
  // "here" (a link to ".") and "inside" (a link to a file within the release) are kept, while a
  // file written through "here" is refused because its path passes a link.
  EXPECT_EQ(tree_of(store / top), (std::set<std::string>{"kestrune-server.rpm",
                                                         "kestrune-client.rpm", "inside", "here"}));
  // Each refused entry begins with the member name and ": ", so one joined string is searched for
  // every refused name.
  const std::string refused = fmt::format("{}", fmt::join(result.value, "\n"));
  for (const std::string& member : {std::string("../x"), top + "/../../y", absolute, top + "/out",
                                    top + "/etc", top + "/here/through", top + "/hard"}) {
    EXPECT_NE(refused.find(member + ": "), std::string::npos) << member << "\n" << refused;
  }
  // The kept symlink keeps its relative target as written.
  EXPECT_EQ(fs::read_symlink(store / top / "inside"), "kestrune-server.rpm");
}

// Whatever a tarball is called and wherever it lies, the removal before an unpacking only
// ever takes a directory directly inside the store.
TEST(Unpacking, NeverRemovesTheStoreOrAnythingOutsideIt) {
  TempDir temp;
  const fs::path store = temp.path() / "store";
  const fs::path kept = kt::testing::write_release(store, "kestrune-2.24.06-1.el8.x86_64.tar.gz");
  // Unpacking once first puts a release directory in the store, so the snapshot below holds one
  // the later cases must not remove.
  ASSERT_FALSE(unpack_release(kept, store).failed);
  const fs::path outside = temp.path() / "elsewhere";
  kt::testing::write_release(outside, "kestrune-2.24.07-1.el8.x86_64.tar.gz");
  kt::testing::write_text(outside / "kestrune-2.24.07-1.el8.x86_64/precious", "keep");
  // The whole temporary tree, including the precious file outside the store, must look the same
  // after every case.
  const auto before = tree_of(temp.path());

  struct Case {
    fs::path tarball;
    bool fails;  // the unpacking fails; otherwise it only writes into the store
  };
  // Without their extension these names are ".." and the empty string, so a directory named from
  // them would be the store's parent or the store itself; the last two tarballs lie outside the
  // store, one reached through "..", and must fail.
  for (const Case& c : {Case{store / "..tar.gz", false}, Case{store / ".tgz", false},
                        Case{outside / "kestrune-2.24.07-1.el8.x86_64.tar.gz", true},
                        Case{store / "../elsewhere/kestrune-2.24.07-1.el8.x86_64.tar.gz", true}}) {
    // Both copies are made again on every pass and removed after it, so each case starts from the
    // same tree and the snapshot comparison holds.
    fs::copy_file(kept, store / "..tar.gz", fs::copy_options::overwrite_existing);
    fs::copy_file(kept, store / ".tgz", fs::copy_options::overwrite_existing);
    const auto result = unpack_release(c.tarball, store);
    EXPECT_EQ(result.failed, c.fails) << c.tarball << ": " << result.error;
    fs::remove(store / "..tar.gz");
    fs::remove(store / ".tgz");
    // An equal tree means the case removed nothing and left nothing behind.
    EXPECT_EQ(tree_of(temp.path()), before) << c.tarball;
  }
}

TEST(Unpacking, UnreadableTarballFails) {
  TempDir temp;
  // The temporary folder itself serves as the store here.
  const fs::path store = temp.path();
  const std::string full = "kestrune-2.24.06-1.el8.x86_64.tar.gz";
  kt::testing::write_release(temp.path() / "src", full);
  // The bytes of a valid release, half of which make a truncated gzip stream.
  const std::string bytes = kt::testing::read_text(temp.path() / "src" / full);
  struct Case {
    std::string name;
    std::string content;
  };
  for (const Case& c :
       {Case{"kestrune-2.24.07-1.el8.x86_64.tar.gz", bytes.substr(0, bytes.size() / 2)},
        Case{"kestrune-2.24.08-1.el8.x86_64.tar.gz", "not an archive at all"},
        Case{"kestrune-2.24.09-1.el8.x86_64.tar.gz", std::string()}}) {
    // Each case gets its own version, so no case unpacks into a directory left by another.
    kt::testing::write_text(store / c.name, c.content);
    const auto result = unpack_release(store / c.name, store);
    EXPECT_TRUE(result.failed) << c.name;
    EXPECT_FALSE(result.error.empty());
  }
  // A tarball that does not exist also fails.
  const auto missing = unpack_release(store / "kestrune-2.24.10-1.el8.x86_64.tar.gz", store);
  EXPECT_TRUE(missing.failed);
}

}  // namespace
}  // namespace kt::upgrade
