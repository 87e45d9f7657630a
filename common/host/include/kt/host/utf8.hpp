#pragma once
// UTF-8 checks shared by the JSON writer and the command runner.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kt::utf8 {

struct DecodeError {
  std::size_t position = 0;  // offset of the offending byte
  unsigned char byte = 0;
  std::string reason;        // "invalid start byte", "invalid continuation byte", ...
};

// The first fault in `text`, or nullopt when it is valid UTF-8 (no surrogates, no
// overlong forms, nothing above U+10FFFF).
std::optional<DecodeError> find_error(std::string_view text);

// The code point starting at `pos` of valid UTF-8 text; advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// One line describing the fault, in the words Python's codec uses.
std::string describe(const DecodeError& error);

}  // namespace kt::utf8
