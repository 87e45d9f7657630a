#pragma once
// Cooperative tasks: many flows of control in one thread that switch only where one of them
// waits or yields. When every flow waits, the thread sleeps (epoll) until a descriptor they
// wait for is ready or the nearest deadline; nothing spins.
//
// The thread's own flow (the "main flow") takes part like a task: its waits let the tasks
// run, and `join_all` is such a wait.
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kt {

// The terminal interrupt (SIGINT) turned into an error. While an InterruptScope is open the
// signal is raised as this error at the next wait point of every flow then started.
class CtrlCInterrupt : public std::runtime_error {
 public:
  CtrlCInterrupt() : std::runtime_error("") {}
};

namespace tasks {

using Clock = std::chrono::steady_clock;
// No value: wait without limit.
using Deadline = std::optional<Clock::time_point>;

// A number of seconds as the clock's duration.
Clock::duration seconds(double count);
Deadline deadline_after(Clock::duration duration);

struct Context;

// A started task. Handles stay valid after the task has ended.
class Task {
 public:
  explicit Task(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  bool done() const;
  // The error that ended the task, or none.
  std::exception_ptr error() const;

 private:
  friend void join_all(const std::vector<std::shared_ptr<Task>>& tasks);
  std::shared_ptr<Context> context_;
};
using TaskHandle = std::shared_ptr<Task>;

// Starts `body` as a task. It runs only once the current flow waits, yields or joins; tasks
// run in the order they were started. An error escaping `body` ends that task only; it is
// kept in the handle and reported on standard error unless it is a CtrlCInterrupt.
TaskHandle spawn(std::function<void()> body);

// Waits until every task of `tasks` has ended. An interrupt that reaches the waiting flow is
// raised only after all of them have ended (they are interrupted too).
void join_all(const std::vector<TaskHandle>& tasks);

// Lets every other runnable flow run once, then continues.
void yield();

// At most a number of flows of one thread at once in some stretch of work; the others wait
// their turn in the order they came, at no cost (nothing polls for them). Used where the work
// is the thread's CPU, so that what waits its turn has not started any clock.
class Admission {
 public:
  explicit Admission(std::size_t places);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Holds a place until destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept;
    ~Pass();

   private:
    friend class Admission;
    explicit Pass(Admission* admission) : admission_(admission) {}
    Admission* admission_;
  };

  // Waits for a place. Raises CtrlCInterrupt when interrupted meanwhile.
  [[nodiscard]] Pass enter();

 private:
  void leave();
  std::size_t free_;
  std::deque<Context*> line_;
};

// Waits until one of `fds` is ready (revents filled in) or the deadline passes; false at the
// deadline. Other flows run meanwhile. Same contract as poll(), so it can stand in for it.
bool wait_fds(std::span<pollfd> fds, Deadline deadline);
bool wait_readable(int fd, Deadline deadline = std::nullopt);
bool wait_writable(int fd, Deadline deadline = std::nullopt);

void sleep_for(Clock::duration duration);
void sleep_until(Clock::time_point when);

// Waits for the child `pid` to end and reaps it: its raw wait status, or none when the
// deadline passed first (the child is left running).
std::optional<int> wait_process(pid_t pid, Deadline deadline = std::nullopt);

// Whether the calling code runs inside a task (and not in the main flow).
bool in_task();

// Runs `call`, which must not wait or yield, on a stack the thread's tasks share. Deep
// library work (key exchange, signatures, packet decryption) then touches the shared stack
// instead of another few pages of every task's own, which stay resident while it lives.
void run_on_shared_stack(const std::function<void()>& call);

// ---- the terminal interrupt --------------------------------------------------------------

// For a SIGINT handler: async-signal-safe. Inside an InterruptScope the interrupt is queued
// and wakes the scheduler; outside one, SIGINT takes its default action.
void post_interrupt() noexcept;

// Raises CtrlCInterrupt when one is queued and not yet delivered.
void check_interrupt();

// Work during which SIGINT surfaces as CtrlCInterrupt. Scopes nest; when the outermost ends,
// an interrupt nobody received is dropped.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

}  // namespace tasks
}  // namespace kt
