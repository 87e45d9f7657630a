#include "kt/host/prompts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "kt/host/terminal.hpp"

namespace kt {

namespace {

// A terminating signal other than the interrupt key, taken during a prompt. It is delivered
// again once every terminal change is undone.
struct Signalled {
  int signo;
};

// Runs a prompt; a signal it took goes to its handler or default action afterwards.
template <class Body>
auto with_signals_redelivered(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Signalled& taken) {
    ::raise(taken.signo);
    return {};
  }
}

void flush_stdio() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// Where a prompt reads and draws. Keys drive it when standard input is a terminal; it then
// draws on standard output if that is the terminal too, else on the controlling terminal.
class Console {
 public:
  Console() {
    keys_ = ::isatty(STDIN_FILENO) == 1;
    if (!keys_) return;
    if (::isatty(STDOUT_FILENO) == 1) {
      out_ = STDOUT_FILENO;
      return;
    }
    owned_ = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (owned_ >= 0) out_ = owned_;
  }
  ~Console() {
    if (owned_ >= 0) ::close(owned_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool keys() const { return keys_; }
  int in() const { return STDIN_FILENO; }
  int out() const { return out_; }

 private:
  bool keys_ = false;
  int out_ = STDERR_FILENO;
  int owned_ = -1;
};

enum class Got { Byte, End, Cancel, Nothing };
struct Input {
  Got got;
  char byte = 0;
};

// One byte of `fd`, waiting at most `timeout_ms` (-1: no limit). The interrupt key cancels;
// another terminating signal is thrown as Signalled.
Input read_byte(int fd, SignalWatch& signals, int timeout_ms = -1) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (rc == 0) return {Got::Nothing};
    if ((fds[1].revents & POLLIN) != 0) {
      if (auto signo = signals.take()) {
        if (*signo == SIGINT) return {Got::Cancel};
        throw Signalled{*signo};
      }
    }
    if (fds[0].revents != 0) {
      char c = 0;
      ssize_t n = ::read(fd, &c, 1);
      if (n == 1) return {Got::Byte, c};
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return {Got::End};
    }
  }
}

// One line without its line end; nullopt when cancelled or at end of input with nothing read.
// Bytes are read one at a time so that nothing after the line is taken from the input.
// A password is read into a Secret, so that no buffer of it is freed unwiped, even when the
// prompt is cancelled halfway.
template <class Line = std::string>
std::optional<Line> read_line(int fd, SignalWatch& signals) {
  Line line;
  for (;;) {
    Input in = read_byte(fd, signals);
    if (in.got == Got::Byte) {
      if (in.byte == '\n') return line;
      line.push_back(in.byte);
    } else if (in.got == Got::End && !line.empty()) {
      return line;
    } else {
      return std::nullopt;
    }
  }
}

enum class Key { Up, Down, Mark, Accept, Cancel, Other };

// The rest of an escape sequence, read up to its final byte so that none of it is taken for
// the next key. Only the cursor keys mean something here.
Key read_escape(int fd, SignalWatch& signals) {
  constexpr int kSequenceGapMs = 50;
  Input next = read_byte(fd, signals, kSequenceGapMs);
  if (next.got == Got::Cancel) return Key::Cancel;
  if (next.got != Got::Byte || (next.byte != '[' && next.byte != 'O')) return Key::Other;
  for (;;) {
    Input in = read_byte(fd, signals, kSequenceGapMs);
    if (in.got == Got::Cancel) return Key::Cancel;
    if (in.got != Got::Byte) return Key::Other;
    if (in.byte >= 0x40 && in.byte <= 0x7e) {
      if (in.byte == 'A') return Key::Up;
      if (in.byte == 'B') return Key::Down;
      return Key::Other;
    }
  }
}

Key read_key(int fd, SignalWatch& signals) {
  constexpr char kEndOfInput = 0x04;  // reaches us as a byte when input is not line by line
  constexpr char kEscape = 0x1b;
  Input in = read_byte(fd, signals);
  if (in.got != Got::Byte) return Key::Cancel;
  switch (in.byte) {
    case '\r':
    case '\n':
      return Key::Accept;
    case ' ':
      return Key::Mark;
    case 'k':
      return Key::Up;
    case 'j':
      return Key::Down;
    case kEndOfInput:
      return Key::Cancel;
    case kEscape:
      return read_escape(fd, signals);
    default:
      return Key::Other;
  }
}

// Hides the terminal's cursor while a menu is drawn.
class HiddenCursor {
 public:
  explicit HiddenCursor(int fd) : fd_(fd) { write_to_terminal(fd_, "\x1b[?25l"); }
  ~HiddenCursor() { write_to_terminal(fd_, "\x1b[?25h"); }
  HiddenCursor(const HiddenCursor&) = delete;
  HiddenCursor& operator=(const HiddenCursor&) = delete;

