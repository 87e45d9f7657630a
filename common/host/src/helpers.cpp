/*
 * Helpers for the environment and the terminal: a timing switch and printer, a screen clear, and
 * the splitting of option variables into words. get_environment_args puts the application
 * variable's words first and the global variable's words after them, then inserts both at the
 * front of args, which it changes in place and returns.
 */
#include "kt/host/helpers.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace kt {

namespace {

// Splits on any whitespace run, so an unset or all-blank variable gives no words, and " -a  b "
// gives "-a" and "b".
std::vector<std::string> words_of_variable(const std::string& name) {
  std::vector<std::string> words;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return words;
  std::string_view text(value);
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

// Only presence counts, so even an empty KT_TIMER turns timing on.
bool timer_enabled() { return std::getenv("KT_TIMER") != nullptr; }

void print_timing(std::string_view name, std::chrono::steady_clock::duration elapsed) {
  std::chrono::duration<double> seconds = elapsed;
  fmt::print(stdout, "'{}' took {:.2f}s\n", name, seconds.count());
  std::fflush(stdout);
}

void clear_buffer() {
  std::fputs("\x1b[H\x1b[J", stdout);
  std::fflush(stdout);
}

std::vector<std::string>& get_environment_args(std::vector<std::string>& args,
                                               const std::optional<std::string>& app_var,
                                               const std::string& global_var) {
  // Kept in their written order: an option and its value must stay together.
  std::vector<std::string> front;
  if (app_var) front = words_of_variable(*app_var);
  std::vector<std::string> global = words_of_variable(global_var);
  front.insert(front.end(), global.begin(), global.end());
  args.insert(args.begin(), front.begin(), front.end());
  return args;
}

}  // namespace kt
