// The terminal interrupt: a SIGINT handler can only reach process-wide state, so the queued
// interrupt, the scope depth and the wake-up pipe live here, as plain async-signal-safe
// values. The scheduler polls the pipe's read end so that an idle thread wakes at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kt/host/interrupt.hpp"
#include "kt/host/tasks.hpp"
#include "tasks_internal.hpp"

namespace kt::tasks {

namespace {

volatile sig_atomic_t scope_depth = 0;
volatile sig_atomic_t interrupt_queued = 0;
volatile sig_atomic_t wake_read_fd = -1;
volatile sig_atomic_t wake_write_fd = -1;

// Made once, before any handler can need it, and kept for the life of the process.
void ensure_wake_pipe() {
  if (wake_read_fd >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  wake_write_fd = fds[1];
  wake_read_fd = fds[0];
}

}  // namespace

void post_interrupt() noexcept {
  if (scope_depth == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
    return;
  }
  const int saved = errno;
  interrupt_queued = 1;
  const char byte = 1;
  if (wake_write_fd >= 0) [[maybe_unused]] auto n = ::write(wake_write_fd, &byte, 1);
  errno = saved;
}

int interrupt_wake_fd() { return wake_read_fd; }

bool take_queued_interrupt() {
  if (!interrupt_queued) return false;
  interrupt_queued = 0;
  char buffer[64];
  while (wake_read_fd >= 0 && ::read(wake_read_fd, buffer, sizeof buffer) > 0) {
  }
  return true;
}

InterruptScope::InterruptScope() {
  ensure_wake_pipe();
  scope_depth = scope_depth + 1;
}

InterruptScope::~InterruptScope() {
  scope_depth = scope_depth - 1;
  if (scope_depth == 0) take_queued_interrupt();
}

}  // namespace kt::tasks

namespace kt {

namespace {

void queue_interrupt(int) { tasks::post_interrupt(); }

}  // namespace

CaughtInterrupt::CaughtInterrupt() {
  struct sigaction action {};
  action.sa_handler = &queue_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_);
}

CaughtInterrupt::~CaughtInterrupt() { ::sigaction(SIGINT, &previous_, nullptr); }

bool CaughtInterrupt::interrupted() {
  if (tasks::take_queued_interrupt()) seen_ = true;
  return seen_;
}

}  // namespace kt
