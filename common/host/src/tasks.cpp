// The scheduler of cooperative tasks: one per thread, on boost::context fibers. A flow that
// waits registers what it waits for and hands over to the next runnable flow; when none is
// runnable, the scheduler sleeps in epoll_wait() until a descriptor some flow waits for is
// ready or the nearest deadline, on the stack of the flow that found nothing to run. Each
// wait arms its descriptors once (one-shot), so a wake-up costs what is ready, not what waits:
// thousands of logged-in hosts waiting on their commands add nothing to it.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <system_error>

#include "kt/host/fd.hpp"
#include "kt/host/tasks.hpp"
#include "kt/host/terminal.hpp"
#include "tasks_internal.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_ANNOTATE_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KT_ANNOTATE_FIBERS)
#define KT_ANNOTATE_FIBERS 1
#endif
#ifdef KT_ANNOTATE_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context;

namespace kt::tasks {

enum class State { fresh, running, ready, polling, joining, queued, done };

using Timers = std::multimap<Clock::time_point, Context*>;

struct Context {
  ctx::fiber fiber;  // the suspended continuation while not running
  State state = State::fresh;
  std::function<void()> body;
  std::exception_ptr error;
  bool interrupted = false;
  // While polling:
  std::span<pollfd> fds;
  Deadline deadline;
  bool timed_out = false;
  std::optional<Timers::iterator> timer;  // its deadline among the scheduler's
  bool woken = false;                     // an event of this round reached it
  // While queued for an Admission: the line it stands in; set when it was given a place.
  std::deque<Context*>* line = nullptr;
  bool admitted = false;
  // While joining: the context waited for; and who waits for this one.
  Context* joined = nullptr;
  std::vector<Context*> joiners;
  // Its place among the live contexts, for removal when it ends.
  std::list<std::shared_ptr<Context>>::iterator live;
  // Where the stack lies, for AddressSanitizer (the main flow's is learnt when it first
  // switches away).
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
};

namespace {

// Generous for libssh and OpenSSL; only the pages touched are ever committed. Frames built
// with AddressSanitizer are several times larger (red zones around their locals).
#ifdef KT_ANNOTATE_FIBERS
constexpr std::size_t kStackSize = 4 * 512 * 1024;
#else
constexpr std::size_t kStackSize = 512 * 1024;
#endif

bool is_interrupt(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CtrlCInterrupt&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The guarded stack of a task, noting where it lies in the task's context.
struct NotedStack {
  ctx::protected_fixedsize_stack stack{kStackSize};
  Context* context;
  ctx::stack_context allocate() {
    ctx::stack_context allocated = stack.allocate();
    context->stack_bottom = static_cast<char*>(allocated.sp) - allocated.size;
    context->stack_size = allocated.size;
    return allocated;
  }
  void deallocate(ctx::stack_context& allocated) noexcept { stack.deallocate(allocated); }
};

// The shared stack outlives each fiber run on it: the scheduler frees it.
struct KeptStack {
  ctx::stack_context allocate() { throw std::logic_error("the shared stack is preallocated"); }
  void deallocate(ctx::stack_context&) noexcept {}
};

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

class Scheduler {
 public:
  Scheduler() { main_.state = State::running; }
  ~Scheduler() {
    if (shared_stack_.sp) shared_allocator_.deallocate(shared_stack_);
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  bool in_task() const { return current_ != &main_; }

  TaskHandle spawn(std::function<void()> body) {
    auto context = std::make_shared<Context>();
    context->body = std::move(body);
    Context* raw = context.get();
    context->fiber = ctx::fiber(std::allocator_arg, NotedStack{.context = raw},
                                [this, raw](ctx::fiber&&) { return run_task(raw); });
    raw->live = live_.insert(live_.end(), context);
    ready_.push_back(raw);
    return std::make_shared<Task>(std::move(context));
  }

  void yield() {
    check_may_wait();
    Context* self = current_;
    self->state = State::ready;
    ready_.push_back(self);
    suspend();
    throw_if_interrupted(self);
  }

  bool wait_fds(std::span<pollfd> fds, Deadline deadline) {
    check_may_wait();
    for (auto& p : fds) p.revents = 0;
    Context* self = current_;
    self->fds = fds;
    self->deadline = deadline;
    self->timed_out = false;
    bool answered = false;  // a descriptor poll() would answer at once (not pollable, closed)
    for (auto& p : fds)
      if (p.fd >= 0 && !watch(self, p)) answered = true;
    if (answered) {
      unwatch(self);
      self->state = State::ready;
      ready_.push_back(self);
    } else {
      if (deadline) self->timer = timers_.emplace(*deadline, self);
      self->state = State::polling;
      ++polling_;
    }
    suspend();
    throw_if_interrupted(self);
    return !self->timed_out;
  }

  // Waits in `line` until `leave` hands this flow a place; false when an interrupt came first
  // (a place handed over meanwhile is passed on).
  bool wait_in_line(std::deque<Context*>& line, const std::function<void()>& pass_on) {
    check_may_wait();
    Context* self = current_;
    self->line = &line;
    self->admitted = false;
    self->state = State::queued;
    line.push_back(self);
    suspend();
    const bool admitted = std::exchange(self->admitted, false);
    if (std::exchange(self->interrupted, false)) {
      if (admitted) pass_on();
      return false;
    }
    return true;
  }

  // Gives the first flow of `line` its place and makes it runnable.
  void admit_first(std::deque<Context*>& line) {
    Context* c = line.front();
    line.pop_front();
    c->line = nullptr;
    c->admitted = true;
    c->state = State::ready;
    ready_.push_back(c);
  }

  // Returns whether the waiting flow was interrupted meanwhile.
  bool join(Context* task) {
    check_may_wait();
    Context* self = current_;
    bool interrupted = false;
    while (task->state != State::done) {
      self->state = State::joining;
      self->joined = task;
      task->joiners.push_back(self);
      suspend();
      interrupted = std::exchange(self->interrupted, false) || interrupted;
    }
    return interrupted;
  }

  void check_interrupt() {
    deliver_interrupt();
    throw_if_interrupted(current_);
  }

  // A fresh fiber on the one shared stack each time: it ends before the caller goes on, so
  // the stack is free again. AddressSanitizer would need each of these switches announced,
  // so its builds run the call in place (with the same rule against waiting).
  void run_on_shared_stack(const std::function<void()>& call) {
    if (!in_task() || on_shared_stack_) return call();
    on_shared_stack_ = true;
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{on_shared_stack_};
#ifdef KT_ANNOTATE_FIBERS
    call();
#else
    if (!shared_stack_.sp) shared_stack_ = shared_allocator_.allocate();
    std::exception_ptr error;
    ctx::fiber fiber(std::allocator_arg, ctx::preallocated(shared_stack_.sp, shared_stack_.size, shared_stack_),
                     KeptStack{}, [&](ctx::fiber&& back) {
                       try {
                         call();
                       } catch (...) {
                         error = std::current_exception();
                       }
                       return std::move(back);
                     });
    std::move(fiber).resume();
    if (error) std::rethrow_exception(error);
#endif
  }

  // Waiting on the shared stack would hand it to the next task still in use.
  void check_may_wait() const {
    if (on_shared_stack_) throw std::logic_error("a task waited on the shared stack");
  }

 private:
  ctx::fiber run_task(Context* self) {
    switched_to(self);
    self->state = State::running;
    try {
      self->body();
    } catch (const ctx::detail::forced_unwind&) {
      throw;
    } catch (...) {
      self->error = std::current_exception();
      if (!is_interrupt(self->error)) write_line(stderr, fmt::format("Task failed: {}", describe(self->error)));
    }
    self->body = nullptr;
    self->state = State::done;
    for (Context* joiner : self->joiners) make_ready(joiner);
    self->joiners.clear();
    live_.erase(self->live);
    Context* next = next_ready();
    current_ = next;
    next->state = State::running;
    switching(nullptr, next);
    return std::move(next->fiber);
  }

  // The current flow has registered its wait (or queued itself): run others until it is due.
  void suspend() {
    Context* self = current_;
    Context* next = next_ready();
    next->state = State::running;
    if (next == self) return;
    current_ = next;
    switching(self, next);
    std::move(next->fiber).resume_with([self](ctx::fiber&& from) {
      self->fiber = std::move(from);
      return ctx::fiber{};
    });
    switched_to(self);
  }

  // AddressSanitizer follows a change of stacks only when told of it. `from` is null when the
  // flow leaving ends for good.
  void switching([[maybe_unused]] Context* from, [[maybe_unused]] Context* to) {
#ifdef KT_ANNOTATE_FIBERS
    switched_from_ = from;
    __sanitizer_start_switch_fiber(from ? &from->fake_stack : nullptr, to->stack_bottom,
                                   to->stack_size);
#endif
  }
  void switched_to([[maybe_unused]] Context* self) {
#ifdef KT_ANNOTATE_FIBERS
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(self->fake_stack, &bottom, &size);
    if (switched_from_ && switched_from_->stack_size == 0) {
      switched_from_->stack_bottom = bottom;
      switched_from_->stack_size = size;
    }
#endif
  }

  void throw_if_interrupted(Context* self) {
    if (std::exchange(self->interrupted, false)) throw CtrlCInterrupt();
  }

  // The descriptors are polled at least once per round of the ready flows: a flow that is
  // always ready (a host streaming without pause) must not keep the others from their input.
  Context* next_ready() {
    for (;;) {
      deliver_interrupt();
      if (!ready_.empty()) {
        if (until_poll_ == 0) {
          if (polling_ > 0) poll_once(false);
          until_poll_ = ready_.size();
        }
        --until_poll_;
        Context* next = ready_.front();
        ready_.pop_front();
        return next;
      }
      if (polling_ == 0) throw std::logic_error("every task waits for another task");
      poll_once(true);
      until_poll_ = ready_.size();
    }
  }

  void make_ready(Context* c) {
    if (c->state == State::polling) {
      stop_polling(c);
      return;
    }
    if (c->state == State::joining) {
      std::erase(c->joined->joiners, c);
      c->joined = nullptr;
    }
    if (c->state == State::queued) {
      std::erase(*c->line, c);
      c->line = nullptr;
    }
    if (c->state == State::joining || c->state == State::queued) {
      c->state = State::ready;
      ready_.push_back(c);
    }
  }

  // A polling flow's wait is over: its descriptors and deadline are no longer watched for it.
  void stop_polling(Context* c) {
    unwatch(c);
    if (c->timer) timers_.erase(*std::exchange(c->timer, std::nullopt));
    --polling_;
    c->state = State::ready;
    ready_.push_back(c);
  }

  // An interrupt reaches every flow that has started, wherever it waits.
  void deliver_interrupt() {
    if (!take_queued_interrupt()) return;
    std::vector<Context*> flows{&main_};
    for (const auto& c : live_)
      if (c->state != State::fresh) flows.push_back(c.get());
    // Each one raises it where it waits; one that has not started yet starts as usual.
    for (Context* c : flows) {
      c->interrupted = true;
      make_ready(c);
    }
  }

  // Who waits for one descriptor, and under which registration of it (a closed and reused
  // descriptor number gets a new one, so that an event of the old file is told apart).
  struct Watch {
    std::vector<std::pair<Context*, pollfd*>> waiters;
    std::uint32_t generation = 0;
  };
  static constexpr std::uint64_t kInterruptKey = ~std::uint64_t{0};
  static std::uint64_t key(int fd, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
  }

  int epoll_fd() {
    if (!epoll_) {
      epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
      if (!epoll_) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    return epoll_.get();
  }

  // Arms the descriptor once for what its waiters want; 0 or the error.
  int arm(int fd, Watch& w) {
    std::uint32_t events = EPOLLONESHOT;
    for (const auto& waiter : w.waiters) events |= static_cast<std::uint16_t>(waiter.second->events);
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key(fd, w.generation);
    if (::epoll_ctl(epoll_fd(), EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    if (errno != ENOENT) return errno;
    ev.data.u64 = key(fd, ++w.generation);
    return ::epoll_ctl(epoll_fd(), EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
  }

  // False when the descriptor cannot be watched; its revents then hold what poll() answers.
  bool watch(Context* c, pollfd& p) {
    if (static_cast<std::size_t>(p.fd) >= watches_.size()) watches_.resize(static_cast<std::size_t>(p.fd) + 1);
    Watch& w = watches_[static_cast<std::size_t>(p.fd)];
    w.waiters.emplace_back(c, &p);
    const int error = arm(p.fd, w);
    if (error == 0) return true;
    w.waiters.pop_back();
    if (error == EBADF) {
      p.revents = POLLNVAL;
    } else if (error == EPERM) {  // a regular file or the like: always ready, as for poll()
      p.revents = static_cast<short>(p.events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
    } else {
      throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
    return false;
  }

  void unwatch(Context* c) {
    for (const auto& p : c->fds) {
      if (p.fd < 0 || static_cast<std::size_t>(p.fd) >= watches_.size()) continue;
      std::erase_if(watches_[static_cast<std::size_t>(p.fd)].waiters,
                    [c](const auto& waiter) { return waiter.first == c; });
    }
  }

  static int milliseconds_until(Clock::time_point when) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking before the deadline would only poll again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
  }

  // With `block`, sleeps until a descriptor is ready or the nearest deadline; without, only
  // looks. Flows whose wait is over move to the ready queue.
  void poll_once(bool block) {
    if (const int wake = interrupt_wake_fd(); wake >= 0 && wake != interrupt_fd_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kInterruptKey;
      if (::epoll_ctl(epoll_fd(), EPOLL_CTL_ADD, wake, &ev) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
      interrupt_fd_ = wake;
    }
    const int timeout = !block ? 0 : timers_.empty() ? -1 : milliseconds_until(timers_.begin()->first);
    woken_.clear();
    rearm_.clear();
    int n = ::epoll_wait(epoll_fd(), events_.data(), static_cast<int>(events_.size()), timeout);
    for (;;) {
      if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
      take_events(n);
      // More may be ready than one call returns: every ready one is taken before any
      // deadline is judged, as poll() would.
      if (n < static_cast<int>(events_.size())) break;
      n = ::epoll_wait(epoll_fd(), events_.data(), static_cast<int>(events_.size()), 0);
    }
    for (Context* c : woken_) {
      c->woken = false;
      stop_polling(c);
    }
    // The one-shot event is spent; whoever waits for something else on it still waits.
    for (const int fd : rearm_) {
      Watch& w = watches_[static_cast<std::size_t>(fd)];
      if (w.waiters.empty() || arm(fd, w) == 0) continue;
      auto waiters = w.waiters;
      for (auto& [c, p] : waiters) {
        p->revents = POLLNVAL;
        if (c->state == State::polling) stop_polling(c);
      }
    }
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Context* c = timers_.begin()->second;
      c->timed_out = true;
      stop_polling(c);
    }
  }

  // Hands the events of one epoll_wait to their waiters, setting them aside in woken_ and
  // the descriptors to arm again in rearm_.
  void take_events(int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint64_t k = events_[static_cast<std::size_t>(i)].data.u64;
      if (k == kInterruptKey) continue;  // delivered by next_ready
      const auto fd = static_cast<std::size_t>(k & 0xffffffffu);
      if (fd >= watches_.size() || watches_[fd].generation != (k >> 32)) continue;  // an old file's
      const auto fired = static_cast<short>(events_[static_cast<std::size_t>(i)].events);
      bool others = false;
      for (auto& [c, p] : watches_[fd].waiters) {
        const auto revents = static_cast<short>(fired & (p->events | POLLERR | POLLHUP));
        if (revents == 0) {
          others = true;
          continue;
        }
        p->revents = static_cast<short>(p->revents | revents);
        if (!std::exchange(c->woken, true)) woken_.push_back(c);
      }
      if (others) rearm_.push_back(static_cast<int>(fd));
    }
  }

  Context main_;
  Context* current_ = &main_;
#ifdef KT_ANNOTATE_FIBERS
  Context* switched_from_ = nullptr;  // the flow that last switched away
#endif
  std::deque<Context*> ready_;
  std::size_t polling_ = 0;  // flows waiting for descriptors or a deadline
  UniqueFd epoll_;
  int interrupt_fd_ = -1;  // the interrupt's wake-up descriptor once watched
  std::vector<Watch> watches_;  // by descriptor number
  Timers timers_;
  std::array<epoll_event, 256> events_{};
  std::vector<Context*> woken_;  // kept between polls to spare the allocation
  std::vector<int> rearm_;
  std::size_t until_poll_ = 0;   // ready flows still to run before the next look
  std::list<std::shared_ptr<Context>> live_;
  ctx::protected_fixedsize_stack shared_allocator_{kStackSize};
  ctx::stack_context shared_stack_{};
  bool on_shared_stack_ = false;
};

Scheduler& scheduler() {
  thread_local Scheduler instance;
  return instance;
}

}  // namespace

bool Task::done() const { return context_->state == State::done; }
std::exception_ptr Task::error() const { return context_->error; }

Clock::duration seconds(double count) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(count));
}

Deadline deadline_after(Clock::duration duration) { return Clock::now() + duration; }

TaskHandle spawn(std::function<void()> body) { return scheduler().spawn(std::move(body)); }

void join_all(const std::vector<TaskHandle>& tasks) {
  bool interrupted = false;
  for (const auto& task : tasks) interrupted = scheduler().join(task->context_.get()) || interrupted;
  if (interrupted) throw CtrlCInterrupt();
}

void yield() { scheduler().yield(); }

Admission::Admission(std::size_t places) : free_(places) {
  if (places == 0) throw std::invalid_argument("an admission needs at least one place");
}

Admission::Pass Admission::enter() {
  scheduler().check_interrupt();
  if (free_ > 0 && line_.empty()) {
    --free_;
    return Pass(this);
  }
  if (!scheduler().wait_in_line(line_, [this] { leave(); })) throw CtrlCInterrupt();
  return Pass(this);
}

void Admission::leave() {
  if (line_.empty())
    ++free_;
  else
    scheduler().admit_first(line_);
}

Admission::Pass& Admission::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    if (admission_) admission_->leave();
    admission_ = std::exchange(other.admission_, nullptr);
  }
  return *this;
}

Admission::Pass::~Pass() {
  if (admission_) admission_->leave();
}

bool wait_fds(std::span<pollfd> fds, Deadline deadline) { return scheduler().wait_fds(fds, deadline); }

bool wait_readable(int fd, Deadline deadline) {
  std::array<pollfd, 1> fds{pollfd{fd, POLLIN, 0}};
  return wait_fds(fds, deadline);
}

bool wait_writable(int fd, Deadline deadline) {
  std::array<pollfd, 1> fds{pollfd{fd, POLLOUT, 0}};
  return wait_fds(fds, deadline);
}

void sleep_until(Clock::time_point when) { wait_fds({}, when); }
void sleep_for(Clock::duration duration) { sleep_until(Clock::now() + duration); }

std::optional<int> wait_process(pid_t pid, Deadline deadline) {
  int status = 0;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) throw std::system_error(errno, std::generic_category(), "pidfd_open");
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (r == 0 && !wait_readable(pidfd.get(), deadline)) return std::nullopt;
  }
}

bool in_task() { return scheduler().in_task(); }

void run_on_shared_stack(const std::function<void()>& call) { scheduler().run_on_shared_stack(call); }

void check_interrupt() { scheduler().check_interrupt(); }

}  // namespace kt::tasks
