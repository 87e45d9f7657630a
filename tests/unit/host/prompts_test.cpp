// The prompts run in a child process: on the slave side of a real pseudo-terminal driven by
// keys written to its master side, or with pipes as standard streams for the line fallback.
#include "kt/host/prompts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Body = std::function<std::string()>;
using Clock = std::chrono::steady_clock;
// Bounds every wait on a child, so a prompt that never returns fails its test after ten seconds
// instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(10);

// Three choices: the numbered fallback accepts 1 to 3, and moving past either end of the list
// wraps to the other end.
const std::vector<std::string> kChoices = {"a", "b", "c"};

std::string shown(const std::optional<std::string>& value) {
  return value ? "=" + *value : "<none>";
}

std::string shown(const std::optional<kt::Secret>& value) {
  return value ? "=" + std::string(value->view()) : "<none>";
}

// List results are joined by '|' inside brackets, so no marks give '[]' and two marks give
// '[a|c]'.
std::string shown(const std::optional<std::vector<std::string>>& values) {
  if (!values) return "<none>";
  std::string out = "[";
  // A size above 1 means something already follows the opening bracket, so separators go only
  // between items.
  for (const auto& v : *values) out += (out.size() > 1 ? "|" : "") + v;
  return out + "]";
}

std::string shown(bool yes) { return yes ? "yes" : "no"; }

// True only when the terminal is in canonical mode with echo on, which is the state the prompt
// must leave it in.
bool line_mode_with_echo(int fd) {
  termios mode{};
  return tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO) != 0 && (mode.c_lflag & ICANON) != 0;
}

// Loops because write may accept only part of the text. An interrupted write is retried; any other
// error drops the rest.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero, so poll gets a zero timeout once the deadline has passed.
  return std::max<int>(0, static_cast<int>(left.count()));
}

// Appends what `fd` holds to `into`; false at its end (or when the deadline passed).
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or a poll error returns false. A hangup wakes poll, and the read then gives 0 or an
  // error, which also returns false.
  if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Collects output until end of input, an error or the deadline, whichever comes first.
std::string read_to_end(int fd, Clock::time_point deadline) {
  std::string out;
  while (read_some(fd, out, deadline)) {
  }
  return out;
}

struct Finished {
  std::string result;  // what the body returned
  std::string screen;  // the terminal's output, or standard output for pipes
  std::string errors;  // standard error (pipes only)
  // The raw wait status from waitpid, to be read with WIFEXITED or WIFSIGNALED.
  int status = 0;
};

// A child process running a prompt. The body's result comes back through a pipe.
class Child {
 public:
  // forkpty gives the child the slave side as its standard streams and gives the parent the master
  // side in terminal_. The size passed in fixes the screen at 24 by 80.
  static Child on_terminal(const Body& body) {
    Child child;
    int result[2];
    EXPECT_EQ(::pipe(result), 0);
    winsize size{24, 80, 0, 0};
    child.pid_ = forkpty(&child.terminal_, nullptr, nullptr, &size);
    // run_body never returns, so everything below runs only in the parent.
    if (child.pid_ == 0) run_body(body, result);
    ::close(result[1]);
    child.result_ = result[0];
    return child;
  }

  static Child on_pipes(const Body& body, std::string_view input) {
    Child child;
    int in[2], out[2], err[2], result[2];
    // The four return values are OR-ed together, so any failing pipe makes the result nonzero.
    EXPECT_EQ(::pipe(in) | ::pipe(out) | ::pipe(err) | ::pipe(result), 0);
    child.pid_ = ::fork();
    if (child.pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // Closing the child's copy of in[1] matters most: otherwise the child's standard input would
      // never reach end of file.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      run_body(body, result);
    }
    for (int fd : {in[0], out[1], err[1], result[1]}) ::close(fd);
    // All input is written, and the write end closed, before any output is read, so the prompt
    // sees end of file after the last byte.
    write_all(in[1], input);
    ::close(in[1]);
    child.out_ = out[0];
    child.err_ = err[0];
    child.result_ = result[0];
    return child;
  }

  // A move leaves -1 in every field of the source, so its destructor neither kills a process nor
  // closes descriptors that are now owned elsewhere.
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        terminal_(std::exchange(other.terminal_, -1)),
        out_(std::exchange(other.out_, -1)),
        err_(std::exchange(other.err_, -1)),
        result_(std::exchange(other.result_, -1)),
        screen_(std::move(other.screen_)) {}
  Child& operator=(Child&&) = delete;

