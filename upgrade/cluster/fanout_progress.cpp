/*
 * Draws and erases a single status line on standard error while a fan-out runs. Each
 * FanOutProgress decides once, when it is built, whether it draws at all. It keeps the last
 * pending list so that `restore` can redraw the line after an `erase`. `with_progress` starts a
 * scheduler task that calls `show` while the work runs, then stops that task and erases the line,
 * even when the work throws.
 */
#include "cluster/fanout_progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

#include "front/events.hpp"
#include "kt/host/hostlist.hpp"
#include "kt/host/tasks.hpp"

namespace kt::upgrade {

namespace {

// Zero when the size cannot be read; `progress_text` then leaves the line uncut.
std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Flushing stdio first makes text already written through `stderr` land before these raw bytes. A
// failed or empty write drops the rest without a report.
void write_raw(std::string_view text) {
  std::fflush(stderr);
  const char* data = text.data();
  for (std::size_t left = text.size(); left > 0;) {
    const auto wrote = ::write(STDERR_FILENO, data, left);
    if (wrote <= 0) return;
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

}  // namespace

std::string progress_text(std::string_view what, std::size_t done, std::size_t total,
                          const std::vector<std::string>& pending, std::size_t width) {
  std::string text = fmt::format("{}: {}/{}", what, done, total);
  if (!pending.empty()) text += ", waiting for " + compress_hostlist(pending);
  // The cursor stays on the line: keep it one short of the width.
  if (width > 1 && text.size() >= width) text.resize(width - 1);
  return text;
}

FanOutProgress::FanOutProgress(const Args& args, std::string what, std::size_t total)
    : enabled_(!args.json && ::isatty(STDERR_FILENO) == 1), what_(std::move(what)), total_(total) {}

FanOutProgress::~FanOutProgress() { erase(); }

void FanOutProgress::show(const std::vector<std::string>& pending) {
  if (!enabled_) return;
  pending_ = pending;
  // If more names are pending than `total_`, the count stays at 0 instead of wrapping around.
  const auto done = total_ >= pending.size() ? total_ - pending.size() : 0;
  // "\r\033[K" goes back to the first column and clears the line, so a shorter text leaves no tail
  // of the previous one.
  write_raw("\r\033[K" + progress_text(what_, done, total_, pending, terminal_width()));
  drawn_ = true;
}

void FanOutProgress::erase() {
  if (!enabled_ || !drawn_) return;
  write_raw("\r\033[K");
  drawn_ = false;
}

void FanOutProgress::restore() {
  if (enabled_) show(pending_);
}

void with_progress(FanOutProgress& progress, const std::function<std::vector<std::string>()>& pending,
                   const std::function<void()>& work) {
  // When the line is disabled, the work runs directly and no watcher task is made.
  if (!progress.enabled()) return work();
  bool running = true;
  const auto watcher = tasks::spawn([&] {
    while (running) {
      progress.show(pending());
      tasks::sleep_for(tasks::seconds(0.1));
    }
  });
  // Runs whether `work` returns or throws. It clears the flag, waits for the watcher and swallows
  // its errors so unwinding is not disturbed, and only then erases, so no redraw can follow the
  // erase.
  struct Stop {
    bool& running;
    const tasks::TaskHandle& watcher;
    FanOutProgress& progress;
    ~Stop() {
      running = false;
      try {
        tasks::join_all({watcher});
      } catch (...) {
      }
      progress.erase();
    }
  } stop{running, watcher, progress};
  work();
}

}  // namespace kt::upgrade
