#pragma once
// The result pair used across the suite: a failure flag, then either the value or
// the failure (a message text unless a call says otherwise). Callers test `failed` first.
#include <string>
#include <utility>

namespace kt {

template <class T, class E = std::string>
struct Result {
  bool failed = false;
  T value{};
  E error{};

  static Result ok(T v) { return Result{false, std::move(v), E{}}; }
  static Result fail(E e) { return Result{true, T{}, std::move(e)}; }
};

}  // namespace kt
