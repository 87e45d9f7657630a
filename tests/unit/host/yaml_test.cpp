/*
 * Tests kt::read_yaml, which loads a YAML file into kt::Json, keeping key order. Replacements are
 * optional and are applied to the raw text before parsing. An empty document gives nullopt, and
 * every failure throws runtime_error. Each test writes doc.yaml into a fresh temporary directory
 * that TearDown removes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "kt/host/utilities.hpp"

namespace fs = std::filesystem;
using kt::Json;

namespace {

class YamlFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kt-yaml-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& text) {
    const fs::path path = dir_ / "doc.yaml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(YamlFile, PlainDataInDocumentOrder) {
  // Quoted "007" stays a string while 007 becomes 7, yes stays a string quoted or not, 0x1F
  // becomes 31, 1e3 becomes the float 1000.0, and an empty value becomes null.
  const auto value = kt::read_yaml(write(R"(
zeta: 1
alpha:
  - 2.5
  - true
  - ~
  - "007"
  - 007
  - 'yes'
  - yes
  - 0x1F
  - -3
  - .inf
  - 1e3
nested: {b: null, a: [x, "y"]}
empty:
multi: |
  line one
  line two
)"));
  ASSERT_TRUE(value);
  const Json expected = Json::parse(R"({
    "zeta": 1,
    "alpha": [2.5, true, null, "007", 7, "yes", "yes", 31, -3, 0, 1000.0],
    "nested": {"b": null, "a": ["x", "y"]},
    "empty": null,
    "multi": "line one\nline two\n"
  })");
  // Infinity has no JSON text: checked on its own.
  EXPECT_EQ((*value)["alpha"][9], std::numeric_limits<double>::infinity());
  Json got = *value;
  // Infinity is swapped for 0 so that the rest can be compared with parsed JSON.
  got["alpha"][9] = 0;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.begin().key(), "zeta");
  EXPECT_TRUE((*value)["alpha"][10].is_number_float());
}

TEST_F(YamlFile, ReplacementsApplyInOrderBeforeParsing) {
  const auto path = write("url: https://HOST:PORT/api\nport: PORT\n");
  // Applied in list order to the text: HOST becomes PORT.example, then every PORT, including the
  // one just introduced, becomes 8443, and the port then parses as an integer.
  const auto value = kt::read_yaml(path, {{"HOST", "PORT.example"}, {"PORT", "8443"}});
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["url"], "https://8443.example:8443/api");
  EXPECT_EQ((*value)["port"], 8443);
}

TEST_F(YamlFile, EmptyDocumentGivesNoValue) {
  // Empty, comment-only, an explicit null and a bare document marker all give nullopt.
  for (const char* text : {"", "# only a comment\n", "~\n", "---\n"})
    EXPECT_EQ(kt::read_yaml(write(text)), std::nullopt) << text;
}

TEST_F(YamlFile, FailuresReachTheCaller) {
  EXPECT_THROW(kt::read_yaml(dir_ / "missing.yaml"), std::runtime_error);
  EXPECT_THROW(kt::read_yaml(dir_), std::runtime_error);
  EXPECT_THROW(kt::read_yaml(write("a: [1, 2\n")), std::runtime_error);
  EXPECT_THROW(kt::read_yaml(write("a: b: c\n")), std::runtime_error);
  // Only plain data: a tag asking for an object is refused.
  EXPECT_THROW(kt::read_yaml(write("a: !!python/object:os.system x\n")), std::runtime_error);
}

TEST_F(YamlFile, StandardTagsAreHonoured) {
  // !!str keeps 12 as a string, !!float makes 3 a float, and !!int turns the quoted '7' into 7.
  const auto value = kt::read_yaml(write("a: !!str 12\nb: !!float 3\nc: !!int '7'\n"));
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"], "12");
  EXPECT_EQ((*value)["b"], 3.0);
  EXPECT_TRUE((*value)["b"].is_number_float());
  EXPECT_EQ((*value)["c"], 7);
}
