/*
 * Tests a cooperative task scheduler from kt::tasks. Tasks made by spawn run only once a flow
 * calls join_all. They hand over to each other at yield, sleep_for and waits on descriptors or
 * processes, and the main flow can also wait on its own without any task. All tasks run on one
 * thread, so they record what they did into vectors and counters captured by reference, without
 * locks. Other tests cover the shared stack, SIGINT turned into kt::CtrlCInterrupt inside an
 * InterruptScope, the Admission limit and gexecute; timing checks use tasks::Clock and process CPU
 * time from getrusage.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kt/host/fd.hpp"
#include "kt/host/tasks.hpp"
#include "kt/host/utilities.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set in AddressSanitizer builds, detected either by clang's __has_feature or by GCC's
// __SANITIZE_ADDRESS__; the shared-stack test skips its one-frame check then.
#define KT_TEST_UNDER_ASAN 1
#endif
#endif
#if !defined(KT_TEST_UNDER_ASAN) && defined(__SANITIZE_ADDRESS__)
#define KT_TEST_UNDER_ASAN 1
#endif
#ifndef KT_TEST_UNDER_ASAN
// Defaults to 0 so the #if further down can test the macro in every build.
#define KT_TEST_UNDER_ASAN 0
#endif

using namespace std::chrono_literals;
namespace tasks = kt::tasks;

namespace {

// Both ends are held by UniqueFd and close when the Pipe goes; if pipe() fails the constructor
// throws before either member owns anything.
struct Pipe {
  kt::UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// User plus system CPU time of the whole process, with microseconds folded in: 1 s and 250000 us
// give 1.25. The difference of two calls is the CPU burned in between.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Wall time since start on the scheduler's own clock, as fractional seconds.
double seconds_since(tasks::Clock::time_point start) {
  return std::chrono::duration<double>(tasks::Clock::now() - start).count();
}

// Installed as the SIGINT handler by the interrupt tests; it only forwards to post_interrupt,
// which the tests below see surface as kt::CtrlCInterrupt in waits inside an InterruptScope.
void on_sigint(int) { tasks::post_interrupt(); }

// When each of several flows started and ended what it waited for. They waited side by side
// exactly when every one started before the first one ended, however loaded the machine.
struct Spans {
  // Each flow pushes one start and one end, in the order the flows happen to reach those points;
  // overlap() compares only extremes, so it never needs them paired.
  std::vector<tasks::Clock::time_point> starts, ends;
  template <class Wait>
  void time(Wait wait) {
    starts.push_back(tasks::Clock::now());
    wait();
    ends.push_back(tasks::Clock::now());
  }
  // Starts at 0, 1 and 2 ms with ends at 200, 201 and 202 ms: the latest start 2 is before the
  // earliest end 200, so true. If any flow ended before another began, it is false, and it is
  // false with no spans.
  bool overlap() const {
    return !starts.empty() && *std::max_element(starts.begin(), starts.end()) <
                                  *std::min_element(ends.begin(), ends.end());
  }
};

}  // namespace

// spawn only queues work, so the trace is still empty until join_all. The tasks then take turns in
// spawn order, and each yield hands over to the next, giving a1 b1 a2 b2.
TEST(Tasks, RunOnlyOnJoinInStartOrderAndInterleaveAtYields) {
  std::vector<std::string> trace;
  std::vector<tasks::TaskHandle> started;
  for (std::string name : {"a", "b"})
    started.push_back(tasks::spawn([&trace, name] {
      trace.push_back(name + "1");
      tasks::yield();
      trace.push_back(name + "2");
    }));
  EXPECT_TRUE(trace.empty());
  tasks::join_all(started);
  EXPECT_EQ(trace, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
  EXPECT_TRUE(started[0]->done() && started[1]->done());
}

// The reader blocks first on the empty pipe, and the writer's 50 ms sleep leaves nothing runnable.
// Only the written byte wakes the reader, which fixes the trace order.
TEST(Tasks, WaitingForADescriptorLetsOthersRunAndWakesOnData) {
  Pipe pipe;
  std::vector<std::string> trace;
  auto reader = tasks::spawn([&] {
    trace.push_back("reader waits");
    EXPECT_TRUE(tasks::wait_readable(pipe.read.get()));
    char c = 0;
    ASSERT_EQ(::read(pipe.read.get(), &c, 1), 1);
    trace.push_back(std::string("reader got ") + c);
  });
  auto writer = tasks::spawn([&] {
    tasks::sleep_for(50ms);
    trace.push_back("writer writes");
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  });
  tasks::join_all({reader, writer});
  EXPECT_EQ(trace, (std::vector<std::string>{"reader waits", "writer writes", "reader got x"}));
}

TEST(Tasks, AFlowThatIsAlwaysReadyDoesNotStarveWaitingOnes) {
  // The busy flows stand for hosts that stream output without pause; the waiting ones for
  // hosts whose input has arrived. Each waiting flow must be woken within a round or two.
  Pipe pipe;
  // Written before any task runs and never read, so the pipe stays readable and each of the three
  // waits may return at once.
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  constexpr int kLimit = 10000;
  int woken = 0;
  std::vector<int> busy_turns(2, 0);
  std::vector<tasks::TaskHandle> started;
  for (int i = 0; i < 3; ++i)
    started.push_back(tasks::spawn([&] {
      tasks::wait_readable(pipe.read.get());
      ++woken;
    }));
  for (int& turns : busy_turns)
    started.push_back(tasks::spawn([&] {
      // Ends once all three waiters have run, or after kLimit turns, so a scheduler that never
      // serves the waiters fails the test instead of hanging it.
      while (woken < 3 && turns < kLimit) {
        ++turns;
        tasks::yield();
      }
    }));
  tasks::join_all(started);
  EXPECT_EQ(woken, 3);
  for (int turns : busy_turns) EXPECT_LE(turns, 3);
}

// Twenty waiters with 400 ms deadlines on an empty pipe, plus one task sleeping four times 100 ms,
// leave the scheduler with nothing to do for about 0.4 s.
TEST(Tasks, IdleWaitingSleepsInsteadOfSpinning) {
  Pipe pipe;
  const double cpu_before = cpu_seconds();
  const auto start = tasks::Clock::now();
  std::vector<tasks::TaskHandle> waiting;
  for (int i = 0; i < 20; ++i)
    waiting.push_back(tasks::spawn([&] { tasks::wait_readable(pipe.read.get(), tasks::deadline_after(400ms)); }));
  waiting.push_back(tasks::spawn([] {
    for (int i = 0; i < 4; ++i) {
      tasks::sleep_for(100ms);
      tasks::yield();
    }
  }));
  tasks::join_all(waiting);
  // The join cannot finish before the 400 ms deadlines; 0.39 allows for timer granularity.
  EXPECT_GE(seconds_since(start), 0.39);
  // A loop that polled instead of sleeping would burn most of the 0.4 s.
  EXPECT_LT(cpu_seconds() - cpu_before, 0.1);
}

// Five waits on a pipe that is never written all time out. If they ran one after another they
// would take 1 s and their spans would not overlap.
TEST(Tasks, DeadlinesOfParallelWaitsOverlap) {
  Pipe pipe;
  const auto start = tasks::Clock::now();
  std::vector<bool> results;
  Spans spans;
  std::vector<tasks::TaskHandle> waiting;
  for (int i = 0; i < 5; ++i)
    waiting.push_back(tasks::spawn([&] {
      spans.time([&] { results.push_back(tasks::wait_readable(pipe.read.get(), tasks::deadline_after(200ms))); });
    }));
  tasks::join_all(waiting);
  EXPECT_EQ(results, std::vector<bool>(5, false));
  EXPECT_TRUE(spans.overlap());
  EXPECT_GE(seconds_since(start), 0.19);
}

// Outside any task, wait_readable blocks the calling flow itself: it gives false after 20 ms on an
// empty pipe, then true once a byte is there.
TEST(Tasks, MainFlowWaitsWithoutAnyTask) {
  Pipe pipe;
  EXPECT_FALSE(tasks::wait_readable(pipe.read.get(), tasks::deadline_after(20ms)));
  ASSERT_EQ(::write(pipe.write.get(), "y", 1), 1);
  EXPECT_TRUE(tasks::wait_readable(pipe.read.get(), tasks::deadline_after(1s)));
  EXPECT_FALSE(tasks::in_task());
}

// The failing task throws after one yield. join_all still runs the other to its end, keeps the
// exception in failing->error() instead of rethrowing it, and prints its message to stderr, where
// it is captured.
TEST(Tasks, AnErrorEndsOnlyItsTask) {
  bool other_finished = false;
  auto failing = tasks::spawn([] {
    tasks::yield();
    throw std::runtime_error("boom");
  });
  auto other = tasks::spawn([&] {
    EXPECT_TRUE(tasks::in_task());
    tasks::sleep_for(10ms);
    other_finished = true;
  });
  testing::internal::CaptureStderr();
  tasks::join_all({failing, other});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(other_finished);
  ASSERT_TRUE(failing->error());
  EXPECT_FALSE(other->error());
  EXPECT_NE(err.find("boom"), std::string::npos);
}

// The deep work of every task lands on one shared stack and comes back with its result or its
// error; a wait there is refused instead of handing a stack in use to another task.
TEST(Tasks, SharedStackServesEveryTaskAndRefusesWaits) {
  // Addresses of locals: one from each task's own stack and one from inside the shared-stack call.
  std::vector<std::uintptr_t> task_frames, shared_frames;
  std::vector<tasks::TaskHandle> all;
  for (int i = 0; i < 3; ++i)
    all.push_back(tasks::spawn([&] {
      int here = 0;
      // Three distinct addresses show that each task has a stack of its own.
      task_frames.push_back(reinterpret_cast<std::uintptr_t>(&here));
      tasks::run_on_shared_stack([&] {
        int there = 0;
        shared_frames.push_back(reinterpret_cast<std::uintptr_t>(&there));
      });
      // An exception thrown on the shared stack reaches the calling task with its type intact.
      EXPECT_THROW(tasks::run_on_shared_stack([] { throw std::runtime_error("deep"); }), std::runtime_error);
      // Yielding from the shared stack throws logic_error instead of switching to another task.
      EXPECT_THROW(tasks::run_on_shared_stack([] { tasks::yield(); }), std::logic_error);
      int nested = 0;
      // A shared-stack call made from the shared stack still completes, and its write is visible
      // after it returns.
      tasks::run_on_shared_stack([&] { tasks::run_on_shared_stack([&] { nested = 7; }); });
      EXPECT_EQ(nested, 7);
      tasks::yield();  // waiting is fine again once back
    }));
  tasks::join_all(all);
  ASSERT_EQ(shared_frames.size(), 3u);
  // The set removes duplicates, so a size of 3 means three different addresses.
  EXPECT_EQ(std::set(task_frames.begin(), task_frames.end()).size(), 3u);
#if !KT_TEST_UNDER_ASAN
  // The same frame each time: one stack for all of them (sanitizer builds run calls in place).
  EXPECT_EQ(std::set(shared_frames.begin(), shared_frames.end()).size(), 1u);
#endif
}

// Inner tasks spawned by a task run when that task joins them. Their yields interleave them in
// spawn order 0, 1, 2, and the outer task appends 99 only after all three end.
TEST(Tasks, TasksCanStartAndJoinTasks) {
  std::vector<int> seen;
  auto outer = tasks::spawn([&] {
    std::vector<tasks::TaskHandle> inner;
    for (int i = 0; i < 3; ++i) inner.push_back(tasks::spawn([&seen, i] {
      tasks::yield();
      seen.push_back(i);
    }));
    tasks::join_all(inner);
    seen.push_back(99);
  });
  tasks::join_all({outer});
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 99}));
}

// The child sleeps 200 ms and exits with 7. While wait_process waits, the ticker runs every 20 ms
// until status is set, so it should reach well over 3 ticks.
TEST(Tasks, ProcessWaitLetsOtherTasksRun) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips atexit handlers and stdio buffers copied from the
  // test process.
  if (child == 0) {
    ::usleep(200000);
    ::_exit(7);
  }
  int ticks = 0;
  std::optional<int> status;
  auto waiter = tasks::spawn([&] { status = tasks::wait_process(child); });
  auto ticker = tasks::spawn([&] {
    while (!status) {
      ++ticks;
      tasks::sleep_for(20ms);
    }
  });
  tasks::join_all({waiter, ticker});
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  // 200 ms at one tick per 20 ms would give about 10; 3 shows only that the ticker was not blocked
  // for the whole wait.
  EXPECT_GE(ticks, 3);
}

// The child pauses until a signal arrives. The 50 ms wait gives no status; then SIGKILL and a wait
// without a deadline reap it, and the status shows death by signal.
TEST(Tasks, ProcessWaitGivesUpAtTheDeadline) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(tasks::wait_process(child, tasks::deadline_after(50ms)));
  ::kill(child, SIGKILL);
  const auto status = tasks::wait_process(child);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
}

// Three tasks block on a pipe that is never written, and a fourth raises SIGINT after 30 ms. Each
// blocked wait throws CtrlCInterrupt, the raiser's own one-hour sleep throws too, and finally
// join_all itself throws to the joining flow.
TEST(Tasks, InterruptReachesEveryWaitingTaskThenTheJoiningFlow) {
  struct sigaction action {}, previous{};
  action.sa_handler = on_sigint;
  // The old handler is kept in previous and restored after the scope, so later tests see the
  // original disposition.
  sigaction(SIGINT, &action, &previous);
  Pipe pipe;
  int interrupted = 0;
  bool join_interrupted = false;
  {
    tasks::InterruptScope scope;
    std::vector<tasks::TaskHandle> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(tasks::spawn([&] {
      try {
        tasks::wait_readable(pipe.read.get());
      } catch (const kt::CtrlCInterrupt&) {
        ++interrupted;
      }
    }));
    // This task does not catch the interrupt, so it ends with the interrupt stored as its error.
    waiting.push_back(tasks::spawn([] {
      tasks::sleep_for(30ms);
      ::raise(SIGINT);
      tasks::sleep_for(1h);  // interrupted as well; ends the task quietly
    }));
    testing::internal::CaptureStderr();
    try {
      tasks::join_all(waiting);
    } catch (const kt::CtrlCInterrupt&) {
      join_interrupted = true;
    }
    // A task ended by an interrupt is stored silently, unlike the boom error above, which was
    // printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(waiting.back()->error());
  }
  sigaction(SIGINT, &previous, nullptr);
  EXPECT_EQ(interrupted, 3);
  EXPECT_TRUE(join_interrupted);
  // Nothing is left queued for later waits.
  EXPECT_FALSE(tasks::wait_readable(pipe.read.get(), tasks::deadline_after(10ms)));
}

// Only the forked child installs the handler, with no InterruptScope. raise must then kill it with
// SIGINT; _exit(0) is reached only if it does not.
TEST(Tasks, OutsideAnInterruptScopeSigintKeepsItsDefaultAction) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGINT, on_sigint);
    ::raise(SIGINT);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// Three sleep 0.4 commands via gexecute in separate tasks. Overlapping spans show that a running
// command lets the other tasks start theirs.
TEST(Tasks, CooperativeCommandsRunSideBySide) {
  const auto start = tasks::Clock::now();
  std::vector<kt::ExecResult> results(3);
  Spans spans;
  std::vector<tasks::TaskHandle> running;
  for (auto& result : results)
    running.push_back(tasks::spawn([&result, &spans] {
      spans.time([&] { result = kt::gexecute(std::vector<std::string>{"sleep", "0.4"}); });
    }));
  tasks::join_all(running);
  for (const auto& result : results) EXPECT_FALSE(result.error);
  EXPECT_TRUE(spans.overlap());
  EXPECT_GE(seconds_since(start), 0.39);
}

TEST(Tasks, DescriptorWaitsAnswerAsPollWould) {
  // Descriptors that cannot be watched are answered at once, as poll() answers them; a
  // negative one is left out.
  kt::UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_device);
  const int closed_fd = 1000;  // high enough that no descriptor opened meanwhile takes it
  // Confirms that 1000 is not an open descriptor now, so poll would report POLLNVAL for it.
  ASSERT_EQ(::fcntl(closed_fd, F_GETFD), -1);
  struct Case {
    const char* what;
    int fd;
    bool ready;
    short revents;
  } cases[] = {
      {"a device that cannot be polled", null_device.get(), true, POLLIN},
      {"a closed descriptor", closed_fd, true, POLLNVAL},
      {"a negative descriptor", -1, false, 0},
  };
  for (const auto& c : cases) {
    // revents starts at 0 and is filled in by wait_fds as poll would. The negative descriptor
    // keeps 0, and its wait runs to the 50 ms deadline and returns false.
    pollfd fds[1] = {{c.fd, POLLIN, 0}};
    bool ready = false;
    auto waiting = tasks::spawn([&] { ready = tasks::wait_fds(fds, tasks::deadline_after(50ms)); });
    tasks::join_all({waiting});
    EXPECT_EQ(ready, c.ready) << c.what;
    EXPECT_EQ(fds[0].revents, c.revents) << c.what;
  }
}

// A socketpair end is writable at once, while readable only after the peer writes. Two tasks wait
// on the same descriptor for different events, and each must wake only for its own.
TEST(Tasks, FlowsWaitingForDifferentThingsOnOneDescriptorEachWakeForTheirOwn) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  kt::UniqueFd mine(ends[0]), peer(ends[1]);
  std::vector<std::string> trace;
  auto reader = tasks::spawn([&] {
    trace.push_back(tasks::wait_readable(mine.get(), tasks::deadline_after(5s)) ? "readable" : "reader timed out");
  });
  auto writer = tasks::spawn([&] {
    // Returns at once because the send buffer has room; the reader keeps waiting until the write
    // 50 ms later.
    trace.push_back(tasks::wait_writable(mine.get(), tasks::deadline_after(5s)) ? "writable" : "writer timed out");
    tasks::sleep_for(50ms);
    ASSERT_EQ(::write(peer.get(), "x", 1), 1);
  });
  tasks::join_all({reader, writer});
  EXPECT_EQ(trace, (std::vector<std::string>{"writable", "readable"}));
}

TEST(Tasks, AnEventOfAClosedFileDoesNotWakeTheFlowOnItsReusedNumber) {
  // A copy of the old file lives on (as in a child between fork and exec), so its watch
  // outlives its number, which now names a new file.
  Pipe old_file, new_file;
  const int number = old_file.read.get();
  // The first wait watches the old pipe under this number and times out, since nothing is in it.
  EXPECT_FALSE(tasks::wait_readable(number, tasks::deadline_after(10ms)));
  // The copy keeps the old pipe's read end open after dup2 points the number elsewhere.
  kt::UniqueFd copy(::dup(number));
  ASSERT_TRUE(copy);
  // dup2 closes the number's old file and makes it name the new pipe's read end.
  ASSERT_EQ(::dup2(new_file.read.get(), number), number);
  bool woken = true;
  auto waiting = tasks::spawn([&] { woken = tasks::wait_readable(number, tasks::deadline_after(300ms)); });
  // Makes the old pipe readable; the wait on the number must ignore it and time out after 300 ms.
  auto writer = tasks::spawn([&] { ASSERT_EQ(::write(old_file.write.get(), "x", 1), 1); });
  tasks::join_all({waiting, writer});
  EXPECT_FALSE(woken);
  ASSERT_EQ(::write(new_file.write.get(), "y", 1), 1);
  // Data in the new pipe does wake a wait on the number.
  EXPECT_TRUE(tasks::wait_readable(number, tasks::deadline_after(5s)));
}

// With two places, six tasks enter in spawn order, at most two are inside at once, and the rest
// are admitted in the order they arrived as places free up.
TEST(Tasks, AnAdmissionLetsInAtMostItsPlacesInOrderOfArrival) {
  tasks::Admission admission(2);
  std::vector<int> order;
  int inside = 0, most = 0;
  std::vector<tasks::TaskHandle> started;
  for (int i = 0; i < 6; ++i)
    started.push_back(tasks::spawn([&, i] {
      // The returned place is held until the end of the lambda, and releasing it admits the next
      // in line.
      auto place = admission.enter();
      order.push_back(i);
      most = std::max(most, ++inside);
      tasks::sleep_for(10ms);
      --inside;
    }));
  tasks::join_all(started);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Tasks, AnInterruptedLineLosesNoPlace) {
  // The holder leaves and hands its place to the next in line just as the interrupt comes:
  // that one, interrupted before it ran, must pass the place on rather than keep it.
  struct sigaction action {}, previous{};
  action.sa_handler = on_sigint;
  sigaction(SIGINT, &action, &previous);
  tasks::Admission admission(1);
  int interrupted = 0;
  {
    tasks::InterruptScope scope;
    std::vector<tasks::TaskHandle> started;
    // Holds the only place, lets the other two line up behind it, then raises SIGINT and leaves
    // the inner block, handing the place on just as the interrupt lands.
    started.push_back(tasks::spawn([&] {
      {
        auto place = admission.enter();
        // Both other tasks block in enter() here, queued behind the holder.
        tasks::yield();  // the others line up
        ::raise(SIGINT);
      }
      try {
        // The holder's own sleep is interrupted too, which gives the third count.
        tasks::sleep_for(1h);
      } catch (const kt::CtrlCInterrupt&) {
        ++interrupted;
      }
    }));
    for (int i = 0; i < 2; ++i)
      started.push_back(tasks::spawn([&] {
        try {
          // If entry succeeds, the place is released at once when the try block ends.
          auto place = admission.enter();
        } catch (const kt::CtrlCInterrupt&) {
          ++interrupted;
        }
      }));
    // join_all rethrows the interrupt to the joining flow, and it is swallowed here so that the
    // admission can be checked afterwards.
    try {
      tasks::join_all(started);
    } catch (const kt::CtrlCInterrupt&) {
    }
  }
  sigaction(SIGINT, &previous, nullptr);
  // Three interrupts: the holder's sleep and both tasks waiting in line.
  EXPECT_EQ(interrupted, 3);
  // The one place is free again, and still only one.
  int inside = 0, most = 0;
  std::vector<tasks::TaskHandle> again;
  for (int i = 0; i < 3; ++i)
    again.push_back(tasks::spawn([&] {
      auto place = admission.enter();
      most = std::max(most, ++inside);
      tasks::sleep_for(5ms);
      --inside;
    }));
  tasks::join_all(again);
  EXPECT_EQ(most, 1);
}

TEST(Tasks, EveryReadyDescriptorCountsBeforeAnyDeadlineIsJudged) {
  // More flows are ready at once than one look at the descriptors returns, and their
  // deadlines have passed while the thread was busy: each still finds its descriptor ready.
  constexpr int kFlows = 300;
  // 300 pipes take 600 descriptors, each made by Pipe's constructor.
  std::vector<Pipe> pipes(kFlows);
  int ready = 0;
  std::vector<tasks::TaskHandle> started;
  for (auto& pipe : pipes)
    started.push_back(tasks::spawn([&] {
      if (tasks::wait_readable(pipe.read.get(), tasks::deadline_after(50ms))) ++ready;
    }));
  // Writes to every pipe, then blocks the whole thread for 100 ms with std::this_thread::sleep_for
  // rather than tasks::sleep_for, so all the 50 ms deadlines pass before the scheduler looks
  // again.
  started.push_back(tasks::spawn([&] {
    for (auto& pipe : pipes) ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    std::this_thread::sleep_for(100ms);  // busy: the thread does not wait meanwhile
  }));
  tasks::join_all(started);
  EXPECT_EQ(ready, kFlows);
}
