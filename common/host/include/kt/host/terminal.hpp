#pragma once
// Terminal control for anything that reads keys or hides input: the prompts, interactive
// shells. Both guards undo their change on every way out of the scope that made it.
#include <signal.h>
#include <termios.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

// Writes all of `text` to a terminal (or whatever stands for it); a terminal that has gone
// away is not an error, as no one is left to read it.
void write_to_terminal(int fd, std::string_view text);

// `text` (UTF-8) fit to be shown on a terminal: every control character but tab (C0, DEL,
// and C1 written as UTF-8) and every bidirectional control (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) becomes "?", so text from another machine cannot move the
// cursor, clear lines, fake a prompt or show itself in another order than it is. Bytes that
// are not UTF-8 pass as they are, but never as a C1 control.
std::string terminal_safe(std::string_view text);
// The same for text of several lines: line feeds stay.
std::string terminal_safe_lines(std::string_view text);

// Writes `text` and a line end to `stream` in one write(2) (after flushing the stream's own
// buffer), made terminal-safe line by line: every line this program writes to standard output
// or standard error goes through here, so nothing a peer sent can steer the terminal.
void write_line(std::FILE* stream, std::string_view text);

// Puts a terminal's attributes back as they were when the guard was made.
class TerminalModeGuard {
 public:
  // Throws std::system_error when `fd` is not a terminal.
  explicit TerminalModeGuard(int fd);
  ~TerminalModeGuard();
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

  const termios& saved() const { return saved_; }
  // Applies `mode` at once; input typed ahead is kept.
  void set(const termios& mode);

 private:
  int fd_;
  termios saved_{};
};

// Line input with nothing echoed (for secrets); the line discipline still edits the line.
termios hidden_input(termios mode);
// Byte by byte input with nothing echoed (for key-driven menus); the interrupt and quit keys
// still raise their signals.
termios key_input(termios mode);

// While alive, the signals that end or interrupt a program (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// are held back from their handlers and become readable on fd(), so a wait on input can see
// them with poll() and undo its terminal changes first. On destruction the old signal mask
// returns; a held signal that was not taken is then delivered as usual.
class SignalWatch {
 public:
  // Throws std::system_error.
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  int fd() const { return fd_; }
  // The next held signal, or nullopt when none is waiting.
  std::optional<int> take();

 private:
  sigset_t old_mask_{};
  int fd_ = -1;
};

}  // namespace kt
