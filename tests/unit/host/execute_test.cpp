/*
 * Tests the process runners. execute takes a command text split shell-style, a word list, or a
 * shell command, and can feed standard input. It drains standard output and standard error
 * together, can enforce a time-out, and decodes output as UTF-8 unless raw is set. It returns an
 * error flag with optional output and error texts, and reports failures through a log callback.
 * gexecute does the same inside a cooperative task, so other tasks go on meanwhile. execute_stream
 * hands output line by line to handlers and returns the ChildProcess, which reports an exit code
 * or a negated signal and reaps itself when destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kt/host/process.hpp"
#include "kt/host/tasks.hpp"
#include "kt/host/utilities.hpp"
#include "fixtures/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using kt::testing::TempDir;

// Collects each log call as a level and message pair, so tests can check how many failures were
// reported and with what text. The callback captures this, so the record must outlive every
// options object that holds it.
struct LogRecord {
  std::vector<std::pair<std::string, std::string>> calls;
  kt::LogFn fn() {
    return [this](std::string_view level, std::string_view message) { calls.emplace_back(level, message); };
  }
};

// Default options log to standard error as "level message", as the missing-program test shows.
// Only the log is swapped for the recorder here.
kt::ExecOptions with_log(LogRecord& record) {
  kt::ExecOptions options;
  options.log = record.fn();
  return options;
}

// Waits (with a deadline) until a file holds a whole pid.
pid_t read_pid(const fs::path& file) {
  // The file is polled every 10 ms for up to 5 s. A file still empty or half written fails the
  // read and is tried again. -1 means the deadline passed.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Signal 0 only checks that the process exists. A zombie that has not been reaped also counts as
// alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(Execute, SplitsTheCommandTextWithoutAShell) {
  LogRecord log;
  // Quotes and backslashes group words, but nothing is expanded, so "$HOME" arrives literally. A
  // successful run logs nothing.
  auto r = kt::execute("echo 'a b'  \"$HOME\" c\\ d", with_log(log));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.out, "a b $HOME c d\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(log.calls.empty());
}

TEST(Execute, WordListIsUsedUnchanged) {
  // printf repeats its format for each argument, so the empty last word shows up as a bare "|".
  // The quotes inside "'q'" are kept.
  auto r = kt::execute(std::vector<std::string>{"printf", "%s|", "a b", "'q'", ""});
  EXPECT_EQ(r.out, "a b|'q'||");
}

TEST(Execute, ShellRunsPipesAndVariables) {
  kt::ExecOptions options;
  options.shell = true;
  auto r = kt::execute("X=abc; echo $X | tr a-c x-z >&2", options);
  // Output the command never wrote is an empty string, not nullopt.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "xyz\n");
}

// A nonzero exit sets error but is not logged, and both captured texts are kept.
TEST(Execute, FailedCommandKeepsItsOutputAndLogsNothing) {
  testing::internal::CaptureStderr();
  auto quiet = kt::execute("false");
  kt::ExecOptions options;
  options.shell = true;
  auto loud = kt::execute("echo out; echo err >&2; exit 3", options);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(quiet.error);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(loud.error);
  EXPECT_EQ(loud.out, "out\n");
  EXPECT_EQ(loud.err, "err\n");
}

TEST(Execute, MissingProgramIsReportedThroughTheDefaultLog) {
  testing::internal::CaptureStderr();
  // When the program cannot start, out is nullopt and err holds the errno text naming the program.
  // The logged command joins the words with spaces, so the quotes around 'x y' disappear.
  auto r = kt::execute("kt-no-such-program-h1 --flag 'x y'");
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  const std::string failure = "[Errno 2] No such file or directory: 'kt-no-such-program-h1'";
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.out, std::nullopt);
  EXPECT_EQ(r.err, failure);
  EXPECT_EQ(stderr_text, "error Command 'kt-no-such-program-h1 --flag x y' was stopped by: " + failure + "\n");
}

TEST(Execute, ProgramsThatCannotBeExecutedGiveTheOsReason) {
  TempDir dir;
  const fs::path script = dir.path() / "not-executable";
  std::ofstream(script) << "#!/bin/sh\necho hi\n";
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::vector<std::string> argv;
    std::string failure;
  };
  // A file without execute permission and a directory both give errno 13, and a missing absolute
  // path gives errno 2. The log message names only the first word.
  const Case cases[] = {
      {{script.string()}, "[Errno 13] Permission denied: '" + script.string() + "'"},
      {{dir.path().string()}, "[Errno 13] Permission denied: '" + dir.path().string() + "'"},
      {{"/nonexistent-dir-h1/prog"}, "[Errno 2] No such file or directory: '/nonexistent-dir-h1/prog'"},
  };
  for (const auto& c : cases) {
    LogRecord log;
    auto r = kt::execute(c.argv, with_log(log));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.out, std::nullopt);
    EXPECT_EQ(r.err, c.failure);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, "error");
    EXPECT_EQ(log.calls[0].second, "Command '" + c.argv[0] + "' was stopped by: " + c.failure);
  }
}

// With debug on, err holds a multi-line trace after a leading newline. The single log message
// carries that same text.
TEST(Execute, DebugGivesAMultiLineTraceAfterALineEnd) {
  LogRecord log;
  auto options = with_log(log);
  options.debug = true;
  auto r = kt::execute("kt-no-such-program-h1", options);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, StartsWith("\n"));
  EXPECT_GE(std::count(r.err->begin(), r.err->end(), '\n'), 3);
  EXPECT_THAT(*r.err, HasSubstr("[Errno 2] No such file or directory: 'kt-no-such-program-h1'"));
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].second, "Command 'kt-no-such-program-h1' was stopped by: " + *r.err);
}

TEST(Execute, UnsplittableCommandThrowsAndLogsNothing) {
  // An open quote or a trailing backslash throws invalid_argument before anything runs or is
  // logged.
  for (const char* text : {"echo 'open", "echo \"open", "echo trailing\\"}) {
    LogRecord log;
    EXPECT_THROW(kt::execute(text, with_log(log)), std::invalid_argument) << text;
    EXPECT_TRUE(log.calls.empty());
  }
}

// exec makes sleep replace the shell, so killing the direct child ends the sleep itself. The call
// must return long before the 20 seconds pass.
TEST(Execute, TimeOutKillsTheChildAndReportsIt) {
  LogRecord log;
  auto options = with_log(log);
  options.shell = true;
  options.timeout = 0.3;
  const std::string command = "exec sleep 20";
  const auto start = std::chrono::steady_clock::now();
  auto r = kt::execute(command, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const std::string message = "Command timed out: " + command;
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.out, std::nullopt);
  EXPECT_EQ(r.err, message);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], (std::pair<std::string, std::string>{"error", message}));
  // No child of this process is left, running or unreaped. (A pid file written by the shell
  // could come too late on a loaded machine: the time-out may kill the shell before it.)
  errno = 0;
  // waitpid(-1) failing with ECHILD shows that this process has no children at all, so the child
  // was both killed and reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the child was neither killed nor reaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Execute, TimeOutLeavesWhatTheShellStarted) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  kt::ExecOptions options;
  options.log = {};
  options.shell = true;
  options.timeout = 0.3;
  // The background sleep holds no pipe of ours, so only the shell's wait runs into the limit.
  // It writes its own pid, so the file comes even when the time-out ends the shell first.
  auto r = kt::execute("sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 20' >/dev/null 2>&1 & wait",
                       options);
  EXPECT_TRUE(r.error);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // Only the direct child is killed at the time-out, so the grandchild keeps running until the
  // test kills it.
  EXPECT_TRUE(alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(Execute, NoTimeOutWaitsForTheCommand) {
  kt::ExecOptions options;
  // With no time-out, the call waits for the command however long it runs.
  options.timeout = std::nullopt;
  options.shell = true;
  auto r = kt::execute("sleep 0.2; echo done", options);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.out, "done\n");
}

TEST(Execute, DrainsBothPipesTogether) {
  kt::ExecOptions options;
  options.shell = true;
  // Each stream alone is larger than a pipe buffer, written error stream first.
  auto r = kt::execute(
      "head -c 1500000 /dev/zero | tr '\\0' e >&2; head -c 1700000 /dev/zero | tr '\\0' o; "
      "head -c 300000 /dev/zero | tr '\\0' f >&2",
      options);
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.out && r.err);
  EXPECT_EQ(r.out->size(), 1700000u);
  // The error stream is 1500000 + 300000 = 1800000 bytes. Reading one pipe to its end before the
  // other would leave the child blocked, writing 1.5 MB into a full error pipe.
  EXPECT_EQ(r.err->size(), 1800000u);
  EXPECT_EQ(r.out->find_first_not_of('o'), std::string::npos);
}

TEST(Execute, StandardInputRoundTrip) {
  std::string data;
  // About 3 MB of input, far beyond a pipe buffer, so writing input and reading output have to
  // interleave.
  for (int i = 0; data.size() < 3'000'000; ++i) data += std::to_string(i) + " line\n";
  kt::ExecOptions options;
  options.stdin_data = data;
  auto r = kt::execute("cat", options);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.out == data) << "echoed input differs";
}

// The child exits without reading its input. The failed write of the rest must not count as an
// error. An empty input still gives cat an end of input at once.
TEST(Execute, ChildThatIgnoresItsInputIsNoFailure) {
  kt::ExecOptions options;
  options.stdin_data = std::string(4'000'000, 'x');
  auto r = kt::execute("true", options);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.out, "");
  options.stdin_data = "";
  EXPECT_EQ(kt::execute("cat", options).out, "");
}

TEST(Execute, WithoutInputTheChildSharesOurStandardInput) {
  // Our standard input may be closed (as in CI): then the child has none either.
  std::string ours;
  const int flags = ::fcntl(0, F_GETFD);
  // A descriptor 0 marked close-on-exec, or a closed one, never reaches the child, so the expected
  // text stays empty then.
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ours = fs::read_symlink("/proc/self/fd/0").string() + "\n";
  kt::ExecOptions options;
  options.shell = true;
  options.log = {};
  auto theirs = kt::execute("readlink /proc/$$/fd/0", options);
  EXPECT_EQ(theirs.out, ours);
}

TEST(Execute, InvalidUtf8OutputIsAFailureUnlessRaw) {
  LogRecord log;
  auto options = with_log(log);
  // Output that is not valid UTF-8 keeps its raw bytes in out, sets error, puts the decoder
  // message in err and logs "Could not fully run".
  auto r = kt::execute("printf 'ok\\377'", options);
  const std::string failure = "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte";
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.out, "ok\xff");
  EXPECT_EQ(r.err, failure);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].second, "Could not fully run 'printf ok\\377': " + failure);

  // raw skips decoding, so the same output is a success and adds no log call.
  options.raw = true;
  auto raw = kt::execute("printf 'ok\\377'", options);
  EXPECT_FALSE(raw.error);
  EXPECT_EQ(raw.out, "ok\xff");
  EXPECT_EQ(log.calls.size(), 1u);
}

TEST(Execute, EnvironmentReplacesOursCompletely) {
  kt::ExecOptions options;
  options.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  auto r = kt::execute(std::vector<std::string>{"sh", "-c", "echo \"$FOO:${HOME-unset}:$PATH\""}, options);
  // The given list replaces the environment, so HOME is unset in the child.
  EXPECT_EQ(r.out, "bar baz:unset:/usr/bin:/bin\n");
  // The program is looked up on the child's own search path.
  options.env = std::vector<std::string>{"PATH=/nonexistent-h1"};
  options.log = {};
  // The program is looked up on the child's own PATH, so "sh" is not found under the bogus
  // directory.
  auto missing = kt::execute("sh -c true", options);
  EXPECT_TRUE(missing.error);
  EXPECT_EQ(missing.err, "[Errno 2] No such file or directory: 'sh'");
}

// With an empty log, a missing program, a time-out and undecodable output all stay silent and only
// set error.
TEST(Execute, NoLogMeansSilenceOnEveryFailurePath) {
  kt::ExecOptions options;
  options.log = {};
  options.timeout = 0.2;
  testing::internal::CaptureStderr();
  auto missing = kt::execute("kt-no-such-program-h1", options);
  auto timed_out = kt::execute("sleep 5", options);
  auto undecodable = kt::execute("printf '\\377'", options);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(missing.error && timed_out.error && undecodable.error);
}

TEST(Execute, ChildReapedBehindOurBackIsAFailedWait) {
  // With SIGCHLD ignored the kernel reaps children itself, so no exit status can be had.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  LogRecord log;
  auto options = with_log(log);
  options.shell = true;
  auto r = kt::execute("echo partial", options);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.out, "partial\n");  // everything was read before the wait failed
  // The failed wait is reported as errno 10, and the single log message carries the same text.
  EXPECT_EQ(r.err, "[Errno 10] No child processes");
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].second, "Could not fully run 'echo partial': [Errno 10] No child processes");
}

TEST(Execute, OurDescriptorsDoNotLeakIntoTheChild) {
  // Deliberately without O_CLOEXEC, and above the standard descriptors even when they are closed.
  const int leaked = ::fcntl(kt::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get(), F_DUPFD, 10);
  ASSERT_GE(leaked, 10);
  kt::ExecOptions options;
  options.shell = true;
  auto r = kt::execute("ls /proc/$$/fd", options);
  ::close(leaked);
  EXPECT_THAT(r.out.value_or(""), testing::Not(HasSubstr(std::to_string(leaked) + "\n")));
  // The shell's own descriptor 2 shows the listing is real, so a missing number is a true absence.
  EXPECT_THAT(r.out.value_or(""), HasSubstr("2\n"));
}

TEST(Gexecute, BehavesAsExecute) {
  // Outside any task, gexecute returns what execute would.
  auto r = kt::gexecute("echo 'a b'");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.out, "a b\n");
}

TEST(Gexecute, OtherTasksRunWhileTheCommandRuns) {
  std::vector<std::string> order;
  // gexecute yields while the child runs, so the task spawned second finishes first.
  auto command = kt::tasks::spawn([&] {
    auto r = kt::gexecute("sleep 0.3");
    order.push_back(r.error ? "command failed" : "command done");
  });
  auto other = kt::tasks::spawn([&] { order.push_back("other task"); });
  kt::tasks::join_all({command, other});
  EXPECT_EQ(order, (std::vector<std::string>{"other task", "command done"}));
}

TEST(Gexecute, TimeOutStillApplies) {
  kt::ExecOptions options;
  options.log = {};
  options.timeout = 0.2;
  kt::ExecResult r;
  // The time-out is enforced inside a task too, with the same message as execute gives.
  auto task = kt::tasks::spawn([&] { r = kt::gexecute("sleep 5", options); });
  kt::tasks::join_all({task});
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.err, "Command timed out: sleep 5");
}

// ---- stream mode ---------------------------------------------------------------------

TEST(ExecuteStream, DeliversLinesWithUnifiedLineEnds) {
  // CRLF and a lone CR both end a line as "\n", each line keeps its end, and a final line without
  // one is delivered as it is. -1000 only marks whether completion ran. The exit code is then read
  // through wait.
  std::vector<std::string> out, err;
  kt::StreamHandlers handlers;
  handlers.output = [&](std::string_view line) { out.emplace_back(line); };
  handlers.error = [&](std::string_view line) { err.emplace_back(line); };
  int completed_status = -1000;
  handlers.completion = [&](kt::ChildProcess& child) { completed_status = child.try_wait().value_or(-2000); };
  kt::ExecOptions options;
  options.shell = true;
  auto result = kt::execute_stream("printf 'a\\r\\nb\\rc\\n\\nlast'; printf 'e1\\re2\\r' >&2; exit 3", options, handlers);
  ASSERT_TRUE(std::holds_alternative<kt::ChildProcess>(result));
  auto& child = std::get<kt::ChildProcess>(result);
  EXPECT_EQ(out, (std::vector<std::string>{"a\n", "b\n", "c\n", "\n", "last"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1\n", "e2\n"}));
  EXPECT_NE(completed_status, -1000);
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(child.wait(), 3);
}

TEST(ExecuteStream, SingleHandlerTakesBothStreamsAndLargeOutputsDoNotStall) {
  std::size_t lines = 0, bytes = 0;
  auto result = kt::execute_stream(
      std::vector<std::string>{"sh", "-c", "seq 1 100000 >&2; seq 1 100000"}, {},
      kt::StreamHandlers::both([&](std::string_view line) {
        ++lines;
        bytes += line.size();
      }));
  ASSERT_TRUE(std::holds_alternative<kt::ChildProcess>(result));
  EXPECT_EQ(std::get<kt::ChildProcess>(result).wait(), 0);
  EXPECT_EQ(lines, 200000u);
}

// Each default handler prints a line and then adds its own newline, so an already ended line comes
// out followed by a blank one.
TEST(ExecuteStream, DefaultHandlersPrintEachLine) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  kt::ExecOptions options;
  options.shell = true;
  auto result = kt::execute_stream("echo one; echo two >&2", options);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<kt::ChildProcess>(result));
  EXPECT_EQ(out, "one\n\n");
  EXPECT_EQ(err, "two\n\n");
}

TEST(ExecuteStream, ChildEnvironmentGainsTheUnbufferedFlag) {
  std::vector<std::string> lines;
  const auto collect = kt::StreamHandlers::both([&](std::string_view line) { lines.emplace_back(line); });
  // With no environment given, env lists only PYTHONUNBUFFERED=1 in stream mode.
  auto alone = kt::execute_stream("env", {}, collect);
  ASSERT_TRUE(std::holds_alternative<kt::ChildProcess>(alone));
  EXPECT_EQ(lines, (std::vector<std::string>{"PYTHONUNBUFFERED=1\n"}));

  lines.clear();
  kt::ExecOptions options;
  options.env = std::vector<std::string>{"A=1", "PYTHONUNBUFFERED=0"};
  // A given environment keeps its entries, but a PYTHONUNBUFFERED=0 already in it comes out as 1.
  auto given = kt::execute_stream("env", options, collect);
  ASSERT_TRUE(std::holds_alternative<kt::ChildProcess>(given));
  EXPECT_EQ(lines, (std::vector<std::string>{"A=1\n", "PYTHONUNBUFFERED=1\n"}));
}

TEST(ExecuteStream, AFailingHandlerEndsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  // The handler's exception propagates, and the child is ended, so the call returns long before
  // the 30-second sleep would.
  const auto failing = kt::StreamHandlers::both([](std::string_view) { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(kt::execute_stream(std::vector<std::string>{"sh", "-c", "echo first; exec sleep 30"}, {}, failing),
               std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ExecuteStream, FailedStartGivesTheFailureTriple) {
  LogRecord log;
  // A failed start returns an ExecResult in place of a ChildProcess, with the same triple as
  // execute and one log call.
  auto result = kt::execute_stream("kt-no-such-program-h1 a", with_log(log));
  ASSERT_TRUE(std::holds_alternative<kt::ExecResult>(result));
  const auto& r = std::get<kt::ExecResult>(result);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.out, std::nullopt);
  EXPECT_EQ(r.err, "[Errno 2] No such file or directory: 'kt-no-such-program-h1'");
  ASSERT_EQ(log.calls.size(), 1u);
}

TEST(ChildProcess, HandleReapsAChildNobodyWaitedFor) {
  pid_t pid = -1;
  {
    auto result = kt::execute_stream("true", {}, kt::StreamHandlers::both([](std::string_view) {}));
    ASSERT_TRUE(std::holds_alternative<kt::ChildProcess>(result));
    // The handle is moved before the scope ends, so the moved-to handle is the one that reaps the
    // child.
    kt::ChildProcess moved = std::move(std::get<kt::ChildProcess>(result));
    pid = moved.pid();
  }
  ASSERT_GT(pid, 0);
  errno = 0;
  // ECHILD shows the child was reaped, so no zombie is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, WaitReportsTheSignalThatEndedIt) {
  auto started = kt::spawn_child(kt::SpawnRequest{{"sleep", "20"}, std::nullopt, false});
  ASSERT_TRUE(std::holds_alternative<kt::SpawnedChild>(started));
  auto& child = std::get<kt::SpawnedChild>(started).process;
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.send_signal(SIGKILL);
  // An end by signal is reported as the negated signal number, and try_wait afterwards gives the
  // same status again.
  EXPECT_EQ(child.wait(), -SIGKILL);
  EXPECT_EQ(child.try_wait(), -SIGKILL);
}

TEST(ChildProcess, WaitUntilGivesUpAtTheDeadlineAndLetsTasksRun) {
  auto started = kt::spawn_child(kt::SpawnRequest{{"sleep", "0.3"}, std::nullopt, false});
  ASSERT_TRUE(std::holds_alternative<kt::SpawnedChild>(started));
  auto& child = std::get<kt::SpawnedChild>(started).process;
  // wait_until returns nullopt while the child still runs at the deadline. With tasks::wait_fds
  // and no deadline, it waits to the end while other tasks run.
  EXPECT_EQ(child.wait_until(kt::SteadyClock::now() + 50ms, kt::wait_fds_blocking), std::nullopt);
  std::vector<std::string> order;
  auto waiter = kt::tasks::spawn([&] {
    order.push_back(child.wait_until(std::nullopt, kt::tasks::wait_fds) == 0 ? "child ended" : "bad status");
  });
  auto other = kt::tasks::spawn([&] { order.push_back("other task"); });
  kt::tasks::join_all({waiter, other});
  EXPECT_EQ(order, (std::vector<std::string>{"other task", "child ended"}));
}
