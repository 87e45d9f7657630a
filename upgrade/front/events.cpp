/*
 * Maps each Stage to its wire text and turns progress messages and stops into plain
 * standard-output lines or one JSON event per line. jprint and jquit build an event with the stage
 * first, then the caller's members, then the message under "stdout" or "stderr". They hand it to
 * the innermost EventTap and then write it in the chosen mode; jquit and quit_interrupted end the
 * process. Taps form a stack through one process-wide pointer: each tap remembers the tap it hid
 * and restores it when destroyed, so taps must be destroyed in the reverse order of their
 * creation.
 */
#include "front/events.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kt/host/terminal.hpp"
#include "kt/host/utilities.hpp"

namespace kt::upgrade {

namespace {

// Indexed by the enum's underlying value, so the entries must stay in Stage member order; an entry
// out of order gives another stage's wire text.
constexpr std::array<std::string_view, kStageCount> kWireValues = {
    "user-error",
    "systemic-error",
    "detect-packages",
    "notify-user",
    "latest-version",
    "selected-version",
    "upgrade-server-error",
    "upgrade-checking",
    "upgrade-downloading",
    "upgrade-verifying",
    "upgrade-download-complete",
    "upgrade-start",
    "server-error",
    "server-versions",
    "server-upgrade-packages",
    "waiting-for-server",
    "server-client-pivot",
    "client-error",
    "from-node",
    "client-upgrade-complete",
    "server-upgrade-clients",
    "clients-upgrade-complete",
    "server-image-pivot",
    "image-error",
    "image-check-version",
    "image-get-repo",
    "image-upgrade-packages",
    "image-dry-run-report",
    "image-upgrade-complete",
    "server-dry-run-report",
    "generating-ca-key",
    "server-upgrade-complete",
    "server-no-upgrade",
};
// Catches a stage added to the enum without raising kStageCount. A too-short initializer list
// would otherwise compile and leave the table's last entries default-constructed.
static_assert(static_cast<std::size_t>(Stage::ServerNoUpgrade) + 1 == kStageCount);

// One member's value for the fallback rendering: texts as they are, anything else as JSON
// with undecodable bytes replaced, so the rendering itself cannot fail.
std::string render_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // An indent of -1 gives compact one-line JSON; the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// at() throws std::out_of_range for a value cast from outside the enum instead of reading past the
// table.
std::string_view wire_value(Stage stage) { return kWireValues.at(static_cast<std::size_t>(stage)); }

const std::array<Stage, kStageCount>& all_stages() {
  static const std::array<Stage, kStageCount> stages = [] {
    std::array<Stage, kStageCount> all{};
    for (std::size_t i = 0; i < kStageCount; ++i) all[i] = static_cast<Stage>(i);
    return all;
  }();
  return stages;
}

// Only the first byte changes; the cast to unsigned char keeps toupper defined for bytes above
// 127.
std::string capitalize(std::string_view text) {
  std::string out(text);
  if (!out.empty()) {
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  }
  return out;
}

// Example "server-no-upgrade": a dash at 6 gives "Server", then "No", then find gives npos, so
// substr takes the rest, "Upgrade", and the loop ends. A doubled dash ("a--b") gives an empty word
// and two spaces ("A  B").
std::string stage_title(std::string_view wire) {
  std::string title;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = wire.find('-', start);
    if (start > 0) title += ' ';
    title += capitalize(wire.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return title;
}

Json stage_catalogue() {
  Json catalogue = Json::object();
  for (Stage stage : all_stages()) {
    const std::string wire(wire_value(stage));
    catalogue[wire] = stage_title(wire);
  }
  return catalogue;
}

// Example "a\r\nb\n": "a" (the "\r\n" skips 2), then "b" (skips 1), and the loop ends without a
// trailing empty text. "\n\n" gives two empty texts.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

// Throws before anything is built. A "stage" member in `extra` is dropped so that the wire value
// cannot be overwritten.
Json build_event(Stage stage, Json extra, std::string_view key, Json message) {
  if (!extra.is_null() && !extra.is_object()) {
    throw std::invalid_argument("event members must be a JSON object");
  }
  Json event = Json::object();
  event["stage"] = wire_value(stage);
  if (extra.is_object()) {
    for (auto& [name, value] : extra.items()) {
      if (name != "stage") event[name] = std::move(value);
    }
  }
  // An existing member of that name keeps its place; operator[] assigns in place.
  event[std::string(key)] = std::move(message);
  return event;
}

std::string render_plain(const Json& event) {
  std::string text;
  for (const auto& [name, value] : event.items()) {
    if (!text.empty()) text += ", ";
    text += name;
    text += ": ";
    text += render_value(value);
  }
  return text;
}

void emit_line(std::FILE* stream, std::string_view text) { write_line(stream, text); }

bool emit_event(const Json& event, bool readable) {
  if (const auto text = encode(event, readable)) {
    emit_line(stdout, *text);
    return true;
  }
  // render_value cannot fail, so the fallback line is always produced.
  emit_line(stderr, "Failed to encode message:\n" + render_plain(event));
  return false;
}

namespace {

// The innermost live tap: the one process-wide slot, because a stop ends the process and
// nothing else can learn of it.
EventTap*& innermost_tap() {
  static EventTap* tap = nullptr;
  return tap;
}

}  // namespace

// Pushes this tap: remembers the current innermost tap, then takes its place.
EventTap::EventTap(Callback callback) : callback_(std::move(callback)), outer_(innermost_tap()) {
  innermost_tap() = this;
}

EventTap::~EventTap() { innermost_tap() = outer_; }

void EventTap::tell(const Json& event, bool stop) {
  // Only the innermost tap is told; taps it hides see nothing until it is destroyed.
  if (EventTap* tap = innermost_tap()) tap->callback_(event, stop);
}

bool EventTap::listening() { return innermost_tap() != nullptr; }

void jprint(const Args& args, std::string_view message, Stage stage, Json extra) {
  // The fast path builds no event when neither JSON output nor a tap needs one.
  if (!args.json && !EventTap::listening()) {
    emit_line(stdout, message);
    return;
  }
  // Built in text mode too, so that a tap sees the event while the person still gets the plain
  // line.
  const Json event = build_event(stage, std::move(extra), "stdout", std::string(message));
  EventTap::tell(event, false);
  if (args.json) {
    emit_event(event, args.debug);
  } else {
    emit_line(stdout, message);
  }
}

void jquit(const Args& args, std::string_view message, Stage stage, Json extra, int code) {
  if (EventTap::listening()) {
    // `extra` is copied here because it is used again for the JSON output below.
    EventTap::tell(build_event(stage, extra, "stderr", std::string(message)), true);
  }
  if (!args.json) quit(message, code);
  // Under --debug the message becomes an array of lines, e.g. "a\nb" -> ["a","b"]; otherwise it
  // stays one string.
  Json text = args.debug ? Json(split_lines(message)) : Json(std::string(message));
  emit_event(build_event(stage, std::move(extra), "stderr", std::move(text)), args.debug);
  std::exit(code);
}

void quit_interrupted() {
  // The stop event holds only "stderr", with no stage, and is flagged as a stop.
  if (EventTap::listening()) EventTap::tell(Json{{"stderr", "Interrupted"}}, true);
  std::exit(1);
}

void print_stage_catalogue(const Args& args) { emit_event(stage_catalogue(), args.debug); }

}  // namespace kt::upgrade