  // A child still running when a test stops early is killed and reaped here.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {terminal_, out_, err_, result_})
      if (fd >= 0) ::close(fd);
  }

  pid_t pid() const { return pid_; }
  int terminal() const { return terminal_; }

  // Reads the terminal until `text` has appeared on it.
  bool wait_for(std::string_view text) {
    auto deadline = Clock::now() + kDeadline;
    while (screen_.find(text) == std::string::npos)
      if (!read_some(terminal_, screen_, deadline)) return false;
    return true;
  }

  void type(std::string_view keys) { write_all(terminal_, keys); }

  Finished finish() {
    auto deadline = Clock::now() + kDeadline;
    Finished done;
    // Only on_terminal sets terminal_, and a terminal child has no separate error stream.
    if (terminal_ >= 0) {
      // The master side reports an error once the child, the last user of the slave, is gone.
      screen_ += read_to_end(terminal_, deadline);
      done.screen = screen_;
    } else {
      done.screen = read_to_end(out_, deadline);
      done.errors = read_to_end(err_, deadline);
    }
    // The child writes its result only after the prompt has returned, so this pipe is read after
    // the screen output.
    done.result = read_to_end(result_, deadline);
    // If the deadline ran out, the child may still be waiting in the prompt; killing it keeps
    // waitpid from blocking.
    if (remaining_ms(deadline) == 0) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &done.status, 0);
    // Marks the child as reaped, so the destructor sends no signal to a pid that may since have
    // been reused.
    pid_ = -1;
    return done;
  }

 private:
  // Only the two factories create a Child, and each of them starts a process.
  Child() = default;

  // Runs in the child. On a terminal it appends whether canonical mode and echo were restored,
  // then writes the text to the result pipe. _exit skips exit handlers and the destructors
  // inherited from the parent.
  [[noreturn]] static void run_body(const Body& body, int result[2]) {
    ::close(result[0]);
    std::string text = body();
    if (isatty(STDIN_FILENO) == 1)
      text += line_mode_with_echo(STDIN_FILENO) ? " +restored" : " -broken";
    write_all(result[1], text);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int terminal_ = -1;
  int out_ = -1;
  int err_ = -1;
  int result_ = -1;
  std::string screen_;
};

// Each factory wraps one prompt in a body that formats its result with shown.
Body choice() {
  return [] { return shown(kt::prompt_choice("Pick", kChoices)); };
}
Body checkbox() {
  return [] { return shown(kt::prompt_checkbox("Mark", kChoices)); };
}
Body password() {
  return [] { return shown(kt::prompt_password("Password for 'node[01-02]': ")); };
}
Body yes_no() {
  return [] { return shown(kt::ask_yes_no("Continue? [y/n] ")); };
}

}  // namespace

// Each case first waits for text the prompt draws once it is ready, so keys are not typed while
// the terminal is still in line mode.
TEST(PromptsOnTerminal, KeysDriveThePromptAndTheTerminalIsRestored) {
  struct Case {
    const char* name;
    Body body;
    const char* ready;  // drawn once the prompt waits for keys
    const char* keys;
    const char* result;
    const char* shown;  // expected on the screen afterwards
    const char* not_shown;
  };
  // Every result ends in ' +restored', including after end of input and the interrupt key.
  // not_shown checks that the typed password never reached the screen.
  const Case cases[] = {
      {"choice by arrows", choice(), "(arrows", "\x1b[B\x1b[B\x1b[A\r", "=b +restored", "? Pick b",
       nullptr},
      {"choice wraps, vi keys, ESC O form", choice(), "(arrows", "k\x1bOBj\r", "=b +restored",
       "? Pick b", nullptr},
      {"checkbox marks two", checkbox(), "(arrows", "\x1b[B\x1b[B \x1b[A\x1b[A \r",
       "[a|c] +restored", "? Mark a, c", nullptr},
      {"checkbox marks and unmarks", checkbox(), "(arrows", "  \r", "[] +restored", "? Mark",
       nullptr},
      {"checkbox end of input", checkbox(), "(arrows", " \x04", "<none> +restored", nullptr,
       nullptr},
      {"choice interrupt key", choice(), "(arrows", "\x1b[B\x03", "<none> +restored", nullptr,
       nullptr},
      {"password not echoed", password(), "Password for 'node[01-02]': ", "s3cret word\n",
       "=s3cret word +restored", nullptr, "s3cret"},
      {"password end of input", password(), "Password for", "\x04", "<none> +restored", nullptr,
       nullptr},
      {"password interrupt key", password(), "Password for", "abc\x03", "<none> +restored", nullptr,
       "abc"},
      {"yes/no asks again", yes_no(), "Continue? [y/n] ", "maybe\nY\n", "yes +restored",
       "Please enter either 'y' or 'n'", nullptr},
      {"yes/no interrupt key", yes_no(), "Continue? [y/n] ", "\x03", "no +restored", nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh child for each case, so no terminal state carries from one case into the next.
    Child child = Child::on_terminal(c.body);
    ASSERT_TRUE(child.wait_for(c.ready));
    child.type(c.keys);
    Finished done = child.finish();
    // Even the interrupt key must end in a normal exit with status 0, not in death by a signal.
    EXPECT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0);
    EXPECT_EQ(done.result, c.result);
    if (c.shown) {
      EXPECT_NE(done.screen.find(c.shown), std::string::npos) << done.screen;
    }
    if (c.not_shown) {
      EXPECT_EQ(done.screen.find(c.not_shown), std::string::npos) << done.screen;
    }
  }
}

