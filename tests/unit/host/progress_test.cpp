/*
 * Tests the progress helpers: the formatters for bytes, durations and lines, and kt::ProgressBar
 * writing either to a terminal or to a pipe. A pseudo-terminal receives the bar's output when it
 * should redraw, and a non-blocking pipe when it should not, so each test can read back exactly
 * what was drawn. Redraws are counted by carriage returns. Final lines are matched by their start,
 * since the elapsed time varies from run to run.
 */
#include "kt/host/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// A pseudo-terminal: the bar writes to `terminal`, the test reads what it drew from `reader`.
struct PseudoTerminal {
  // reader is the master side; terminal is the slave side, handed to the bar as its output
  // descriptor.
  int reader = -1;
  int terminal = -1;
  PseudoTerminal() {
    reader = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (reader < 0 || ::grantpt(reader) != 0 || ::unlockpt(reader) != 0)
      throw std::runtime_error("no pseudo-terminal");
    // ptsname names the slave device of the master just unlocked, and O_NOCTTY keeps that device
    // from becoming the test's controlling terminal.
    terminal = ::open(::ptsname(reader), O_RDWR | O_NOCTTY);
    if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    termios mode{};
    ::tcgetattr(terminal, &mode);
    ::cfmakeraw(&mode);  // no "\n" -> "\r\n" translation
    ::tcsetattr(terminal, TCSANOW, &mode);
  }
  ~PseudoTerminal() {
    ::close(terminal);
    ::close(reader);
  }
  // Everything written so far (the terminal side is closed first).
  std::string drain() {
    ::close(terminal);
    // Set to -1 so the destructor's later close of it just fails, instead of closing a descriptor
    // number that was reused in the meantime.
    terminal = -1;
    std::string out;
    char buf[4096];
    // With the slave side closed, read on the master stops returning data once the buffered output
    // has been taken, which ends the loop.
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

// Reads until read returns zero or an error. The write end must already be closed, or a
// non-blocking pipe ends the read early.
std::string read_pipe(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

TEST(Progress, FormatBytes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0B"},
      {999, "999B"},
      {1000, "0.98kB"},
      {1024, "1.00kB"},
      {1536, "1.50kB"},
      {10234, "9.99kB"},
      {10240, "10.0kB"},
      {102348, "99.9kB"},
      {102400, "100kB"},
      {1022976, "999kB"},
      {1023488, "0.98MB"},
      {1048575, "1.00MB"},
      {12897485, "12.3MB"},
      {1073741824, "1.00GB"},
      {5497558138880, "5120GB"},
  };
  // The default divisor is 1024, so 1000 bytes is 1000/1024 = 0.98kB. Three significant digits are
  // kept: 10240 gives 10.0kB and 102400 gives 100kB. GB is the top unit, so 5120GB is not scaled
  // further.
  for (const auto& c : cases) EXPECT_EQ(kt::format_bytes(c.bytes), c.text) << c.bytes;
  // A divisor of 1000 switches to decimal units, so 1000 bytes gives 1.00kB.
  EXPECT_EQ(kt::format_bytes(1000, 1000), "1.00kB");
  EXPECT_EQ(kt::format_bytes(12300000, 1000), "12.3MB");
}

TEST(Progress, FormatDuration) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{0, "00:00"},    {5.9, "00:05"},    {61, "01:01"},
                        {3599, "59:59"}, {3723, "1:02:03"}, {-1, "00:00"}};
  // Fractions are truncated (5.9 gives 00:05), hours appear only from 3600 seconds on, and
  // negative input clamps to zero.
  for (const auto& c : cases) EXPECT_EQ(kt::format_duration(c.seconds), c.text) << c.seconds;
}

