/*
 * Makes text and the terminal ready for interactive use. make_safe turns control bytes, stray
 * bytes, C1 controls and bidirectional controls into '?', and write_line sends that text to a
 * stream's descriptor, retrying on EINTR. TerminalModeGuard records the terminal mode when built,
 * set() applies a mode that hidden_input or key_input derive from it, and the destructor puts the
 * recorded mode back. SignalWatch blocks the watched signals for the calling thread and reads them
 * from a signalfd.
 */
#include "kt/host/terminal.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kt {

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  // SIGINT, SIGTERM, SIGHUP and SIGQUIT form the set that SignalWatch both blocks and reads.
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signo);
  return set;
}

}  // namespace

void write_to_terminal(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR ends the write silently and leaves the rest of the text
      // unwritten.
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Length of the UTF-8 sequence that starts at `pos`, or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Whether the well-formed sequence of `length` bytes at `pos` is a C1 control (overlong
// forms of C0 ones too) or a bidirectional control.
bool invisible_control(std::string_view text, std::size_t pos, std::size_t length) {
  static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = static_cast<unsigned char>(text[pos]) & lead_mask[length];
  for (std::size_t i = 1; i < length; ++i) code = code << 6 | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
  return code < 0xA0 || code == 0x061C || code == 0x200E || code == 0x200F ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string make_safe(std::string_view text, bool keep_line_feeds) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    const std::size_t length = sequence_length(text, pos);
    const bool kept = byte == '\t' || (keep_line_feeds && byte == '\n');
    // Raw C0 bytes other than the kept ones, DEL, and bytes 0x80 to 0x9F that start no sequence
    // become '?'. A byte of 0xA0 or above that starts no sequence falls to the last branch and is
    // copied as it is.
    if ((byte < 0x20 && !kept) || byte == 0x7F || (length == 0 && byte < 0xA0)) {
      safe += '?';
      ++pos;
    } else if (length > 1 && invisible_control(text, pos, length)) {
      safe += '?';
      pos += length;
    } else {
      const std::size_t take = length == 0 ? 1 : length;
      safe.append(text.substr(pos, take));
      pos += take;
    }
  }
  return safe;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return make_safe(text, false); }

std::string terminal_safe_lines(std::string_view text) { return make_safe(text, true); }

void write_line(std::FILE* stream, std::string_view text) {
  // Flushing first keeps output that is already buffered in the stream ahead of this raw
  // descriptor write.
  std::fflush(stream);
  std::string line = terminal_safe_lines(text);
  line.push_back('\n');
  write_to_terminal(::fileno(stream), line);
}

TerminalModeGuard::TerminalModeGuard(int fd) : fd_(fd) {
  if (tcgetattr(fd_, &saved_) != 0) throw_errno("tcgetattr");
}

TerminalModeGuard::~TerminalModeGuard() {
  // Only EINTR is retried. On any other failure the terminal stays in whatever mode it is in.
  while (tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
}

void TerminalModeGuard::set(const termios& mode) {
  // TCSANOW rather than TCSAFLUSH: keys typed before the prompt appeared still count.
  while (tcsetattr(fd_, TCSANOW, &mode) != 0) {
    if (errno != EINTR) throw_errno("tcsetattr");
  }
}

termios hidden_input(termios mode) {
  // Echo is off while ICANON and ISIG stay on, so input still arrives a line at a time and the
  // interrupt key still raises SIGINT.
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  mode.c_lflag |= ICANON | ISIG;
  return mode;
}

termios key_input(termios mode) {
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  mode.c_lflag |= ISIG;
  // With VMIN 1 and VTIME 0, a read waits for at least one byte and returns as soon as one is
  // there, with no line editing.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

SignalWatch::SignalWatch() {
  sigset_t set = watched_signals();
  // Blocking comes first so that these signals stay pending for the signalfd instead of running
  // their handlers.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &old_mask_); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    int saved = errno;
    // The old mask is restored before throwing, so nothing stays blocked when construction fails.
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    throw std::system_error(saved, std::generic_category(), "signalfd");
  }
}

SignalWatch::~SignalWatch() {
  ::close(fd_);
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

std::optional<int> SignalWatch::take() {
  signalfd_siginfo info{};
  ssize_t n;
  do {
    n = ::read(fd_, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  // The descriptor is non-blocking, so with no signal pending the read fails with EAGAIN. That
  // case, like a short read, gives nullopt.
  if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace kt
