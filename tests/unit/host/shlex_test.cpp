/*
 * Tests kt::split_words, which splits text by POSIX shell quoting rules without expanding
 * anything. It also tests kt::shell_quote and kt::shell_join, whose output split_words must read
 * back into the same words. Unclosed quotes or a trailing backslash throw std::invalid_argument
 * with a fixed message.
 */
#include <gtest/gtest.h>

#include "kt/host/shlex.hpp"

using Words = std::vector<std::string>;

TEST(SplitWords, PosixQuotingWithoutExpansion) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"echo 'a b'", {"echo", "a b"}},
      {"  a\t b\n c  ", {"a", "b", "c"}},
      {"", {}},
      {"   ", {}},
      {"a''b \"\" ''", {"ab", "", ""}},
      {"x\"y z\"'w'", {"xy zw"}},
      {"a\\ b c\\\\d \\'q", {"a b", "c\\d", "'q"}},
      {"'single \\ keeps \"all\"'", {"single \\ keeps \"all\""}},
      {"\"dq \\\" \\\\ \\$HOME \\` \\n $HOME\"", {"dq \" \\ $HOME ` \\n $HOME"}},
      {"a\\\nb", {"ab"}},
      {"\"a\\\nb\"", {"ab"}},
      {"$HOME ~ * `id` #c; |", {"$HOME", "~", "*", "`id`", "#c;", "|"}},
      {"caf\xc3\xa9 'na\xc3\xafve'", {"caf\xc3\xa9", "na\xc3\xafve"}},
  };
  // Inside double quotes a backslash escapes only a quote, a backslash, $, a backtick or a
  // newline, and stays before anything else. A backslash-newline joins the lines. $, ~, globs and
  // # remain literal.
  for (const auto& c : cases) EXPECT_EQ(kt::split_words(c.text), c.words) << c.text;
}

TEST(SplitWords, UnfinishedTextIsRejected) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"echo 'open", "No closing quotation"},
      {"echo \"open", "No closing quotation"},
      {"echo \"a\\\"", "No closing quotation"},
      {"echo end\\", "No escaped character"},
  };
  for (const auto& c : cases) {
    try {
      kt::split_words(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message) << c.text;
    }
  }
}

TEST(ShellQuote, SafeWordsStayAndOthersAreSingleQuoted) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain-word_1.2/x:y,z@a%b+c=d", "plain-word_1.2/x:y,z@a%b+c=d"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"new\nline", "'new\nline'"},
  };
  // Words made only of the listed characters stay unchanged; anything else, including the empty
  // word and non-ASCII text, is single-quoted. An inner quote closes the quoting, appears inside
  // double quotes, and quoting then reopens.
  for (const auto& c : cases) EXPECT_EQ(kt::shell_quote(c.word), c.quoted) << c.word;
}

TEST(ShellQuote, SplitReadsBackWhatWasQuoted) {
  const Words words{"", "a b", "it's", "\"dq\"", "back\\slash", "$x `y` *", "tab\there", "'"};
  // The round trip covers the empty word, a lone quote, backslashes and tabs.
  EXPECT_EQ(kt::split_words(kt::shell_join(words)), words);
}
