// Starting child processes and waiting on them. Every child of the suite starts here.
#include "kt/host/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kt/host/shlex.hpp"

// Used as the child's environment when the request carries none.
extern char** environ;

namespace kt {

// ---- waiting -------------------------------------------------------------------------

bool wait_fds_blocking(std::span<pollfd> fds, Deadline deadline) {
  // Returns true as soon as any descriptor is ready and false once the deadline has passed;
  // without a deadline it waits without limit.
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up keeps 0.4 ms left from becoming 0, which would end the wait before the
      // deadline is reached.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      // Capped at 2^30 ms so it fits in an int; a longer wait simply goes round the loop again.
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    // Time-out or signal: go round, the deadline check decides.
  }
}

// ---- the child handle ----------------------------------------------------------------

namespace {

// A normal exit gives its code, death by a signal gives the signal number negated (SIGTERM gives
// -15), and any other status is returned raw.
int status_to_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

}  // namespace

// exit_fd may be invalid when no pidfd could be opened.
ChildProcess::ChildProcess(pid_t pid, UniqueFd exit_fd) : pid_(pid), exit_fd_(std::move(exit_fd)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_fd_(std::move(other.exit_fd_)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child already held is reaped first, which blocks until it exits, so it is not left as a
    // zombie.
    reap_if_running();
    pid_ = std::exchange(other.pid_, -1);
    exit_fd_ = std::move(other.exit_fd_);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_if_running(); }

void ChildProcess::reap_if_running() {
  // A no-op when never started, moved from, or already reaped; otherwise blocks until the child
  // exits.
  if (pid_ > 0 && !status_) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Reaped, or gone without us (SIGCHLD ignored): either way there is nothing left to wait for.
    status_ = done == pid_ ? status_to_code(status) : -SIGKILL;
  }
}

void ChildProcess::kill_and_reap() noexcept {
  // The signal is sent before the blocking reap, so this returns only once the child is gone.
  send_signal(SIGKILL);
  reap_if_running();
}

std::optional<int> ChildProcess::try_wait() {
  // Never blocks: gives nullopt while the child runs, or when it was never started.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done < 0) throw std::system_error(errno, std::generic_category(), "waitpid");
  // waitpid returns 0 here while the child is still running.
  if (done == pid_) status_ = status_to_code(status);
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  // A known status is returned again without a system call, so repeated calls are allowed.
  if (pid_ <= 0) throw std::logic_error("wait on a child that was never started");
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  status_ = status_to_code(status);
  // The pidfd is no longer needed once the child is reaped.
  exit_fd_.reset();
  return *status_;
}

std::optional<int> ChildProcess::wait_until(Deadline deadline, const FdWaiter& waiter) {
  // With a pidfd the waiter sleeps until the child exits or the deadline passes; without one the
  // deadline is ignored and wait blocks.
  if (exit_fd_) {
    pollfd fds[1] = {pollfd{exit_fd_.get(), POLLIN, 0}};
    // Checked before each sleep, so a child that has already exited is returned at once.
    while (!try_wait()) {
      // nullopt means the deadline passed with the child still running and not reaped.
      if (!waiter(fds, deadline)) return std::nullopt;
    }
  }
  return wait();
}

void ChildProcess::send_signal(int signal) {
  // Until it is reaped the pid cannot be reused, so this reaches our child only.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// ---- commands ------------------------------------------------------------------------

PreparedCommand prepare_command(const Command& cmd, bool shell) {
  // A string with shell becomes sh -c with the text; a string without it is split into words; a
  // list with shell gets "/bin/sh -c" in front, so its first word is the script and the next ones
  // become $0, $1 and so on.
  PreparedCommand prepared;
  if (const auto* text = std::get_if<std::string>(&cmd)) {
    if (shell) {
      prepared.argv = {"/bin/sh", "-c", *text};
      prepared.shown = *text;
      return prepared;
    }
    prepared.argv = split_words(*text);
  } else {
    prepared.argv = std::get<std::vector<std::string>>(cmd);
    if (shell) prepared.argv.insert(prepared.argv.begin(), {"/bin/sh", "-c"});
  }
  // The shown text comes from the split words or the caller's list, so the "/bin/sh -c" prefix of
  // a list never appears in it.
  const auto& shown_words = std::holds_alternative<std::string>(cmd) ? prepared.argv
                                                                   : std::get<std::vector<std::string>>(cmd);
  // Words are joined by single spaces with no quoting, e.g. {"ls", "-l"} shows as "ls -l".
  for (std::size_t i = 0; i < shown_words.size(); ++i) prepared.shown += (i ? " " : "") + shown_words[i];
  return prepared;
}

// ---- starting ------------------------------------------------------------------------

namespace {

// Python-style one-line description of an OS error, naming the file it concerns.
std::string describe_errno(int error, std::string_view filename) {
  return fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), filename);
}

