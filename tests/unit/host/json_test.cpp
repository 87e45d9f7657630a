/*
 * Tests kt::encode and kt::decode. Encoding follows the text Python's json module writes: ", " and
 * ": " separators in plain form, a four-space indent with a bare ":" in readable form, key sorting
 * honoured only in readable form, non-ASCII escaped with surrogate pairs, and floats written in
 * Python's shortest form. Values with no JSON form (invalid UTF-8, NaN, infinity, binary, nesting
 * too deep) give nullopt instead of throwing. Decoding keeps key order and number types, and gives
 * nullopt both for broken input and for a bare null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kt/host/tasks.hpp"
#include "kt/host/utilities.hpp"

using kt::Json;

namespace {

Json ordered_b_then_a() {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array({true, nullptr, "x"});
  return value;
}

}  // namespace

TEST(Encode, PlainFormKeepsInsertionOrderEvenWithSort) {
  const Json value = ordered_b_then_a();
  EXPECT_EQ(kt::encode(value), R"({"b": 1, "a": [true, null, "x"]})");
  // The third argument asks for sorted keys, yet the plain form keeps insertion order, so "b"
  // still comes first.
  EXPECT_EQ(kt::encode(value, false, true), R"({"b": 1, "a": [true, null, "x"]})");
}

TEST(Encode, ReadableFormIndentsAndSortsOnRequest) {
  const Json value = ordered_b_then_a();
  // Readable output puts no space after the colon and sorts keys when asked, moving "a" ahead of
  // "b".
  EXPECT_EQ(kt::encode(value, true, true),
            "{\n    \"a\":[\n        true,\n        null,\n        \"x\"\n    ],\n    \"b\":1\n}");
  EXPECT_EQ(kt::encode(value, true, false),
            "{\n    \"b\":1,\n    \"a\":[\n        true,\n        null,\n        \"x\"\n    ]\n}");
}

TEST(Encode, SortReachesNestedObjectsAndEmptyContainersStayShort) {
  Json value = Json::object();
  value["z"] = Json::object({{"y", Json::object()}, {"x", Json::array()}});
  EXPECT_EQ(kt::encode(value, true, true), "{\n    \"z\":{\n        \"x\":[],\n        \"y\":{}\n    }\n}");
  EXPECT_EQ(kt::encode(Json::object()), "{}");
  EXPECT_EQ(kt::encode(Json::array(), true), "[]");
}

TEST(Encode, ScalarsAsPythonWritesThem) {
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json(3.0), "3.0"},
      {Json(-0.0), "-0.0"},
      {Json(1e16), "1e+16"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1.5e100), "1.5e+100"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
      {Json(123456.789), "123456.789"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(false), "false"},
      {Json(nullptr), "null"},
      {Json("tab\tquote\"back\\slash\nnul\x01 del\x7f"), R"("tab\tquote\"back\\slash\nnul\u0001 del\u007f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(kt::encode(c.value), c.text) << c.text;
}

TEST(Encode, NonAsciiBecomesEscapesWithSurrogatePairs) {
  Json value = Json::object();
  value["cl\xc3\xa9"] = "\xe2\x82\xac \xf0\x9f\x98\x80";  // é, €, 😀
  const auto text = kt::encode(value);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"cl\u00e9": "\u20ac \ud83d\ude00"})");
  EXPECT_EQ(kt::decode(*text), value);
}

TEST(Encode, ValuesWithoutJsonFormGiveNoValue) {
  // Each case is rejected as a whole, even when the bad string is nested inside an array or
  // appears only as an object key.
  const Json cases[] = {
      Json("\xff"),                                    // not UTF-8
      Json("\xed\xa0\x80"),                            // an encoded surrogate
      Json("\xc0\xaf"),                                // overlong
      Json::object({{"ok", Json::array({"\xe2\x82"})}}),  // truncated, nested
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(std::numeric_limits<double>::infinity()),
      Json::binary({1, 2}),
  };
  for (const auto& c : cases) EXPECT_EQ(kt::encode(c), std::nullopt) << c.type_name();
  Json bad_key = Json::object();
  bad_key["\xfe"] = 1;
  EXPECT_EQ(kt::encode(bad_key, true, true), std::nullopt);
}

TEST(Encode, RoundTripsThroughDecode) {
  const Json value = Json::parse(R"({"n": [1, -2, 2.5, 1e300], "s": "a\u00e9\ud83d\ude00", "o": {"t": true}})");
  for (bool readable : {false, true}) {
    auto text = kt::encode(value, readable);
    ASSERT_TRUE(text);
    EXPECT_EQ(kt::decode(*text), value) << *text;
  }
}

TEST(Decode, NoValueForNullAndBrokenInput) {
  // A lone "null" also gives nullopt, so a null document cannot be told apart from broken input.
  const std::string_view cases[] = {"null", "", "{", "  ", "[1,]", "{\"a\": 1} x", "\"\xff\"", "nul"};
  for (auto c : cases) EXPECT_EQ(kt::decode(c), std::nullopt) << c;
}

TEST(Decode, ValuesKeepTheirOrderAndType) {
  auto value = kt::decode(" {\"b\": [1, 2.5, \"x\"], \"a\": false}\n");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->begin().key(), "b");
  EXPECT_TRUE((*value)["b"][0].is_number_integer());
  EXPECT_EQ((*value)["b"][1], 2.5);
  EXPECT_EQ((*value)["a"], false);
  // Zero and false still give values; only null and failures come back empty.
  EXPECT_EQ(kt::decode("0"), Json(0));
  EXPECT_EQ(kt::decode("false"), Json(false));
}

namespace {

// Objects and arrays in turn, `depth` levels around a number.
Json nested(int depth) {
  // Levels alternate from the inside out: even steps wrap the value in an object under "k", odd
  // steps in a one-element array.
  Json value = 1;
  for (int i = 0; i < depth; ++i) {
    Json outer = i % 2 ? Json::array({std::move(value)}) : Json::object({{"k", std::move(value)}});
    value = std::move(outer);
  }
  return value;
}

}  // namespace

// A depth of 400 must still encode in readable, sorted form, while 200000 levels must give nullopt
// rather than overflow the task's stack.
TEST(Encode, DeepNestingEndsInNoValueNotACrash) {
  // Inside a cooperative task, whose stack is much smaller than the main one.
  std::optional<std::string> deep, hostile;
  auto task = kt::tasks::spawn([&] {
    deep = kt::encode(nested(400), true, true);
    hostile = kt::encode(nested(200000));
  });
  // The results are checked only after join_all, once the task has finished writing deep and
  // hostile.
  kt::tasks::join_all({task});
  ASSERT_TRUE(deep);
  EXPECT_EQ(kt::decode(*deep), nested(400));
  EXPECT_EQ(hostile, std::nullopt);
}
