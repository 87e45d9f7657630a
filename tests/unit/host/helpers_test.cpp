/*
 * Tests the kt host helpers: nested JSON objects made on demand, a do-nothing callable, timing
 * wrappers switched on by KT_TIMER, a terminal clear, per-type singletons, currying, primed
 * coroutines and endlessly restarting generators over Sequence, and argument lists built from
 * environment variables. ScopedEnv sets or unsets a variable for one scope and puts the old state
 * back when it ends, so tests that read the process environment do not leak into each other. The
 * small coroutines below letters() are the inputs that the coroutine and generator tests drive
 * through send(), next() and close().
 */
#include "kt/host/helpers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using kt::Json;
using kt::Sequence;

namespace {

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is saved before anything changes; an unset variable leaves old_ empty, so the
    // destructor unsets it instead of setting it to an empty string.
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

Sequence<std::string> letters() {
  co_yield "a";
  co_yield "b";
}

// Each yield hands out the running total and takes back what was sent; next() sends nothing, so
// added is nullopt and the body ends. Starting at 10, send(5) gives 15 and send(-20) gives -5.
Sequence<int, int> running_total(int total) {
  for (;;) {
    std::optional<int> added = co_yield total;
    if (!added) co_return;
    total += *added;
  }
}

// Yields a mark, then twice what was sent to it (-1 when nothing was).
Sequence<int, int> doubler(int mark) {
  std::optional<int> sent = co_yield mark;
  co_yield sent ? *sent * 2 : -1;
}

Sequence<int> nothing() { co_return; }

// The throw comes after the first yield, which priming consumes, so the first next() is the call
// that raises.
Sequence<int> failing() {
  co_yield 1;
  throw std::runtime_error("broken run");
}

}  // namespace

TEST(Helpers, InfinitedictMakesTheLevelsOnTheWay) {
  Json d = kt::infinitedict();
  d["a"]["b"]["c"] = 1;
  d["a"]["x"] = "y";
  EXPECT_EQ(d.dump(), R"({"a":{"b":{"c":1},"x":"y"}})");
}

TEST(Helpers, NoopTakesAnything) {
  std::function<void(int, const std::string&)> handler = kt::noop;
  handler(1, "line");
  kt::noop();
}

// Both wrapped callables run once in each block, which is why calls ends at 4; only the second
// block, where the variable exists, may produce output.
TEST(Helpers, TimerPrintsOnlyWhileKtTimerIsSet) {
  int calls = 0;
  auto download = kt::timer("download", [&calls](int a, int b) {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return a + b;
  });
  auto touch = kt::timer("touch", [&calls] { ++calls; });
  {
    ScopedEnv unset("KT_TIMER", std::nullopt);
    testing::internal::CaptureStdout();
    EXPECT_EQ(download(2, 3), 5);
    touch();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  {
    // An empty value still counts as set: a report is printed for each call in call order.
    ScopedEnv empty("KT_TIMER", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(download(4, 5), 9);
    touch();
    std::string out = testing::internal::GetCapturedStdout();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("'download' took (\\d+\\.\\d\\d)s\n"
                                            "'touch' took \\d+\\.\\d\\ds\n")))
        << out;
    // The download lambda sleeps 30 ms, so its reported time can be no less than 0.03 s.
    EXPECT_GE(std::stod(m[1]), 0.03);
  }
  EXPECT_EQ(calls, 4);
}