 private:
  int fd_;
};

// Columns of the terminal, 0 when unknown.
std::size_t terminal_width(int fd) {
  winsize size{};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

struct MenuState {
  const std::vector<std::string>& choices;
  bool multiple;
  std::size_t cursor = 0;
  std::vector<bool> marked = std::vector<bool>(choices.size());

  std::vector<std::size_t> picked() const {
    if (!multiple) return {cursor};
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < marked.size(); ++i)
      if (marked[i]) out.push_back(i);
    return out;
  }
};

// The menu's lines, each ending in a line end; a cursor line goes over the previous drawing.
// Lines are cut to the terminal's width, since a wrapped line would spoil the redrawing.
std::string render_menu(const MenuState& menu, std::size_t width, bool redraw) {
  std::string out;
  if (redraw) out += fmt::format("\x1b[{}A", menu.choices.size());
  for (std::size_t i = 0; i < menu.choices.size(); ++i) {
    std::string line = i == menu.cursor ? "> " : "  ";
    if (menu.multiple) line += menu.marked[i] ? "[x] " : "[ ] ";
    line += menu.choices[i];
    if (width > 1 && line.size() >= width) line.resize(width - 1);
    out += "\r\x1b[2K" + line + "\n";
  }
  return out;
}

std::string joined(const std::vector<std::string>& choices,
                   const std::vector<std::size_t>& picked) {
  std::string out;
  for (std::size_t i : picked) out += (out.empty() ? "" : ", ") + choices[i];
  return out;
}

std::optional<std::vector<std::size_t>> menu_by_keys(const Console& console, std::string_view title,
                                                     const std::vector<std::string>& choices,
                                                     bool multiple) {
  SignalWatch signals;
  TerminalModeGuard mode(console.in());
  mode.set(key_input(mode.saved()));
  HiddenCursor hidden(console.out());
  const std::size_t width = terminal_width(console.out());
  MenuState menu{choices, multiple};

  write_to_terminal(console.out(),
                    fmt::format("? {} {}\n", title,
                                multiple ? "(arrows move, space marks, enter accepts)"
                                         : "(arrows move, enter accepts)"));
  write_to_terminal(console.out(), render_menu(menu, width, false));
  std::optional<std::vector<std::size_t>> result;
  for (bool done = false; !done;) {
    switch (read_key(console.in(), signals)) {
      case Key::Up:
        menu.cursor = (menu.cursor + choices.size() - 1) % choices.size();
        break;
      case Key::Down:
        menu.cursor = (menu.cursor + 1) % choices.size();
        break;
      case Key::Mark:
        if (multiple) menu.marked[menu.cursor] = !menu.marked[menu.cursor];
        break;
      case Key::Accept:
        result = menu.picked();
        done = true;
        break;
      case Key::Cancel:
        done = true;
        break;
      case Key::Other:
        continue;
    }
    if (!done) write_to_terminal(console.out(), render_menu(menu, width, true));
  }
  // Replace the menu by one line with the title and the answer.
  std::string summary = fmt::format("\x1b[{}A\r\x1b[J? {}", choices.size() + 1, title);
  if (result) summary += fmt::format(" {}", joined(choices, *result));
  write_to_terminal(console.out(), summary + "\n");
  return result;
}

// Numbers from 1 to `count` in `line`, as sorted distinct indices; nullopt when one is not
// such a number, or when `multiple` is false and there is not exactly one.
std::optional<std::vector<std::size_t>> parse_numbers(std::string_view line, std::size_t count,
                                                      bool multiple) {
  std::vector<std::size_t> picked;
  std::size_t pos = 0;
  constexpr std::string_view separators = " \t\r,";
  while ((pos = line.find_first_not_of(separators, pos)) != std::string_view::npos) {
    std::size_t end = std::min(line.find_first_of(separators, pos), line.size());
    std::string_view word = line.substr(pos, end - pos);
    pos = end;
    if (word.size() > 9 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::size_t number = std::stoul(std::string(word));
    if (number < 1 || number > count) return std::nullopt;
    picked.push_back(number - 1);
  }
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  if (!multiple && picked.size() != 1) return std::nullopt;
  return picked;
}

std::optional<std::vector<std::size_t>> menu_by_lines(const Console& console,
                                                      std::string_view title,
                                                      const std::vector<std::string>& choices,
                                                      bool multiple) {
  SignalWatch signals;
  std::string listing = fmt::format("{}\n", title);
  for (std::size_t i = 0; i < choices.size(); ++i)
    listing += fmt::format("  {}) {}\n", i + 1, choices[i]);
  write_to_terminal(console.out(), listing);
  const std::string what = multiple ? "numbers" : "a number";
  for (;;) {
    write_to_terminal(console.out(),
                      multiple ? fmt::format("Enter numbers from 1 to {}, separated by "
                                             "spaces or commas (empty for none): ",
                                             choices.size())
                               : fmt::format("Enter a number from 1 to {}: ", choices.size()));
    auto line = read_line(console.in(), signals);
    if (!line) {
      write_to_terminal(console.out(), "\n");
      return std::nullopt;
    }
    if (auto picked = parse_numbers(*line, choices.size(), multiple)) return picked;
    write_to_terminal(console.out(),
                      fmt::format("Please enter {} from 1 to {}\n", what, choices.size()));
  }
}

std::optional<std::vector<std::size_t>> run_menu(std::string_view title,
                                                 const std::vector<std::string>& choices,
                                                 bool multiple) {
  flush_stdio();
  // Choices may come from a server (the releases it offers): shown terminal-safe.
  std::vector<std::string> shown;
  for (const auto& choice : choices) shown.push_back(terminal_safe(choice));
  return with_signals_redelivered([&] {
    Console console;
    return console.keys() ? menu_by_keys(console, title, shown, multiple)
                          : menu_by_lines(console, title, shown, multiple);
  });
}

}  // namespace

std::optional<std::string> prompt_choice(std::string_view title,
                                         const std::vector<std::string>& choices) {
  if (choices.empty()) return std::nullopt;
  auto picked = run_menu(title, choices, false);
  if (!picked) return std::nullopt;
  return choices.at(picked->front());
}

std::optional<std::vector<std::string>> prompt_checkbox(std::string_view title,
                                                        const std::vector<std::string>& choices) {
  if (choices.empty()) return std::vector<std::string>{};
  auto picked = run_menu(title, choices, true);
  if (!picked) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i : *picked) out.push_back(choices.at(i));
  return out;
}

