// `execute`: run a local command and collect its outputs, or stream them line by line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "kt/host/process.hpp"
#include "kt/host/tasks.hpp"
#include "kt/host/utf8.hpp"

namespace kt {

namespace {

// Logging is optional: with no log callback set, a failure is reported only through the returned
// result.
void log_error(const ExecOptions& options, const std::string& message) {
  if (options.log) options.log("error", message);
}

// The leading true marks the result as an error; the output may be absent while the failure text
// fills the third slot, where stderr goes on success.
ExecResult failed(std::optional<std::string> out, std::string failure) {
  return ExecResult{true, std::move(out), std::move(failure)};
}

// The failure triple of a child that could not be started.
ExecResult start_failed(const PreparedCommand& command, const ExecOptions& options, const StartFailure& failure) {
  // The debug flag picks the detailed or the short form of the start failure, and the same text is
  // both logged and returned.
  const std::string text = failure.text(options.debug);
  log_error(options, fmt::format("Command '{}' was stopped by: {}", command.shown, text));
  return failed(std::nullopt, text);
}

// Writing to a child that has gone must give EPIPE, not kill us: SIGPIPE is held back for
// the write and a SIGPIPE it raised is taken off again.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // SIGPIPE is looked up before blocking so that one already pending from elsewhere is not
  // consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  // The zero-timeout sigtimedwait takes only the SIGPIPE this write raised, so restoring the mask
  // afterwards never delivers it; EINTR just retries.
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // errno is restored because the signal calls above may overwrite the write's error code.
  errno = error;
  return written;
}

// Appends what can be read now; false at end of file.
bool read_available(UniqueFd& fd, std::string& into) {
  // A call returns after the first read that gets data, so a busy pipe cannot keep the poll loop
  // from the other descriptors.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN from a nonblocking descriptor means nothing is there yet; the pipe stays open and
    // true is returned.
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    // A read of zero bytes is end of file.
    return false;
  }
}

void set_nonblocking(const UniqueFd& fd) {
  // The current flags are read first so that O_NONBLOCK is added without clearing the others.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    throw std::system_error(errno, std::generic_category(), "fcntl");
}

// Failure while waiting or decoding: a one-line text and a multi-line trace.
struct RunFailure {
  // The short form, used when options.debug is off.
  std::string line;
  // The multi-line form, used with options.debug and printed after a newline.
  std::string trace;
};

// Drives one child's three pipes through a single poll loop until both outputs end and the input
// is fully written or given up, then waits for the exit, all against one deadline.
class Collector {
 public:
  Collector(SpawnedChild& child, std::optional<std::string> input, const FdWaiter& wait, Deadline deadline)
      : child_(child), input_(std::move(input)), wait_(wait), deadline_(deadline) {}

  // false on time-out; throws std::system_error when reading or waiting fails.
  bool run() {
    // Nonblocking descriptors let read_available and feed_input return at once when poll reported
    // readiness but nothing can move.
    set_nonblocking(child_.stdout_fd);
    set_nonblocking(child_.stderr_fd);
    if (child_.stdin_fd) {
      set_nonblocking(child_.stdin_fd);
      // With no input, or an empty one, stdin is closed at once so the child reads end of file
      // instead of waiting.
      if (!input_ || input_->empty()) child_.stdin_fd.reset();
    }
    // The loop runs while any of the three pipes is open, so input keeps being written even after
    // both outputs have closed.
    while (child_.stdout_fd || child_.stderr_fd || child_.stdin_fd) {
      // The poll list is rebuilt each round because closed descriptors drop out of it.
      std::vector<pollfd> fds;
      add(fds, child_.stdout_fd, POLLIN);
      add(fds, child_.stderr_fd, POLLIN);
      add(fds, child_.stdin_fd, POLLOUT);
      // The waiter returns false once the deadline passes; run then returns false and the caller
      // treats it as a time-out.
      if (!wait_(fds, deadline_)) return false;
      for (const auto& p : fds) handle(p);
    }
    // Set before the exit wait so that the catch in execute_with can tell whether out holds the
    // whole output.
    outputs_complete = true;
    return wait_for_exit();
  }

  std::string out;
  std::string err;
  bool outputs_complete = false;  // both pipes reached their end

 private:
  static void add(std::vector<pollfd>& fds, const UniqueFd& fd, short events) {
    if (fd) fds.push_back(pollfd{fd.get(), events, 0});
  }

  void handle(const pollfd& p) {
    // Any event, including hang-up or error, leads to a read, which then sees end of file or
    // throws.
    if (p.revents == 0) return;
    if (p.fd == child_.stdout_fd.get()) {
      if (!read_available(child_.stdout_fd, out)) child_.stdout_fd.reset();
    } else if (p.fd == child_.stderr_fd.get()) {
      if (!read_available(child_.stderr_fd, err)) child_.stderr_fd.reset();
    } else if (p.fd == child_.stdin_fd.get()) {
      feed_input();
    }
  }