TEST(Progress, RenderLine) {
  struct Case {
    const char* label;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    double elapsed;
    const char* line;
  };
  // The bar is 20 cells wide, so 50% fills 10. An empty label drops the colon. A done count above
  // the total caps at 100% with a full bar. Zero elapsed time shows ?B/s. No total, or a total of
  // zero, gives the short form without a percentage or a bar.
  const Case cases[] = {
      {"kt.tar.gz", 5 << 20, 10 << 20, 2.0,
       "kt.tar.gz:  50%|##########          | 5.00MB/10.0MB [00:02, 2.50MB/s]"},
      {"", 0, 100, 0.0, "  0%|                    | 0B/100B [00:00, ?B/s]"},
      {"f", 150, 100, 1.0, "f: 100%|####################| 150B/100B [00:01, 150B/s]"},
      {"f", 3 << 10, std::nullopt, 3.0, "f: 3.00kB [00:03, 1.00kB/s]"},
      {"f", 7, 0, 1.0, "f: 7B [00:01, 7B/s]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kt::render_progress(c.label, c.done, c.total, c.elapsed), c.line);
}

TEST(Progress, RenderTransferLine) {
  struct Case {
    std::uint64_t done, total, initial;
    double elapsed;
    const char* line;
  };
  const Case cases[] = {
      // 1000-based units; the time left from the rate since the bar opened.
      {5000000, 10000000, 0, 2.0, "tool.tar.gz     ##########           : 00:02 2.50MB/s"},
      // A bar opened part-way counts its rate from there.
      {6000000, 10000000, 5000000, 1.0, "tool.tar.gz     ############         : 00:04 1.00MB/s"},
      {0, 100, 0, 0.0, "tool.tar.gz                          : ? ?B/s"},
      {100, 100, 0, 1.0, "tool.tar.gz     #################### : 00:00 100B/s"},
  };
  // In the part-way case, 1MB arrived in one second after the bar opened at 5MB. The remaining 4MB
  // therefore takes 00:04 at 1.00MB/s.
  for (const auto& c : cases)
    EXPECT_EQ(kt::render_transfer("tool.tar.gz    ", c.done, c.total, c.initial, c.elapsed), c.line)
        << c.done << "/" << c.total;
}

TEST(Progress, BarRedrawsSparinglyAndEndsTheLine) {
  PseudoTerminal tty;
  auto started = std::chrono::steady_clock::now();
  {
    // The total is 8192000 bytes, which is 7.81MB in 1024-based units; the final drawing must show
    // that figure.
    kt::ProgressBar bar("copy", 8192 * 1000, tty.terminal);
    for (int i = 0; i < 1000; ++i) bar.advance(8192);
    EXPECT_EQ(bar.done(), 8192u * 1000);
  }  // the destructor finishes the line
  // The number of redraw intervals that passed bounds how many throttled redraws may appear
  // besides the first one and the last one.
  auto intervals = (std::chrono::steady_clock::now() - started) / kt::ProgressBar::kRedrawInterval;
  const std::string out = tty.drain();

  auto drawings = std::count(out.begin(), out.end(), '\r');
  EXPECT_GE(drawings, 2);  // the first state and the final one
  EXPECT_LE(drawings, 2 + intervals);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // Everything after the last carriage return is the final drawing.
  std::string last = out.substr(out.rfind('\r') + 1);
  EXPECT_EQ(last.rfind("copy: 100%|####################| 7.81MB/7.81MB [", 0), 0u) << last;
}

TEST(Progress, DoneLine) {
  struct Case {
    const char* label;
    std::uint64_t done;
    double elapsed;
    unsigned divisor;
    const char* line;
  };
  const Case cases[] = {
      {"kestrune-2.24.05-12.el8.x86_64.tar.gz", 12900000, 3.4, 1024,
       "kestrune-2.24.05-12.el8.x86_64.tar.gz  12.3MB  00:03"},
      {"kt-upgrade     ", 4100000, 61, 1000, "kt-upgrade  4.10MB  01:01"},  // padding trimmed
      {"", 512, 0, 1024, "512B  00:00"},
  };
  // Trailing spaces in the label are trimmed, and the size uses the given divisor:
  // 12900000/1024/1024 is 12.3MB. The time is truncated to whole seconds.
  for (const auto& c : cases)
    EXPECT_EQ(kt::render_done_line(c.label, c.done, c.elapsed, c.divisor), c.line) << c.label;
}

// Standard error sent to a file or a log: no redraws, one plain line when the bar ends.
TEST(Progress, OffATerminalTheBarWritesOneLineAtItsEnd) {
  struct Case {
    kt::ProgressBar::Style style;
    std::optional<std::uint64_t> total;
    const char* label;
    const char* line_start;
  };
  // The transfer style uses 1000-based units, so 8192000 bytes shows as 8.19MB rather than 7.81MB.
  const Case cases[] = {
      {kt::ProgressBar::Style::download, 8192 * 1000, "release.tar.gz",
       "release.tar.gz  7.81MB  00:0"},
      {kt::ProgressBar::Style::download, std::nullopt, "release.tar.gz",
       "release.tar.gz  7.81MB  00:0"},
      {kt::ProgressBar::Style::transfer, 8192 * 1000, "kt-upgrade     ",
       "kt-upgrade  8.19MB  00:0"},
  };
  for (const auto& c : cases) {
    int fds[2];
    // O_NONBLOCK lets the read below report EAGAIN, instead of blocking, while the bar has written
    // nothing.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    {
      kt::ProgressBar bar(c.label, c.total, fds[1], c.style);
      for (int i = 0; i < 1000; ++i) bar.advance(8192);
      char byte;
      errno = 0;
      EXPECT_EQ(read(fds[0], &byte, 1), -1);  // nothing written while it runs
      EXPECT_EQ(errno, EAGAIN);
      bar.finish();
      // A second finish must add no further line; the newline count below checks this.
      bar.finish();  // once only
    }
    close(fds[1]);
    const std::string out = read_pipe(fds[0]);
    close(fds[0]);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 0) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind(c.line_start, 0), 0u) << out;
    // Only the last digit of the elapsed time and the newline may follow the expected start.
    EXPECT_EQ(out.size(), std::string(c.line_start).size() + 2) << out;  // "N\n"
  }
}
