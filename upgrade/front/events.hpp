#pragma once
// Progress events and stops: plain lines for a person, or one JSON event per line.
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "front/cli.hpp"
#include "kt/host/json.hpp"

namespace kt::upgrade {

enum class Stage {
  UserError,
  SystemicError,
  DetectPackages,
  NotifyUser,
  LatestVersion,
  SelectedVersion,
  UpgradeServerError,
  UpgradeChecking,
  UpgradeDownloading,
  UpgradeVerifying,
  UpgradeDownloadComplete,
  UpgradeStart,
  ServerError,
  ServerVersions,
  ServerUpgradePackages,
  WaitingForServer,
  ServerClientPivot,
  ClientError,
  FromNode,
  ClientUpgradeComplete,
  ServerUpgradeClients,
  ClientsUpgradeComplete,
  ServerImagePivot,
  ImageError,
  ImageCheckVersion,
  ImageGetRepo,
  ImageUpgradePackages,
  ImageDryRunReport,
  ImageUpgradeComplete,
  ServerDryRunReport,
  GeneratingCaKey,
  ServerUpgradeComplete,
  ServerNoUpgrade,
};
inline constexpr std::size_t kStageCount = 33;

std::string_view wire_value(Stage stage);
const std::array<Stage, kStageCount>& all_stages();

std::string capitalize(std::string_view text);
// "waiting-for-server" -> "Waiting For Server".
std::string stage_title(std::string_view wire);
// {wire value: title} for every stage, in member order.
Json stage_catalogue();

// The text cut at every line end ("\n", "\r\n", "\r"); an empty text for an empty line and
// no trailing empty text after a final line end.
std::vector<std::string> split_lines(std::string_view text);

// An event: "stage" (wire value) first, then the members of `extra` (an object or null) in
// their order, then `key` set to `message`, replacing a member of that name in its place.
Json build_event(Stage stage, Json extra, std::string_view key, Json message);

// The members of an event as "name: value, ..." for when it has no JSON form.
std::string render_plain(const Json& event);

// Flushes the stream's buffer, then writes the text and a line end in one write(2) (repeated
// only for a partial write), so lines of different events never interleave and readers get
// them at once. Control characters but tab and line feed become "?" (kt::write_line).
void emit_line(std::FILE* stream, std::string_view text);

// Encodes the event (readable or plain) and writes it to standard output; when it has no
// JSON form, reports that on standard error instead and returns false.
bool emit_event(const Json& event, bool readable);

// Sees every progress event and the stop event while it lives, whatever the output mode; a
// stop reaches it before the process ends. The newest tap is the one told.
class EventTap {
 public:
  using Callback = std::function<void(const Json& event, bool stop)>;
  explicit EventTap(Callback callback);
  ~EventTap();
  EventTap(const EventTap&) = delete;
  EventTap& operator=(const EventTap&) = delete;

  static void tell(const Json& event, bool stop);
  static bool listening();

 private:
  Callback callback_;
  EventTap* outer_;
};

// A progress message. `extra` holds the caller's members after the stage (an object).
void jprint(const Args& args, std::string_view message, Stage stage, Json extra = Json::object());
// A stop: never returns; exits with `code`.
[[noreturn]] void jquit(const Args& args, std::string_view message, Stage stage,
                        Json extra = Json::object(), int code = 1);

template <class State>
void jprint(const State& state, std::string_view message, Stage stage,
            Json extra = Json::object()) {
  jprint(state.args, message, stage, std::move(extra));
}
template <class State>
[[noreturn]] void jquit(const State& state, std::string_view message, Stage stage,
                        Json extra = Json::object(), int code = 1) {
  jquit(state.args, message, stage, std::move(extra), code);
}

// The end of a run by the terminal interrupt: status 1 and no further output; a tap learns
// of it first, as a stop without a stage.
[[noreturn]] void quit_interrupted();

// Prints the stage catalogue (plain, or readable under --debug).
void print_stage_catalogue(const Args& args);

}  // namespace kt::upgrade
