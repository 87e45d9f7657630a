/*
 * Turns byte counts, durations and rates into short text lines, and drives a ProgressBar that
 * keeps the current count and redraws its line in place on a terminal. Each drawing starts with a
 * carriage return and is padded to cover the previous one; redraws from update are throttled to
 * kRedrawInterval. When the descriptor is not a terminal nothing is drawn while counting, and
 * finish writes one summary line instead. finish acts only once, and the destructor calls it, so a
 * bar always ends its line.
 */
#include "kt/host/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "kt/host/terminal.hpp"

namespace kt {

std::string format_bytes(std::uint64_t bytes, unsigned divisor) {
  // Below 1000 the exact count is shown, e.g. "999B"; 1536 with divisor 1024 gives "1.50kB".
  if (bytes < 1000) return fmt::format("{}B", bytes);
  constexpr std::array<const char*, 3> units = {"k", "M", "G"};
  auto value = static_cast<double>(bytes);
  // The limits are where rounding would add a digit: 9.996 shows as "10.0", not "10.00".
  for (std::size_t i = 0; i < units.size(); ++i) {
    value /= divisor;
    if (value < 9.995) return fmt::format("{:.2f}{}B", value, units[i]);
    if (value < 99.95) return fmt::format("{:.1f}{}B", value, units[i]);
    // The last unit takes any size, e.g. 5000 G shows as "5000GB".
    if (value < 999.5 || i + 1 == units.size()) return fmt::format("{:.0f}{}B", value, units[i]);
  }
  return {};  // not reached: the last unit takes any size
}

std::string format_duration(double seconds) {
  // Negative values count as 0 and fractions are dropped; 3725 s gives "1:02:05" and 65 s gives
  // "01:05".
  auto total = static_cast<std::uint64_t>(std::max(0.0, seconds));
  std::uint64_t hours = total / 3600;
  std::uint64_t minutes = total / 60 % 60;
  std::uint64_t secs = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{:02}:{:02}", minutes, secs);
}

std::string render_progress(std::string_view label, std::uint64_t done,
                            std::optional<std::uint64_t> total, double elapsed_seconds,
                            std::size_t bar_width) {
  std::string line = label.empty() ? std::string() : fmt::format("{}: ", label);
  // An unknown or zero total shows only the count, with no bar.
  if (total && *total > 0) {
    // The count is capped for the bar and the percentage, so they stop at 100%, while the text
    // still shows the real count.
    std::uint64_t shown = std::min(done, *total);
    auto share = static_cast<long double>(shown) / static_cast<long double>(*total);
    // E.g. share 0.5 and width 20 give 10 '#' and 10 blanks.
    auto filled = static_cast<std::size_t>(share * static_cast<long double>(bar_width));
    line +=
        fmt::format("{:3}%|{}{}| {}/{}", static_cast<int>(share * 100), std::string(filled, '#'),
                    std::string(bar_width - filled, ' '), format_bytes(done), format_bytes(*total));
  } else {
    line += format_bytes(done);
  }
  // With no elapsed time the rate is shown as "?B".
  std::string rate = elapsed_seconds > 0 ? format_bytes(static_cast<std::uint64_t>(std::llround(
                                               static_cast<double>(done) / elapsed_seconds)))
                                         : "?B";
  return line + fmt::format(" [{}, {}/s]", format_duration(elapsed_seconds), rate);
}

std::string render_transfer(std::string_view desc, std::uint64_t done, std::uint64_t total,
                            std::uint64_t initial, double elapsed_seconds, std::size_t bar_width) {
  const std::uint64_t shown = std::min(done, total);
  // A zero total draws a full bar.
  const auto filled = total > 0 ? static_cast<std::size_t>(static_cast<long double>(shown) /
                                                           static_cast<long double>(total) *
                                                           static_cast<long double>(bar_width))
                                : bar_width;
  // Only bytes beyond `initial` count toward the rate, so bytes already present when the bar
  // started do not inflate it.
  const double rate =
      elapsed_seconds > 0 ? static_cast<double>(done > initial ? done - initial : 0) / elapsed_seconds : 0;
  // Time left is the remaining bytes divided by the rate; "?" while no rate is known.
  const std::string remaining = rate > 0 ? format_duration(static_cast<double>(total - shown) / rate) : "?";
  const std::string rate_text =
      rate > 0 ? format_bytes(static_cast<std::uint64_t>(std::llround(rate)), 1000) + "/s" : "?B/s";
  return fmt::format("{} {}{} : {} {}", desc, std::string(filled, '#'), std::string(bar_width - filled, ' '),
                     remaining, rate_text);
}

std::string render_done_line(std::string_view label, std::uint64_t done, double elapsed_seconds,
                             unsigned divisor) {
  // Names shown padded on a terminal are trimmed here.
  const auto end = label.find_last_not_of(' ');
  // An all-blank label gives an empty name and the two-field form below.
  const std::string_view name =
      end == std::string_view::npos ? std::string_view() : label.substr(0, end + 1);
  const std::string size = format_bytes(done, divisor);
  const std::string time = format_duration(elapsed_seconds);
  if (name.empty()) return fmt::format("{}  {}", size, time);
  return fmt::format("{}  {}  {}", name, size, time);
}

ProgressBar::ProgressBar(std::string label, std::optional<std::uint64_t> total, int fd, Style style,
                         std::uint64_t initial)
    : label_(terminal_safe(label)),  // a file name the server chose
      total_(total),
      fd_(fd),
      style_(style),
      initial_(initial),
      done_(initial),
      live_(::isatty(fd) == 1) {
  if (live_) draw();
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::advance(std::uint64_t bytes) { update(done_ + bytes); }

void ProgressBar::update(std::uint64_t done) {
  done_ = done;
  // Redraws at most once per kRedrawInterval since the last drawing; after finish the count is
  // still stored but not drawn.
  if (live_ && !finished_ && Clock::now() - drawn_ >= kRedrawInterval) draw();
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  // Output that is not a terminal gets just this one line, in units of 1000 for transfers and 1024
  // otherwise.
  if (!live_) {
    const std::chrono::duration<double> elapsed = Clock::now() - started_;
    const unsigned divisor = style_ == Style::transfer ? 1000 : 1024;
    write_to_terminal(fd_, render_done_line(label_, done_, elapsed.count(), divisor) + "\n");
    return;
  }
  // The final drawing ignores the throttle, so the last count is always shown before the line end.
  draw();
  write_to_terminal(fd_, "\n");
}

void ProgressBar::draw() {
  drawn_ = Clock::now();
  std::chrono::duration<double> elapsed = drawn_ - started_;
  std::string line = style_ == Style::transfer
                         ? render_transfer(label_, done_, total_.value_or(0), initial_, elapsed.count())
                         : render_progress(label_, done_, total_, elapsed.count());
  // Blanks over the rest of a longer earlier drawing, which works on any terminal.
  std::size_t width = line.size();
  // Widths are measured in bytes of the drawn text.
  if (width < drawn_width_) line.append(drawn_width_ - width, ' ');
  drawn_width_ = width;
  // The carriage return puts the line over the previous drawing.
  write_to_terminal(fd_, "\r" + line);
}

}  // namespace kt
