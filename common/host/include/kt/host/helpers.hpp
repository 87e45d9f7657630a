#pragma once
// Small general-purpose helpers shared by the suite's tools.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kt/host/boot_info.hpp"
#include "kt/host/json.hpp"
#include "kt/host/sequence.hpp"
#include "kt/host/transactions.hpp"

namespace kt {

// Takes anything, does nothing: the handler for events nobody wants.
struct Noop {
  template <class... Ts>
  void operator()(Ts&&...) const noexcept {}
};
inline constexpr Noop noop{};

// A nested map that grows on use: d["a"]["b"]["c"] = 1 makes the levels on the way.
inline Json infinitedict() { return Json::object(); }

// ---- timer ----------------------------------------------------------------------------

// Whether KT_TIMER is set (to anything, the empty text included).
bool timer_enabled();
// "'{name}' took {seconds:.2f}s" on standard output.
void print_timing(std::string_view name, std::chrono::steady_clock::duration elapsed);

// `f` wrapped so that, while KT_TIMER is set, each call prints how long it took. The result
// is returned unchanged; a call that throws prints nothing.
template <class F>
auto timer(std::string name, F f) {
  return [name = std::move(name),
          f = std::move(f)](auto&&... args) -> std::invoke_result_t<const F&, decltype(args)...> {
    using Result = std::invoke_result_t<const F&, decltype(args)...>;
    if (!timer_enabled()) return std::invoke(f, std::forward<decltype(args)>(args)...);
    auto started = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<Result>) {
      std::invoke(f, std::forward<decltype(args)>(args)...);
      print_timing(name, std::chrono::steady_clock::now() - started);
    } else {
      Result result = std::invoke(f, std::forward<decltype(args)>(args)...);
      print_timing(name, std::chrono::steady_clock::now() - started);
      return static_cast<Result>(result);
    }
  };
}

// Cursor to the top left, screen erased ("\x1b[H\x1b[J" on standard output).
void clear_buffer();

// ---- singleton ------------------------------------------------------------------------

// One instance of T for the whole run: the first instance() call constructs it with its
// arguments, every later call returns it and ignores its arguments.
template <class T>
class singleton {
 public:
  template <class... Args>
  static T& instance(Args&&... args) {
    Slot& slot = slot_of_type();
    std::call_once(slot.once, [&] { slot.value.emplace(std::forward<Args>(args)...); });
    return *slot.value;
  }

 private:
  struct Slot {
    std::once_flag once;
    std::optional<T> value;
  };
  static Slot& slot_of_type() {
    static Slot slot;
    return slot;
  }
};

// ---- curry ----------------------------------------------------------------------------

namespace detail {

template <class F>
struct arity : arity<decltype(&F::operator())> {};
template <class R, class... A>
struct arity<R (*)(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class... A>
struct arity<R (*)(A...) noexcept> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class C, class R, class... A>
struct arity<R (C::*)(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class C, class R, class... A>
struct arity<R (C::*)(A...) const> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class C, class R, class... A>
struct arity<R (C::*)(A...) noexcept> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class C, class R, class... A>
struct arity<R (C::*)(A...) const noexcept> : std::integral_constant<std::size_t, sizeof...(A)> {};

}  // namespace detail

// `f` with `Missing` arguments still to come and copies of the earlier ones bound.
template <std::size_t Missing, class F, class... Bound>
class Curried {
 public:
  Curried(F f, std::tuple<Bound...> bound) : f_(std::move(f)), bound_(std::move(bound)) {}

  // With all missing arguments, calls `f`; with fewer, binds them after the earlier ones.
  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    static_assert(sizeof...(Args) <= Missing, "more arguments than are missing");
    if constexpr (sizeof...(Args) == Missing) {
      return std::apply(
          [&](const Bound&... bound) -> decltype(auto) {
            return std::invoke(f_, bound..., std::forward<Args>(args)...);
          },
          bound_);
    } else {
      static_assert(sizeof...(Args) > 0, "a curried call takes at least one argument");
      return Curried<Missing - sizeof...(Args), F, Bound..., std::decay_t<Args>...>(
          f_,
          std::tuple_cat(bound_, std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)));
    }
  }

 private:
  F f_;
  std::tuple<Bound...> bound_;
};

// `f` curried over `Argc` arguments.
template <std::size_t Argc, class F>
Curried<Argc, std::decay_t<F>> curry(F&& f) {
  return {std::forward<F>(f), {}};
}

// `f` curried over the parameters it declares (a function, or a lambda that is not generic).
template <class F>
auto curry(F&& f) {
  return curry<detail::arity<std::decay_t<F>>::value>(std::forward<F>(f));
}

// ---- extra command-line words -----------------------------------------------------------

// Puts the words of the environment variables in front of `args`, cut at white space and in
// their written order: those of `app_var` (when named and set) first, then those of
// `global_var`, then the given words. Returns `args`, changed in place.
std::vector<std::string>& get_environment_args(
    std::vector<std::string>& args, const std::optional<std::string>& app_var = std::nullopt,
    const std::string& global_var = "KT_UTILS_ARGUMENTS");

}  // namespace kt