// The short line is what callers show first; the trace adds the program, the quoted arguments, the
// search path when given, and the step that failed.
StartFailure make_failure(const SpawnRequest& request, std::string line, std::string_view detail,
                          std::string_view search_path = {}) {
  std::string trace = "Cannot start the child process\n";
  trace += fmt::format("  program: {}\n", request.argv.empty() ? std::string() : request.argv.front());
  std::string words;
  for (const auto& w : request.argv) words += (words.empty() ? "" : ", ") + fmt::format("'{}'", w);
  trace += fmt::format("  arguments: [{}]\n", words);
  if (!search_path.empty()) trace += fmt::format("  search path: {}\n", search_path);
  trace += fmt::format("  step: {}\n", detail);
  trace += fmt::format("  error: {}", line);
  return StartFailure{std::move(line), std::move(trace)};
}

StartFailure errno_failure(const SpawnRequest& request, int error, std::string_view step,
                           std::string_view search_path = {}) {
  const std::string name = request.argv.empty() ? std::string() : request.argv.front();
  return make_failure(request, describe_errno(error, name), step, search_path);
}

// Keeps pipe ends off 0, 1 and 2, which may be free when our own standard streams are
// closed; the child's dup2 onto them would otherwise be a no-op that keeps CLOEXEC.
UniqueFd above_standard_fds(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  // F_DUPFD_CLOEXEC takes the lowest free descriptor from 3 upward, and it too is marked CLOEXEC;
  // the low descriptor closes when `fd` goes out of scope.
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) throw std::system_error(errno, std::generic_category(), "fcntl");
  return moved;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  // Both ends are CLOEXEC, so they reach the child only through its dup2 onto 0, 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) < 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  p.read = above_standard_fds(std::move(p.read));
  p.write = above_standard_fds(std::move(p.write));
  return p;
}

// The first entry of the form NAME=value wins; "PATHX=..." does not match "PATH", and "PATH="
// gives an empty string.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// The search path of the child's environment, else ours, else the traditional default.
std::string search_path_for(const SpawnRequest& request) {
  // A child environment without PATH falls through to our own PATH.
  if (request.env)
    if (auto path = env_value(*request.env, "PATH")) return *path;
  if (const char* path = std::getenv("PATH")) return path;
  return "/bin:/usr/bin";
}