std::optional<Secret> prompt_password(std::string_view message) {
  flush_stdio();
  return with_signals_redelivered([&]() -> std::optional<Secret> {
    Console console;
    SignalWatch signals;
    if (!console.keys()) {
      write_to_terminal(console.out(), message);
      auto line = read_line<Secret>(console.in(), signals);
      if (!line) write_to_terminal(console.out(), "\n");
      return line;
    }
    TerminalModeGuard mode(console.in());
    mode.set(hidden_input(mode.saved()));
    write_to_terminal(console.out(), message);
    auto line = read_line<Secret>(console.in(), signals);
    write_to_terminal(console.out(), "\n");  // the Enter key was not echoed either
    return line;
  });
}

bool ask_yes_no(std::string_view question) {
  flush_stdio();
  return with_signals_redelivered([&] {
    SignalWatch signals;
    for (;;) {
      write_to_terminal(STDOUT_FILENO, question);
      auto line = read_line(STDIN_FILENO, signals);
      if (!line) {
        write_to_terminal(STDOUT_FILENO, "\n");
        return false;
      }
      std::transform(line->begin(), line->end(), line->begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (line->empty() || *line == "y") return true;
      if (*line == "n") return false;
      write_to_terminal(STDOUT_FILENO, "Please enter either 'y' or 'n'\n");
    }
  });
}

}  // namespace kt
