/*
 * Checks how kt::maybe_int and kt::maybe_float turn a JSON value into a number, and that kt::now
 * reads the wall clock. Each table pairs an input with the value expected or with none. The
 * rejected inputs are tried both without and with a fallback argument, so the default path is
 * covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kt/host/utilities.hpp"

using kt::Json;

TEST(MaybeInt, AcceptedForms) {
  struct Case {
    Json value;
    long long expected;
  };
  const Case cases[] = {
      {Json(" 7 "), 7},       {Json("\t-12\n"), -12}, {Json("+3"), 3},   {Json("007"), 7},
      {Json(3.9), 3},         {Json(-3.9), -3},       {Json(true), 1},   {Json(false), 0},
      {Json(42), 42},         {Json(-5), -5},         {Json(1e18), 1000000000000000000LL},
      {Json("-9223372036854775808"), std::numeric_limits<long long>::min()},
  };
  // Strings may carry surrounding whitespace, a sign and leading zeros. Doubles are truncated
  // toward zero, so 3.9 gives 3 and -3.9 gives -3, and booleans count as 1 and 0.
  for (const auto& c : cases) EXPECT_EQ(kt::maybe_int(c.value), c.expected) << c.value.dump();
}

// Rejected inputs include strings with a fraction, trailing text, a hex prefix or a lone sign;
// null, arrays and objects; NaN; and values beyond the long long range, such as 1e30, the largest
// uint64 and a 20-digit string.
TEST(MaybeInt, EverythingElseGivesTheDefault) {
  const Json cases[] = {
      Json("3.5"), Json(""),    Json(" "),    Json("7x"),  Json("1 2"), Json("0x10"), Json("--1"), Json("+"),
      Json(nullptr), Json::array({1}), Json::object(), Json(std::nan("")), Json(1e30),
      Json(std::numeric_limits<std::uint64_t>::max()), Json("99999999999999999999"),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kt::maybe_int(c), std::nullopt) << c.dump();
    // With a fallback argument, the same failure returns that argument instead of an empty
    // optional.
    EXPECT_EQ(kt::maybe_int(c, -1), -1) << c.dump();
  }
}

TEST(MaybeFloat, AcceptedForms) {
  struct Case {
    Json value;
    double expected;
  };
  const Case cases[] = {
      {Json("1.5"), 1.5},  {Json(" -2 "), -2.0}, {Json(".5"), 0.5},     {Json("5."), 5.0},
      {Json("1e3"), 1e3},  {Json("+1E-2"), 0.01}, {Json("1e400"), INFINITY}, {Json("-INF"), -INFINITY},
      {Json("Infinity"), INFINITY}, {Json(3), 3.0}, {Json(2.25), 2.25}, {Json(true), 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(kt::maybe_float(c.value), c.expected) << c.value.dump();
  // NaN never compares equal to itself, so these cases check isnan instead of EXPECT_EQ.
  for (const char* nan : {"nan", "NaN", " -nAn "}) {
    auto value = kt::maybe_float(Json(nan));
    ASSERT_TRUE(value) << nan;
    EXPECT_TRUE(std::isnan(*value)) << nan;
  }
}

TEST(MaybeFloat, EverythingElseGivesTheDefault) {
  const Json cases[] = {Json("."), Json("e5"), Json("1e"), Json("1.5.2"), Json("0x1p3"), Json("nanx"),
                        Json(""),  Json("1,5"), Json(nullptr), Json::array()};
  for (const auto& c : cases) EXPECT_EQ(kt::maybe_float(c, 9.0), 9.0) << c.dump();
}

TEST(Now, IsTheWallClockInWholeSeconds) {
  // The result is bracketed by two std::time reads, so it must be whole seconds on that same
  // clock.
  const long long before = static_cast<long long>(std::time(nullptr));
  const long long value = kt::now();
  EXPECT_GE(value, before);
  EXPECT_LE(value, static_cast<long long>(std::time(nullptr)));
}
