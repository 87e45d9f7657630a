#pragma once
// Child processes: starting one (the only place the suite forks), its handle, the wait on
// its pipes, and the stream mode of `execute`.
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kt/host/fd.hpp"
#include "kt/host/utilities.hpp"

namespace kt {

using SteadyClock = std::chrono::steady_clock;
// No value: wait without limit.
using Deadline = std::optional<SteadyClock::time_point>;

// Waits until at least one of `fds` is ready (filling revents) or the deadline passes.
// Returns false at the deadline. Throws std::system_error when the wait itself fails.
// This is the one step a cooperative scheduler replaces with its own wait.
using FdWaiter = std::function<bool(std::span<pollfd> fds, Deadline deadline)>;

// The plain blocking wait: poll(), restarted after signals.
bool wait_fds_blocking(std::span<pollfd> fds, Deadline deadline);

// A started child. Move-only; the destructor reaps a child nobody waited for (blocking until
// it ends), so no zombie is left behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd exit_fd);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended (a pidfd); -1 when the kernel offers none.
  int exit_fd() const { return exit_fd_.get(); }
  // The exit status when the child has ended, without blocking.
  std::optional<int> try_wait();
  // Blocks until the child ends. The exit status, or minus the signal that ended it.
  int wait();
  // Waits with `waiter` (a cooperative one lets other tasks run) until the child ends or the
  // deadline passes; no value at the deadline. Without a pidfd the wait blocks, deadline or not.
  std::optional<int> wait_until(Deadline deadline, const FdWaiter& waiter);
  // Signals the child unless it has been reaped already.
  void send_signal(int signal);
  // SIGKILL, then reap; for a child nobody will collect. Never fails.
  void kill_and_reap() noexcept;

 private:
  void reap_if_running();

  pid_t pid_ = -1;
  UniqueFd exit_fd_;
  std::optional<int> status_;
};

// Why a child could not be started.
struct StartFailure {
  std::string line;   // "[Errno 2] No such file or directory: 'prog'"
  std::string trace;  // several lines with the details

  // The failure text of `execute`: the line, or with `debug` a line end and the trace.
  std::string text(bool debug) const { return debug ? "\n" + trace : line; }
};

struct SpawnRequest {
  std::vector<std::string> argv;                // argv[0] is looked up on the search path
  std::optional<std::vector<std::string>> env;  // NAME=value; no value: inherit ours
  bool stdin_pipe = false;                      // otherwise the child shares our stdin
};

struct SpawnedChild {
  ChildProcess process;
  UniqueFd stdin_fd;  // only with stdin_pipe
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// Starts a child with its standard output and error on pipes. A program that cannot be
// executed is reported as a StartFailure, never as a running child.
std::variant<SpawnedChild, StartFailure> spawn_child(const SpawnRequest& request);

// The words a command runs as, and how it is shown in messages.
struct PreparedCommand {
  std::vector<std::string> argv;
  std::string shown;
};

// Splits a command text (throws std::invalid_argument when it cannot be split), or wraps it
// in /bin/sh -c with `shell`.
PreparedCommand prepare_command(const Command& cmd, bool shell);

// ---- stream mode -------------------------------------------------------------------

// Receives one line with its line end ("\n"; the last line may have none).
using LineHandler = std::function<void(std::string_view line)>;
using CompletionHandler = std::function<void(ChildProcess& child)>;

// Empty members keep the defaults: output lines go to standard output followed by a line
// end, error lines to eprint, completion does nothing.
struct StreamHandlers {
  LineHandler output;
  LineHandler error;
  CompletionHandler completion;

  // One handler for both output and error lines.
  static StreamHandlers both(LineHandler handler) { return {handler, handler, {}}; }
};

// Runs the command and hands its output to the handlers line by line until both pipes
// close, then calls the completion handler and returns the handle; the caller collects the
// exit status. A child that cannot be started gives the failure triple. Only `shell`,
// `debug`, `log` (for the start failure) and `env` of the options apply.
std::variant<ChildProcess, ExecResult> execute_stream(const Command& cmd, const ExecOptions& options = {},
                                                      const StreamHandlers& handlers = {});

// The two modes with an explicit wait step.
ExecResult execute_with(const Command& cmd, const ExecOptions& options, const FdWaiter& wait);
std::variant<ChildProcess, ExecResult> execute_stream_with(const Command& cmd, const ExecOptions& options,
                                                           const StreamHandlers& handlers,
                                                           const FdWaiter& wait);

}  // namespace kt
