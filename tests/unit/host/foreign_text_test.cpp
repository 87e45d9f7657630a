// Text and data from another machine: what may reach a terminal, and how deep a value may
// nest before nothing recursive may touch it.
#include <gtest/gtest.h>

#include <string>

#include "kt/host/terminal.hpp"
#include "kt/host/utilities.hpp"

using kt::Json;

namespace {

Json nested_arrays(int depth) {
  Json value = Json::array();
  for (int i = 1; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

}  // namespace

TEST(TerminalSafe, EveryControlButTabBecomesAQuestionMark) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"\033[2J\033[Hclear", "?[2J?[Hclear"},               // C0 escape sequences
      {"bell\007 cr\r nl\n nul" + std::string(1, '\0'), "bell? cr? nl? nul?"},
      {"del\177", "del?"},
      {"csi\302\233H osc\302\235", "csi?H osc?"},          // C1 written as UTF-8
      {"lone\233byte", "lone?byte"},                       // C1 as a bare byte
      {"caf\303\251 \342\202\254 \360\237\230\200", "caf\303\251 \342\202\254 \360\237\230\200"},
      {"nbsp\302\240", "nbsp\302\240"},                    // U+00A0 is no control
      {"esc\300\233 \340\200\233", "esc? ?"},              // overlong forms of ESC
      // Bidirectional controls: U+202E, U+202A, U+2066, U+2069, U+200F, U+061C
      {"a\342\200\256b\342\200\252c\342\201\246d\342\201\251e\342\200\217f\330\234g", "a?b?c?d?e?f?g"},
      {"dash\342\200\224 zwj\342\200\215", "dash\342\200\224 zwj\342\200\215"},  // U+2014, U+200D stay
  };
  for (const auto& c : cases) EXPECT_EQ(kt::terminal_safe(c.in), c.out) << c.in;
  // Text of several lines keeps its line feeds, nothing else.
  EXPECT_EQ(kt::terminal_safe_lines("one\r\n\033[2Jtwo\n\342\200\256three"), "one?\n?[2Jtwo\n?three");
}

// nests_within answers exactly what encode can write, at any depth and on any stack.
TEST(NestsWithin, AgreesWithTheEncodersLimit) {
  for (const int depth : {1, kt::kMaxJsonDepth, kt::kMaxJsonDepth + 1, kt::kMaxJsonDepth + 2}) {
    const Json value = nested_arrays(depth);  // the innermost array lies at depth - 1
    const bool fits = kt::nests_within(value);
    EXPECT_EQ(fits, depth - 1 <= kt::kMaxJsonDepth) << depth;
    EXPECT_EQ(fits, kt::encode(value).has_value()) << depth;
  }
  const Json object_path = Json::parse(std::string(450, '[') + std::string(450, ']'));
  EXPECT_FALSE(kt::nests_within(object_path));
  EXPECT_TRUE(kt::nests_within(object_path, 500));
  EXPECT_TRUE(kt::nests_within(Json{{"kestrune", "2.24.01-3"}}, 1));
  EXPECT_FALSE(kt::nests_within(Json{{"kestrune", Json::array({1})}}, 1));
  // Far deeper than any stack would take recursively.
  EXPECT_FALSE(kt::nests_within(Json::parse(std::string(200000, '[') + std::string(200000, ']'))));
}