std::vector<std::string> candidate_paths(const std::string& program, const std::string& search_path) {
  // A program name containing a slash is used as it is, with no search.
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const auto colon = search_path.find(':', start);
    std::string dir = search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty element means the current directory, as in "/bin::/usr/bin"; for example
    // "/bin:/usr/bin" with "ls" gives "/bin/ls" and then "/usr/bin/ls".
    candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

// A NUL byte would cut the string short once it is handed to execve.
bool has_nul(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (w.find('\0') != std::string::npos) return true;
  return false;
}

// The pointers point into `words` and stay valid only while it lives unchanged; the trailing null
// is the terminator execve needs.
std::vector<char*> c_array(const std::vector<std::string>& words) {
  std::vector<char*> array;
  for (const auto& w : words) array.push_back(const_cast<char*>(w.c_str()));
  array.push_back(nullptr);
  return array;
}

// Everything the child needs, prepared before fork so the child only makes system calls.
struct ChildPlan {
  // -1 leaves the child with our own standard input.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The write end of the pipe the child reports its start error on.
  int error_fd = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const std::vector<char*>* candidates = nullptr;
  int fd_limit = 0;  // for kernels without close_range
};

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // The parent's signal mask is inherited through fork and exec, so it is cleared here.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Ignored dispositions survive exec, so SIGPIPE and SIGXFSZ are reset to their defaults for the
  // new program.
  sigaction(SIGPIPE, &default_action, nullptr);
  sigaction(SIGXFSZ, &default_action, nullptr);

  int error = 0;
  // dup2 clears CLOEXEC on the target descriptor, which is why the sources must sit above 2.
  if ((plan.stdin_fd >= 0 && ::dup2(plan.stdin_fd, 0) < 0) || ::dup2(plan.stdout_fd, 1) < 0 ||
      ::dup2(plan.stderr_fd, 2) < 0) {
    error = errno;
  } else {
    // Descriptors a library opened without CLOEXEC must not leak into the child.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0)
      for (int fd = 3; fd < plan.fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Candidates are tried in order; a successful execve never returns.
    for (char* const* path = plan.candidates->data(); *path; ++path) {
      ::execve(*path, plan.argv, plan.envp);
      // The first error other than "not found" is kept, e.g. EACCES in an earlier directory beats
      // ENOENT in a later one.
      if (error == 0 && errno != ENOENT && errno != ENOTDIR) error = errno;
      // When every candidate was missing, the last one's errno is reported.
      if (error == 0 && path[1] == nullptr) error = errno;
    }
  }
  // Reached only when the child cannot run the program; the parent reads this errno, and the exit
  // status is 127.
  ssize_t ignored = ::write(plan.error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The errno the child reported before it could exec, or 0 once exec closed the pipe.
int read_start_error(int fd) {
  // A successful exec closes the pipe with nothing written, so end of file gives 0; a short read
  // also counts as 0.
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof error ? error : 0;
}

}  // namespace

// Checks the request, builds every array before fork, opens the pipes, forks, and then waits on
// the start-error pipe to learn whether exec succeeded.
std::variant<SpawnedChild, StartFailure> spawn_child(const SpawnRequest& request) {
  if (request.argv.empty()) return make_failure(request, "No program to run: the command is empty", "split");
  if (has_nul(request.argv) || (request.env && has_nul(*request.env)))
    return make_failure(request, "embedded null byte", "arguments");

  const std::string search_path = search_path_for(request);
  const std::vector<std::string> candidates = candidate_paths(request.argv.front(), search_path);
  const std::vector<char*> candidate_array = c_array(candidates);
  const std::vector<char*> argv = c_array(request.argv);
  // Left empty when there is no environment; the plan then uses environ instead.
  const std::vector<char*> envp = request.env ? c_array(*request.env) : std::vector<char*>{};

  // A system_error from making or moving a pipe becomes a StartFailure; the pipes already opened
  // close as their UniqueFds are destroyed.
  try {
    std::optional<Pipe> in;
    if (request.stdin_pipe) in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Pipe start_errors = make_pipe();

    ChildPlan plan;
    plan.stdin_fd = in ? in->read.get() : -1;
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();
    plan.error_fd = start_errors.write.get();
    plan.argv = argv.data();
    plan.envp = request.env ? envp.data() : environ;
    plan.candidates = &candidate_array;
    // The cap of 65536 bounds the fallback loop in the child; a sysconf result of -1 makes that
    // loop do nothing.
    plan.fd_limit = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 16));

    const pid_t pid = ::fork();
    if (pid < 0) return errno_failure(request, errno, "fork", search_path);
    if (pid == 0) run_child(plan);

    // -1 on kernels without pidfds: the exit is then awaited blocking.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Owning the child right away means every later return path reaps it.
    ChildProcess child(pid, std::move(exit_fd));
    // Our copy of the write end must close, or read_start_error would never see end of file after
    // the exec.
    start_errors.write.reset();
    // Blocks until the child has either exec'd or written its errno.
    if (const int error = read_start_error(start_errors.read.get())) {
      // The child is already on its way to _exit(127); this only reaps it.
      child.kill_and_reap();
      return errno_failure(request, error, "exec", search_path);
    }
    // The child's pipe ends still held here close when the Pipe objects leave scope, so the parent
    // sees end of file once the child exits.
    SpawnedChild spawned;
    spawned.process = std::move(child);
    if (in) spawned.stdin_fd = std::move(in->write);
    spawned.stdout_fd = std::move(out.read);
    spawned.stderr_fd = std::move(err.read);
    return spawned;
  } catch (const std::system_error& error) {
    // what() carries the step's name together with the system message.
    return errno_failure(request, error.code().value(), error.what(), search_path);
  }
}

}  // namespace kt
