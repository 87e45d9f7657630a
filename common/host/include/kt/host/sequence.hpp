#pragma once
// Resumable sequences: a coroutine that hands out values with `co_yield` and receives values
// sent in as the result of that `co_yield` (nullopt when resumed with next()).
//
//   kt::Sequence<int, int> running_total(int total) {
//     for (;;) {
//       auto added = co_yield total;
//       if (!added) co_return;
//       total += *added;
//     }
//   }
//
// Sequence functions should take their parameters by value: the sequence outlives the call.
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace kt {

template <class T, class In = T>
class Sequence {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    std::optional<T> current;
    std::optional<In> received;
    std::exception_ptr error;

    Sequence get_return_object() { return Sequence(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }
    void return_void() {}

    struct Received {
      promise_type& promise;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<>) const noexcept {}
      std::optional<In> await_resume() const { return std::exchange(promise.received, {}); }
    };
    template <class U>
    Received yield_value(U&& value) {
      current.emplace(std::forward<U>(value));
      return Received{*this};
    }
  };

  Sequence(Sequence&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Sequence& operator=(Sequence&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;
  ~Sequence() { close(); }

  // The next value; nullopt once the sequence has ended. An exception of the sequence's
  // body comes out here.
  std::optional<T> next() { return resume(std::nullopt); }
  // Resumes with `value` as the result of the pending co_yield; then as next().
  std::optional<T> send(In value) { return resume(std::move(value)); }
  // Ends the sequence where it stands.
  void close() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  bool done() const { return !handle_ || handle_.done(); }

 private:
  explicit Sequence(Handle handle) : handle_(handle) {}

  std::optional<T> resume(std::optional<In> value) {
    if (done()) return std::nullopt;
    promise_type& promise = handle_.promise();
    promise.received = std::move(value);
    promise.current.reset();
    handle_.resume();
    if (promise.error) std::rethrow_exception(std::exchange(promise.error, nullptr));
    if (handle_.done()) return std::nullopt;
    return std::exchange(promise.current, std::nullopt);
  }

  Handle handle_;
};

// Wraps a sequence function so that each call returns its sequence already advanced to its
// first co_yield (whose value is dropped), ready for send().
template <class F>
auto coroutine(F f) {
  return [f = std::move(f)](auto... args) {
    auto sequence = std::invoke(f, std::move(args)...);
    sequence.next();
    return sequence;
  };
}

namespace detail {

// Runs f(args...) again each time its sequence ends, passing sent values to the current
// run. A run that yields nothing at all ends it, where looping would never stop.
template <class F, class... Args>
std::invoke_result_t<const F&, const Args&...> restart_forever(F f, Args... args) {
  for (;;) {
    auto run = std::invoke(f, std::as_const(args)...);
    auto value = run.next();
    if (!value) co_return;
    while (value) {
      auto sent = co_yield std::move(*value);
      value = sent ? run.send(std::move(*sent)) : run.next();
    }
  }
}

}  // namespace detail

// Wraps a sequence function so that each call returns an endless sequence: the function's
// sequence for those arguments, started afresh whenever it ends. Returned advanced once, as
// coroutine() does, so the first value of the first run is dropped.
template <class F>
auto generator(F f) {
  return [f = std::move(f)](auto... args) {
    auto sequence = detail::restart_forever(f, std::move(args)...);
    sequence.next();
    return sequence;
  };
}

}  // namespace kt