// SIGTERM arrives while echo is off. The prompt must restore the terminal and still let the signal
// end the process.
TEST(PromptsOnTerminal, TerminatingSignalRestoresEchoThenTakesItsCourse) {
  Child child = Child::on_terminal(password());
  ASSERT_TRUE(child.wait_for("Password for"));
  EXPECT_FALSE(line_mode_with_echo(child.terminal()));  // echo is off while the prompt waits
  ::kill(child.pid(), SIGTERM);
  Finished done = child.finish();
  EXPECT_TRUE(WIFSIGNALED(done.status) && WTERMSIG(done.status) == SIGTERM);
  // Read through the master side after the child has gone; the slave's settings must show
  // canonical mode and echo again.
  EXPECT_TRUE(line_mode_with_echo(child.terminal()));
}

// Without a terminal, the list prompts write numbered choices on standard error and read numbers,
// and the password is read as a plain line.
TEST(PromptsWithoutTerminal, NumberedFallbackOnStandardError) {
  // Longer than the room a typed password starts with, which grows as it comes.
  const std::string long_password(3000, 'p');
  const std::string long_input = long_password + "\nrest\n";
  const std::string long_result = "=" + long_password;
  struct Case {
    Body body;
    const char* input;
    const char* result;
    const char* errors;  // expected on standard error
  };
  // An invalid line asks again: '9', '1 2' and 'x' are rejected before ' 3' gives c. End of input
  // gives none, even after the partial line '4'. Checkbox numbers may be split by commas or
  // spaces, come back in list order, and count once when repeated.
  const Case cases[] = {
      {choice(), "2\n", "=b", "Pick\n  1) a\n  2) b\n  3) c\nEnter a number from 1 to 3: "},
      {choice(), "9\n1 2\nx\n 3\n", "=c", "Please enter a number from 1 to 3\n"},
      {choice(), "", "<none>", "Enter a number"},
      {choice(), "4", "<none>", "Please enter a number"},
      {checkbox(), "3, 1 3\n", "[a|c]", "Enter numbers from 1 to 3"},
      {checkbox(), "\n", "[]", "Mark\n"},
      {checkbox(), "1 4\n2\n", "[b]", "Please enter numbers from 1 to 3\n"},
      {checkbox(), "", "<none>", "Mark\n"},
      {password(), "pass word\nrest\n", "=pass word", "Password for 'node[01-02]': "},
      {password(), "", "<none>", "Password for"},
      {password(), long_input.c_str(), long_result.c_str(), "Password for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Finished done = Child::on_pipes(c.body, c.input).finish();
    EXPECT_EQ(done.result, c.result);
    EXPECT_NE(done.errors.find(c.errors), std::string::npos) << done.errors;
    EXPECT_EQ(done.screen, "");  // standard output stays free for the program's own output
  }
}

// An empty line or y/Y means yes and n/N means no. Anything else, even 'yes' or ' y', asks again.
// End of input gives no, and a final line without a newline still counts.
TEST(AskYesNo, AnswerRules) {
  struct Case {
    const char* input;
    const char* result;
    int asked;
  };
  const Case cases[] = {
      {"\n", "yes", 1}, {"y\n", "yes", 1},       {"Y\n", "yes", 1},     {"n\n", "no", 1},
      {"N\n", "no", 1}, {"maybe\nn\n", "no", 2}, {"yes\n\n", "yes", 2}, {" y\nno\ny\n", "yes", 3},
      {"", "no", 1},    {"x\n", "no", 2},        {"y", "yes", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Finished done = Child::on_pipes(yes_no(), c.input).finish();
    EXPECT_EQ(done.result, c.result);
    std::string expected;
    // Each rejected answer adds one copy of the question followed by the warning; asked counts how
    // many times the question appears.
    for (int i = 1; i < c.asked; ++i)
      expected += "Continue? [y/n] Please enter either 'y' or 'n'\n";
    expected += "Continue? [y/n] ";
    EXPECT_EQ(done.screen.substr(0, expected.size()), expected);
    // No warning may follow the last question, so end of input is never treated as a wrong answer.
    EXPECT_EQ(done.screen.find("Please enter", expected.size()), std::string::npos);
  }
}

// Two questions share one pipe: each call must take only its own line, so the second call still
// reads 'y'.
TEST(AskYesNo, TakesOneLinePerQuestion) {
  Body twice = [] {
    bool first = kt::ask_yes_no("1? ");
    bool second = kt::ask_yes_no("2? ");
    return shown(first) + "," + shown(second);
  };
  EXPECT_EQ(Child::on_pipes(twice, "n\ny\n").finish().result, "no,yes");
}
