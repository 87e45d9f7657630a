#pragma once
// POSIX shell-like word splitting and quoting, with no expansion of any kind.
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// Splits `text` into words: white space separates words, single quotes keep everything
// literally, double quotes group and let a backslash escape $ ` " \ and a line end, and a
// backslash outside quotes escapes the next character. Throws std::invalid_argument on an
// unclosed quote ("No closing quotation") or a backslash at the very end
// ("No escaped character").
std::vector<std::string> split_words(std::string_view text);

// `word` quoted so that a POSIX shell reads it back as exactly one word.
std::string shell_quote(std::string_view word);

// The words quoted and joined by single spaces.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace kt