  void feed_input() {
    // written_ counts the bytes already taken; each readiness event writes at most 64 KiB, so a
    // 100000-byte input goes as 65536 and then 34464 bytes, or in smaller parts if the pipe takes
    // less.
    const std::size_t left = input_->size() - written_;
    const ssize_t n = write_without_sigpipe(child_.stdin_fd.get(), input_->data() + written_, std::min<std::size_t>(left, 65536));
    if (n >= 0) written_ += static_cast<std::size_t>(n);
    // A child that stops reading early is not a failure: it simply gets no more input.
    else if (errno != EAGAIN && errno != EINTR) child_.stdin_fd.reset();
    // Closing stdin once everything is written gives the child end of file.
    if (written_ == input_->size()) child_.stdin_fd.reset();
  }

  // An empty optional means the deadline passed before the child exited.
  bool wait_for_exit() { return child_.process.wait_until(deadline_, wait_).has_value(); }

  SpawnedChild& child_;
  std::optional<std::string> input_;
  // Held by reference: the waiter handed to execute_with must outlive the Collector.
  const FdWaiter& wait_;
  Deadline deadline_;
  std::size_t written_ = 0;
};

Deadline deadline_after(const std::optional<double>& seconds) {
  // No time-out means no deadline, so the waits below are unbounded.
  if (!seconds) return std::nullopt;
  // Fractional seconds are kept: 1.5 becomes 1.5 s after now on the steady clock.
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(*seconds));
}

// Gives nothing for valid UTF-8; otherwise the short line describes the first error and the trace
// also names the stream.
std::optional<RunFailure> check_text(const std::string& text, std::string_view stream) {
  const auto error = utf8::find_error(text);
  if (!error) return std::nullopt;
  const std::string line = utf8::describe(*error);
  return RunFailure{line, fmt::format("Cannot decode the {} of the command as UTF-8\n  error: {}", stream, line)};
}

ExecResult could_not_run(const PreparedCommand& command, const ExecOptions& options,
                         std::optional<std::string> out, const RunFailure& failure) {
  // In debug mode the trace starts on a new line, below the logged prefix.
  const std::string text = options.debug ? "\n" + failure.trace : failure.line;
  log_error(options, fmt::format("Could not fully run '{}': {}", command.shown, text));
  return failed(std::move(out), text);
}

ExecResult timed_out(const PreparedCommand& command, const ExecOptions& options, ChildProcess& child) {
  const std::string message = fmt::format("Command timed out: {}", command.shown);
  log_error(options, message);
  // Only the child itself: with the shell, what it started is left alone.
  child.kill_and_reap();
  // A timed-out run returns no output at all, not even what was read before the deadline.
  return failed(std::nullopt, message);
}

// The cooperative wait lets other tasks run; the plain one blocks the thread.
FdWaiter waiter_for(const ExecOptions& options) {
  // The caller's choice in options.cooperative decides which waiter the Collector and the stream
  // loop use.
  if (options.cooperative) return tasks::wait_fds;
  return wait_fds_blocking;
}

}  // namespace

ExecResult execute_with(const Command& cmd, const ExecOptions& options, const FdWaiter& wait) {
  const PreparedCommand command = prepare_command(cmd, options.shell);
  // A stdin pipe is requested only when there is input data to send.
  auto started = spawn_child(SpawnRequest{command.argv, options.env, options.stdin_data.has_value()});
  // Nothing was started, so there is no child to kill.
  if (auto* failure = std::get_if<StartFailure>(&started)) return start_failed(command, options, *failure);
  auto& child = std::get<SpawnedChild>(started);

  Collector collector(child, options.stdin_data, wait, deadline_after(options.timeout));
  try {
    if (!collector.run()) return timed_out(command, options, child.process);
  } catch (const std::system_error& error) {
    // The child is killed and reaped before the result is built, so it does not outlive the call.
    child.process.kill_and_reap();
    // The short text is the numeric error code in brackets followed by its strerror text.
    const std::string line = fmt::format("[Errno {}] {}", error.code().value(), std::strerror(error.code().value()));
    std::optional<std::string> out;
    // Output read before the failure is dropped unless both pipes had already reached their end.
    if (collector.outputs_complete) out = std::move(collector.out);
    return could_not_run(command, options, std::move(out),
                         RunFailure{line, fmt::format("Waiting for the command failed\n  call: {}\n  error: {}", error.what(), line)});
  } catch (...) {
    // An interrupt of the waiting task: nobody will collect this child any more.
    child.process.kill_and_reap();
    throw;
  }
  // The Collector has already seen the child exit; any nonzero value from wait sets the error
  // flag.
  const bool error = child.process.wait() != 0;
  // With options.raw the UTF-8 check is skipped; otherwise stdout is checked first, so a stderr
  // problem is reported only when stdout is valid, and a failure keeps stdout but drops stderr.
  if (!options.raw) {
    auto failure = check_text(collector.out, "standard output");
    if (!failure) failure = check_text(collector.err, "standard error");
    if (failure) return could_not_run(command, options, std::move(collector.out), *failure);
  }
  return ExecResult{error, std::move(collector.out), std::move(collector.err)};
}

