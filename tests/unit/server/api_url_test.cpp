// The address of the local kt-serverd API: --base-url, else kt-serverd.conf under KT_ROOT,
// else localhost:13201.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <optional>

#include "fixtures/rpm_db.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  std::optional<std::string> conf;  // content of kt-serverd.conf; none: no file
  std::optional<std::string> base_url;
  std::string expected;
};

// KT_ROOT is fixed at its first use in a process, so each case runs in a fresh copy of this
// program (death tests in the "threadsafe" style re-execute it).
TEST(ApiUrl, FromOptionThenConfigurationThenDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Case> cases{
      {"port", "port: 14001\n", std::nullopt, "http://localhost:14001/api"},
      {"quoted port", "port: '14002'\nhost: x\n", std::nullopt, "http://localhost:14002/api"},
      {"no file", std::nullopt, std::nullopt, "http://localhost:13201/api"},
      {"no port", "tmpdir: /scratch\n", std::nullopt, "http://localhost:13201/api"},
      {"empty file", "", std::nullopt, "http://localhost:13201/api"},
      {"not yaml", "port: [14003\n", std::nullopt, "http://localhost:13201/api"},
      {"option wins", "port: 14001\n", "10.0.0.5:13201", "http://10.0.0.5:13201/api"},
      {"empty option", "port: 14004\n", "", "http://localhost:14004/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("kt-root");
    if (c.conf) {
      fs::create_directories(root.path() / "etc/kestrune");
      std::ofstream(root.path() / "etc/kestrune/kt-serverd.conf") << *c.conf;
    }
    Args args;
    args.base_url = c.base_url;
    EXPECT_EXIT(
        {
          ::setenv("KT_ROOT", root.path().c_str(), 1);
          std::cerr << "<" << api_url(args) << ">" << std::flush;
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^<" + c.expected + ">$");
  }
}

TEST(ApiUrl, LocalServerUrlReadsThePortOnly) {
  testing::TempDir dir("kt-conf");
  const auto conf = dir.path() / "kt-serverd.conf";
  EXPECT_EQ(local_server_url(conf), std::nullopt);
  std::ofstream(conf) << "port: 13210\n";
  EXPECT_EQ(local_server_url(conf), "localhost:13210");
  std::ofstream(conf) << "port:\n";
  EXPECT_EQ(local_server_url(conf), std::nullopt);
  std::ofstream(conf) << "- port: 1\n";
  EXPECT_EQ(local_server_url(conf), std::nullopt);
}

}  // namespace
}  // namespace kt::upgrade
