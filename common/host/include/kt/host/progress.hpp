#pragma once
// A byte-counting progress bar on a terminal line (standard error unless told otherwise),
// for downloads and file copies.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

// Bytes with scaled units (1024-based unless told otherwise) and three significant digits:
// "512B", "1.50kB", "12.3MB", "100GB".
std::string format_bytes(std::uint64_t bytes, unsigned divisor = 1024);

// "mm:ss", or "h:mm:ss" from one hour on.
std::string format_duration(double seconds);

// One drawing of the bar, without terminal controls. With a total:
//   "label:  42%|########            | 12.3MB/29.3MB [00:03, 4.10MB/s]"
// without one:
//   "label: 12.3MB [00:03, 4.10MB/s]"
std::string render_progress(std::string_view label, std::uint64_t done,
                            std::optional<std::uint64_t> total, double elapsed_seconds,
                            std::size_t bar_width = 20);

// The bar of a file copy: "{desc} {bar} : {remaining} {rate}", 1000-based units, the rate
// and the time remaining counted from `initial`:
//   "tool.tar.gz     ########             : 00:04 4.10MB/s"
std::string render_transfer(std::string_view desc, std::uint64_t done, std::uint64_t total,
                            std::uint64_t initial, double elapsed_seconds,
                            std::size_t bar_width = 20);

// The one line a bar leaves where standard error is a log, not a terminal:
//   "tool.tar.gz  12.3MB  00:03"
std::string render_done_line(std::string_view label, std::uint64_t done, double elapsed_seconds,
                             unsigned divisor = 1024);

// On a terminal the bar is redrawn in place; elsewhere (a log, a pipe) it writes nothing until
// it finishes and then one plain line: name, size, time.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Style { download, transfer };

  explicit ProgressBar(std::string label = {}, std::optional<std::uint64_t> total = {},
                       int fd = STDERR_FILENO, Style style = Style::download, std::uint64_t initial = 0);
  // Finishes the line if finish() was not called.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Counts `bytes` more; redraws at most every kRedrawInterval.
  void advance(std::uint64_t bytes);
  // Sets the count; redraws at most every kRedrawInterval.
  void update(std::uint64_t done);
  // Draws the final state and ends the line; later calls do nothing.
  void finish();

  std::uint64_t done() const { return done_; }

  static constexpr std::chrono::milliseconds kRedrawInterval{100};

 private:
  void draw();

  std::string label_;
  std::optional<std::uint64_t> total_;
  int fd_;
  Style style_;
  std::uint64_t initial_;
  std::uint64_t done_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point drawn_{};
  std::size_t drawn_width_ = 0;
  bool finished_ = false;
  bool live_;  // the descriptor is a terminal
};

}  // namespace kt
