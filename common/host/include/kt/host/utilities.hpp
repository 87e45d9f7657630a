#pragma once
// Host basics: diagnostics, JSON/YAML and number helpers, and `execute`, the one way
// every local command is run.
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kt/host/json.hpp"

namespace kt {

// ---- diagnostics -------------------------------------------------------------------

// Writes one line to standard error.
void eprint_line(std::string_view text);

// Writes the values, as text, separated by single spaces, then a line end, to stderr.
template <class... Ts>
void eprint(const Ts&... values) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += fmt::format("{}", values)), ...);
  eprint_line(line);
}

// eprint of the message, then exit with `code`.
[[noreturn]] void quit(std::string_view message, int code = 1);

// ---- data ----------------------------------------------------------------------------

// JSON text: plain (", " and ": ", one line, insertion order) or readable (4-space indent,
// "," and ":", keys sorted with `sort`). Non-ASCII is escaped as \uXXXX. nullopt when the
// value has no JSON form (e.g. a text that is not valid UTF-8).
std::optional<std::string> encode(const Json& data, bool readable = false, bool sort = false);

// The deepest nesting `encode` writes (the top value counts 0): far beyond any real
// document, and shallow enough for the stack of a cooperative task.
inline constexpr int kMaxJsonDepth = 400;

// Whether no value inside `data` lies deeper than `depth`, counted as `encode` counts.
// Found without recursion, so a value of any depth can be asked about on any stack; a
// value that passes may be dumped or copied recursively.
bool nests_within(const Json& data, int depth = kMaxJsonDepth);

// The value of a JSON text; nullopt when it does not parse or is null.
std::optional<Json> decode(std::string_view data);

// A YAML file as plain data after textual replacements (applied in order); nullopt for an
// empty document. Throws std::runtime_error when unreadable or not valid YAML.
std::optional<Json> read_yaml(const std::filesystem::path& path,
                              const std::vector<std::pair<std::string, std::string>>&
                                  replacements = {});

std::optional<long long> maybe_int(const Json& value, std::optional<long long> fallback = {});
std::optional<double> maybe_float(const Json& value, std::optional<double> fallback = {});

// Whole seconds since the Unix epoch.
long long now();

// ---- commands ------------------------------------------------------------------------

// A command text (split into words by POSIX rules unless run by the shell) or a word list.
using Command = std::variant<std::string, std::vector<std::string>>;

// Receives the level word ("error") and the message; an empty function silences it.
using LogFn = std::function<void(std::string_view level, std::string_view message)>;

// The default log: "error {message}" on standard error.
void eprint_log(std::string_view level, std::string_view message);

struct ExecOptions {
  bool shell = false;
  std::optional<double> timeout = 15.0;  // seconds; nullopt waits without limit
  bool raw = false;                      // outputs as undecoded bytes
  LogFn log = eprint_log;
  bool debug = false;        // failure texts carry the full trace
  bool cooperative = false;  // let other cooperative tasks run while waiting
  std::optional<std::string> stdin_data;
  std::optional<std::vector<std::string>> env;  // the child's complete environment, NAME=value
};

// (error, stdout, stderr); on failure paths stderr holds the failure text.
struct ExecResult {
  bool error = false;
  std::optional<std::string> out;
  std::optional<std::string> err;
};

ExecResult execute(const Command& cmd, const ExecOptions& options = {});

// `execute` with `cooperative` set.
ExecResult gexecute(const Command& cmd, ExecOptions options = {});

}  // namespace kt
