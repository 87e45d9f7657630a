#pragma once
// Progress events and stops: plain lines for a person, or one JSON event per line.
#include <array>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "kt/json.hpp"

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
// {wire value: title} for every stage, in member order.
Json stage_catalogue();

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

// Prints the stage catalogue (plain, or readable under --debug).
void print_stage_catalogue(const Args& args);

}  // namespace kt::upgrade