ExecResult execute(const Command& cmd, const ExecOptions& options) {
  return execute_with(cmd, options, waiter_for(options));
}

ExecResult gexecute(const Command& cmd, ExecOptions options) {
  // options is a copy, so forcing the cooperative wait does not change the caller's options.
  options.cooperative = true;
  return execute(cmd, options);
}

// ---- stream mode ---------------------------------------------------------------------

namespace {

// Cuts a byte stream into lines; "\r\n" and a lone "\r" both end a line as "\n".
class LineSplitter {
 public:
  // pending_cr_ survives between calls, so a "\r" ending one chunk and a "\n" starting the next
  // still give one line; "a\r\nb\rc" emits "a\n" and "b\n" and keeps "c" for later input or
  // finish.
  void feed(std::string_view bytes, const LineHandler& emit) {
    for (char c : bytes) {
      if (pending_cr_) {
        pending_cr_ = false;
        if (c == '\n') continue;  // the second half of "\r\n", already delivered
      }
      if (c == '\r' || c == '\n') {
        pending_cr_ = c == '\r';
        // Every emitted line ends in "\n", whichever terminator closed it.
        line_ += '\n';
        emit(line_);
        line_.clear();
      } else {
        line_ += c;
      }
    }
  }

  void finish(const LineHandler& emit) {
    // A last line without a terminator is emitted as it is, without "\n"; an empty remainder emits
    // nothing.
    if (!line_.empty()) emit(line_);
    line_.clear();
  }

 private:
  std::string line_;
  bool pending_cr_ = false;
};

void print_output_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  // Flushing after each line makes the child's output appear as soon as it arrives.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_error_line(std::string_view line) { eprint(line); }

// Every PYTHONUNBUFFERED=... entry is dropped and PYTHONUNBUFFERED=1 appended; with no env given
// the result holds only that one entry, and a name that merely starts with PYTHONUNBUFFERED is
// kept.
std::vector<std::string> stream_environment(const std::optional<std::vector<std::string>>& env) {
  constexpr std::string_view unbuffered = "PYTHONUNBUFFERED";
  std::vector<std::string> result;
  if (env)
    for (const auto& entry : *env)
      if (!(entry.starts_with(unbuffered) && entry.size() > unbuffered.size() && entry[unbuffered.size()] == '='))
        result.push_back(entry);
  result.push_back(std::string(unbuffered) + "=1");
  return result;
}

// Each pipe has its own splitter, so partial lines of stdout and stderr never mix.
struct StreamPipe {
  UniqueFd fd;
  LineSplitter splitter;
  LineHandler handler;
};

}  // namespace

std::variant<ChildProcess, ExecResult> execute_stream_with(const Command& cmd, const ExecOptions& options,
                                                           const StreamHandlers& handlers,
                                                           const FdWaiter& wait) {
  const PreparedCommand command = prepare_command(cmd, options.shell);
  // Stream mode never opens a stdin pipe.
  auto started = spawn_child(SpawnRequest{command.argv, stream_environment(options.env), false});
  if (auto* failure = std::get_if<StartFailure>(&started)) return start_failed(command, options, *failure);
  auto& child = std::get<SpawnedChild>(started);

  std::array<StreamPipe, 2> pipes{
      StreamPipe{std::move(child.stdout_fd), {}, handlers.output ? handlers.output : print_output_line},
      StreamPipe{std::move(child.stderr_fd), {}, handlers.error ? handlers.error : print_error_line}};
  for (auto& pipe : pipes) set_nonblocking(pipe.fd);

  try {
    while (pipes[0].fd || pipes[1].fd) {
      std::vector<pollfd> fds;
      for (auto& pipe : pipes)
        if (pipe.fd) fds.push_back(pollfd{pipe.fd.get(), POLLIN, 0});
      // No deadline here: the loop lasts as long as the child keeps either output open, and the
      // waiter's result is not used.
      wait(fds, std::nullopt);
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        // Only open descriptors are polled, so an event that is not stdout's belongs to stderr.
        auto& pipe = p.fd == pipes[0].fd.get() ? pipes[0] : pipes[1];
        std::string chunk;
        if (read_available(pipe.fd, chunk)) {
          pipe.splitter.feed(chunk, pipe.handler);
        } else {
          // The last unterminated line is flushed before the pipe is closed.
          pipe.splitter.finish(pipe.handler);
          pipe.fd.reset();
        }
      }
    }
  } catch (...) {
    // An interrupt, a read error or a failing handler: nobody reads this child any more, and
    // its handle would otherwise wait for it to end by itself.
    child.process.kill_and_reap();
    throw;
  }
  // The child is not waited for here: the completion handler gets the process first, then it is
  // returned to the caller.
  if (handlers.completion) handlers.completion(child.process);
  return std::move(child.process);
}

std::variant<ChildProcess, ExecResult> execute_stream(const Command& cmd, const ExecOptions& options,
                                                      const StreamHandlers& handlers) {
  return execute_stream_with(cmd, options, handlers, waiter_for(options));
}

}  // namespace kt
