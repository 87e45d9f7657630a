/*
 * Tests hostlist expansion and compression. expand_hostlist turns bracketed numeric ranges and
 * lists into names, keeps zero padding, multiplies several bracket groups, skips empty entries,
 * drops repeated names while keeping first-seen order, and throws invalid_argument on malformed or
 * oversized lists. compress_hostlist sorts and deduplicates names, then collapses runs of
 * consecutive numbers that share a prefix and digit width; each compressed form is expanded again
 * to check that no name is lost.
 */
#include "kt/host/hostlist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using Names = std::vector<std::string>;

TEST(ExpandHostlist, Cases) {
  struct Case {
    const char* list;
    Names names;
  };
  // Padding comes from the written numbers: "node[098-101]" keeps three digits throughout, while
  // "node[8-11]" adds none. Two groups multiply: r[1-2]n[01,3] gives four names with the first
  // group varying slowest.
  const Case cases[] = {
      {"", {}},
      {"login", {"login"}},
      {"node[01-04,7]", {"node01", "node02", "node03", "node04", "node7"}},
      {"node[8-11]", {"node8", "node9", "node10", "node11"}},
      {"node[098-101]", {"node098", "node099", "node100", "node101"}},
      {"img[1-3],login, gpu[2]", {"img1", "img2", "img3", "login", "gpu2"}},
      {"r[1-2]n[01,3]", {"r1n01", "r1n3", "r2n01", "r2n3"}},
      {"n[1-2]-ib", {"n1-ib", "n2-ib"}},
      {"a,b,,a", {"a", "b"}},
      {"n[3,1-2],n1", {"n3", "n1", "n2"}},
      {"[1-2]x", {"1x", "2x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kt::expand_hostlist(c.list), c.names) << c.list;
}

TEST(ExpandHostlist, MalformedListsThrow) {
  // Besides broken brackets, reversed or non-numeric ranges and stray spaces, lists whose
  // expansion would be huge are refused: two ranges of 2000 would make four million names.
  const char* bad[] = {
      "node[1-4",
      "node1-4]",
      "node[4-1]",
      "node[a-c]",
      "node[]",
      "node[1,]",
      "node[-3]",
      "n[[1]]",
      "n[1-2-3]",
      "n[1 - 2]",
      "n[0-999999999999]",
      "n[1-99999999999999999999999]",
      "a[1-2000]b[1-2000]",
  };
  for (const char* list : bad)
    EXPECT_THROW(kt::expand_hostlist(list), std::invalid_argument) << list;
}

TEST(CompressHostlist, CasesAndRoundTrip) {
  struct Case {
    Names names;
    const char* compressed;
  };
  // Names of different digit widths stay apart ("node1" versus "node[01-02]"), only a trailing
  // number is folded (so "n1-ib" is left alone and only the last number of "r1n1" is), and the
  // groups come out in sorted order.
  const Case cases[] = {
      {{}, ""},
      {{"node01", "node02", "node03", "node04"}, "node[01-04]"},
      {{"node04", "node02", "node01", "node03", "node02"}, "node[01-04]"},
      {{"node1", "node2", "node4", "node5", "node7"}, "node[1-2,4-5,7]"},
      {{"node08", "node09", "node10"}, "node[08-10]"},
      {{"node1", "node01", "node02"}, "node1,node[01-02]"},
      {{"node9", "node10", "node11"}, "node[9-11]"},
      {{"login", "node1", "admin"}, "admin,login,node1"},
      {{"node", "node1", "node2"}, "node,node[1-2]"},
      {{"gpu1", "cpu1", "cpu2"}, "cpu[1-2],gpu1"},
      {{"n1-ib", "n2-ib"}, "n1-ib,n2-ib"},
      {{"r1n1", "r1n2", "r2n1"}, "r1n[1-2],r2n1"},
      {{"x0", "x1"}, "x[0-1]"},
  };
  for (const auto& c : cases) {
    std::string compressed = kt::compress_hostlist(c.names);
    EXPECT_EQ(compressed, c.compressed);
    Names back = kt::expand_hostlist(compressed);
    // The comparison uses sets because compression sorts and deduplicates, so the original order
    // and repeats do not survive.
    EXPECT_EQ(std::set<std::string>(back.begin(), back.end()),
              std::set<std::string>(c.names.begin(), c.names.end()))
        << compressed;
  }
}
