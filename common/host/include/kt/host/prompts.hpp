#pragma once
// Questions to the administrator. The menus and the password prompt draw on the terminal
// and are driven by keys (arrows or j/k to move, space to mark, enter to accept) when
// standard input is a terminal; otherwise they list numbered choices on standard error and
// read the answer as a line from standard input, so standard output stays clean.
//
// A prompt ends without an answer (nullopt) on end of input or the interrupt key. Other
// terminating signals first restore the terminal, then take their usual course.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/host/secrets.hpp"

namespace kt {

// One of `choices`; nullopt when cancelled or when there is nothing to choose.
std::optional<std::string> prompt_choice(std::string_view title,
                                         const std::vector<std::string>& choices);

// The marked choices in the order shown (possibly none); nullopt when cancelled.
std::optional<std::vector<std::string>> prompt_checkbox(std::string_view title,
                                                        const std::vector<std::string>& choices);

// One line typed without echo, line end removed; nullopt when cancelled.
std::optional<Secret> prompt_password(std::string_view message);

// Prints `question` on standard output and reads one line from standard input, lowered:
// empty or "y" is yes, "n" is no, anything else prints "Please enter either 'y' or 'n'" and
// asks again. A cancelled question (end of input, interrupt key) is answered no.
bool ask_yes_no(std::string_view question);

}  // namespace kt
