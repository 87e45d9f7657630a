// Diagnostics and the clock.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kt/host/utilities.hpp"
#include "kt/host/terminal.hpp"

namespace kt {

// Goes through write_line, so control characters are replaced and a line feed is added.
void eprint_line(std::string_view text) { write_line(stderr, text); }

void quit(std::string_view message, int code) {
  eprint(message);
  std::fflush(stdout);
  std::exit(code);
}

void eprint_log(std::string_view level, std::string_view message) { eprint(level, message); }

// Whole seconds, as given by std::time.
long long now() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace kt
