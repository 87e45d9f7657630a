/*
 * Tests kt::write_transaction, which stores one record as a JSON object with cache and tree
 * members in a new file under root/data/external-stats/<device>/transactions. Each test gets a
 * fresh mkdtemp directory as root and removes it afterwards. The tests cover file names and
 * content, values that have no JSON text, symbolic links in the path, device names and a file
 * standing where a directory belongs.
 */
#include "kt/host/transactions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

using kt::Json;
namespace fs = std::filesystem;

namespace {

class TransactionRoot : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable buffer; the ASSERT
    // stops the test if it fails.
    std::string pattern = (fs::temp_directory_path() / "kt-export-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path transactions(const std::string& device) const {
    return root_ / "data/external-stats" / device / "transactions";
  }

  static std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    // A directory that does not exist yields an empty list instead of an exception from
    // directory_iterator.
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    return files;
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
};

}  // namespace

TEST_F(TransactionRoot, EachRecordGoesToANewJsonFile) {
  Json cache = {{"node01", {{"load", 0.5}}}};
  Json tree = Json::array({"a", "é"});
  ASSERT_TRUE(kt::write_transaction("gpu0", cache, tree, root_));
  ASSERT_TRUE(kt::write_transaction("gpu0", Json(), Json::object(), root_));

  auto files = files_in(transactions("gpu0"));
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> contents;
  for (const auto& file : files) {
    EXPECT_EQ(file.extension(), ".json");
    // Each call makes a new file whose name is at least 16 characters; two calls give two files,
    // not one overwritten.
    EXPECT_GE(file.stem().string().size(), 16u);
    contents.insert(read_text(file));
  }
  // A set, because directory iteration order is unspecified.
  EXPECT_EQ(contents, (std::set<std::string>{
                          R"({"cache": {"node01": {"load": 0.5}}, "tree": ["a", "\u00e9"]})",
                          R"({"cache": null, "tree": {}})"}));
}

TEST_F(TransactionRoot, RecordWithoutJsonFormWritesNothing) {
  // Invalid UTF-8 has no JSON form: write_transaction returns false and leaves no file behind.
  Json tree = std::string("\xff\xfe");  // not UTF-8
  EXPECT_FALSE(kt::write_transaction("gpu0", Json::object(), tree, root_));
  EXPECT_TRUE(files_in(transactions("gpu0")).empty());
}

TEST_F(TransactionRoot, PlantedLinksAreNotFollowed) {
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere / "transactions");
  fs::create_directories(root_ / "data/external-stats/dev2");
  // dev1 is itself a link, and dev2's transactions directory is a link. Both writes throw
  // system_error, nothing lands in elsewhere, and elsewhere keeps only its transactions directory.
  fs::create_directory_symlink(elsewhere, root_ / "data/external-stats/dev1");
  fs::create_directory_symlink(elsewhere / "transactions", transactions("dev2"));

  EXPECT_THROW(kt::write_transaction("dev1", 1, 2, root_), std::system_error);
  EXPECT_THROW(kt::write_transaction("dev2", 1, 2, root_), std::system_error);
  EXPECT_TRUE(files_in(elsewhere / "transactions").empty());
  EXPECT_TRUE(files_in(elsewhere).size() == 1);
}

TEST_F(TransactionRoot, DeviceMustBeAPlainName) {
  // Empty and dot names, and any name with a slash, throw invalid_argument before anything is
  // created, so nothing escapes the root.
  for (const char* device : {"", ".", "..", "../../etc", "a/b"})
    EXPECT_THROW(kt::write_transaction(device, 1, 2, root_), std::invalid_argument) << device;
  EXPECT_FALSE(fs::exists(root_ / "etc"));
}

TEST_F(TransactionRoot, UnwritableDirectoryFails) {
  fs::create_directories(root_ / "data/external-stats");
  // A regular file in place of the device directory makes the write fail with system_error.
  std::ofstream(root_ / "data/external-stats/dev3") << "a file where a directory belongs";
  EXPECT_THROW(kt::write_transaction("dev3", 1, 2, root_), std::system_error);
}