TEST(Helpers, ClearBufferHomesAndErases) {
  testing::internal::CaptureStdout();
  kt::clear_buffer();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\x1b[H\x1b[J");
}

namespace {
// Each singleton<T> keeps its instance for the whole process, so these types exist only for this
// test and no other test can have created them first.
struct Registry {
  explicit Registry(std::string n) : name(std::move(n)) {}
  std::string name;
};
struct Other {
  explicit Other(int v) : value(v) {}
  int value;
};
}  // namespace

TEST(Helpers, SingletonKeepsTheFirstInstance) {
  Registry& first = kt::singleton<Registry>::instance("first");
  Registry& second = kt::singleton<Registry>::instance(std::string("second"));
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.name, "first");
  EXPECT_EQ(kt::singleton<Other>::instance(7).value, 7);
  // The instance was already built with 7, so the 8 is ignored.
  EXPECT_EQ(kt::singleton<Other>::instance(8).value, 7);  // later arguments are never used
}

TEST(Helpers, CurryCollectsArgumentsInOrder) {
  std::vector<std::string> calls;
  auto join = [&calls](int a, int b, const std::string& c) {
    calls.push_back(std::to_string(a) + std::to_string(b) + c);
    return calls.size();
  };
  // The arity, three, is taken from the lambda; arguments may arrive in any grouping, and the call
  // happens only once all three are present, each call returning the new size of calls.
  auto curried = kt::curry(join);
  EXPECT_EQ(curried(1)(2)("x"), 1u);
  EXPECT_EQ(curried(1, 2)("y"), 2u);
  EXPECT_EQ(curried(1)(2, "z"), 3u);
  EXPECT_EQ(curried(4, 5, "w"), 4u);
  // Binding 7 leaves the curried form unchanged, so partial takes two different tails, giving
  // "78a" and "79b".
  auto partial = curried(7);  // a bound form can be used again
  partial(8)("a");
  partial(9, "b");
  EXPECT_EQ(calls, (std::vector<std::string>{"12x", "12y", "12z", "45w", "78a", "79b"}));

  // A generic lambda has no fixed parameter list to count, so the arity is passed explicitly.
  auto add = kt::curry<2>([](auto a, auto b) { return a + b; });  // generic: count given
  EXPECT_EQ(add(std::string("a"))(std::string("b")), "ab");
  // Unary plus turns the capture-free lambda into a plain function pointer, which curry also
  // accepts.
  EXPECT_EQ(kt::curry(+[](int a) { return -a; })(3), -3);
}

TEST(Helpers, CoroutineIsPrimedForSending) {
  // start(10) runs the body up to its first yield, so the first send already adds to 10 instead of
  // being lost.
  auto start = kt::coroutine(running_total);
  Sequence<int, int> total = start(10);
  EXPECT_EQ(total.send(5), 15);
  EXPECT_EQ(total.send(-20), -5);
  EXPECT_EQ(total.next(), std::nullopt);  // nothing sent: the body ends
  EXPECT_TRUE(total.done());
  EXPECT_EQ(total.send(1), std::nullopt);
}

TEST(Helpers, GeneratorRestartsItsSequenceForever) {
  // letters yields "a" then "b"; priming consumed the first "a", so reads begin at "b" and then
  // restart the sequence, giving b, a, b, a, b.
  auto endless = kt::generator(letters)();
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(endless.next().value_or("<end>"));
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "a", "b", "a", "b"}));
  endless.close();
  EXPECT_EQ(endless.next(), std::nullopt);
  EXPECT_TRUE(endless.done());
}

TEST(Helpers, GeneratorPassesSentValuesToTheCurrentRun) {
  auto twice = kt::generator(doubler)(100);  // primed: the first mark is consumed
  EXPECT_EQ(twice.send(21), 42);
  // After the doubled value the run is over, so the next read starts a fresh run whose first yield
  // is the mark; a next() without a send then yields -1.
  EXPECT_EQ(twice.next(), 100);  // a fresh run
  EXPECT_EQ(twice.send(5), 10);
  EXPECT_EQ(twice.next(), 100);
  EXPECT_EQ(twice.next(), -1);
}

TEST(Helpers, GeneratorOfAnEmptySequenceEndsInsteadOfLooping) {
  // A sequence that yields nothing would restart forever, so the generator reports the end
  // instead.
  auto empty = kt::generator(nothing)();
  EXPECT_EQ(empty.next(), std::nullopt);
  EXPECT_TRUE(empty.done());
}

TEST(Helpers, SequenceFailureReachesTheReader) {
  auto broken = kt::generator(failing)();
  EXPECT_THROW(broken.next(), std::runtime_error);
  EXPECT_TRUE(broken.done());
}

// Words from the named app variable come first, then those of KT_UTILS_ARGUMENTS, then the
// existing arguments; values are split on any whitespace, empty values add nothing, and the
// caller's vector is edited and returned by reference.
TEST(Helpers, EnvironmentArgsGoInFrontInWrittenOrder) {
  struct Case {
    std::optional<std::string> global;
    std::optional<std::string> app;
    bool name_app;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"--a --b", "--c", true, {"x"}, {"--c", "--a", "--b", "x"}},
      {"--a --b", "--c", false, {"x"}, {"--a", "--b", "x"}},
      {std::nullopt, "--c", true, {"x"}, {"--c", "x"}},
      {" \t--timeout  5\n", std::nullopt, true, {}, {"--timeout", "5"}},
      {"", "", true, {"x", "y"}, {"x", "y"}},
      {std::nullopt, std::nullopt, true, {"x"}, {"x"}},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset for this one case only and restored when the iteration ends.
    ScopedEnv global("KT_UTILS_ARGUMENTS", c.global);
    ScopedEnv app("KT_TEST_APP_ARGUMENTS", c.app);
    std::vector<std::string> args = c.args;
    std::optional<std::string> app_var;
    if (c.name_app) app_var = "KT_TEST_APP_ARGUMENTS";
    std::vector<std::string>& result = kt::get_environment_args(args, app_var);
    EXPECT_EQ(&result, &args);
    EXPECT_EQ(args, c.expected) << c.global.value_or("<unset>");
  }
  // The third argument names another variable whose words are likewise put in front.
  ScopedEnv other("KT_OTHER_ARGUMENTS", "--z");
  std::vector<std::string> args = {"x"};
  EXPECT_EQ(kt::get_environment_args(args, std::nullopt, "KT_OTHER_ARGUMENTS"),
            (std::vector<std::string>{"--z", "x"}));
}
