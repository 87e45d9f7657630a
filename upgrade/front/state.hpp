#pragma once
// Start-up values and the run-state records handed to every driver routine.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "front/cli.hpp"
#include "kt/host/json.hpp"

namespace kt::upgrade {

// Package name to "{version}-{release}", in package-database order. Shared: the server
// upgrade adds an entry that every holder of the record must see.
using Packages = Json;  // ordered object
using PackagesPtr = std::shared_ptr<Packages>;

// Provisioner images: none (monostate), all (true), or a list of names/identifiers.
using ImageSelection = std::variant<std::monostate, bool, std::vector<std::string>>;
// Cloner images: false (none), true (all), or the expanded list of names.
using ClonerSelection = std::variant<bool, std::vector<std::string>>;

struct StartState {
  Args args;
  std::string url;
};

struct ServerState {
  Args args;
  std::string url;
  std::filesystem::path tool;
  ImageSelection images;
  ClonerSelection cloner;
  PackagesPtr packages;
};

struct ClientState {
  Args args;
  std::string url;
  std::filesystem::path tool;
  PackagesPtr packages;
};

struct ImageState {
  Args args;
  std::string url;
  std::filesystem::path tool;
  std::string image_name;
  PackagesPtr packages;
};

// Start-up values, computed once.
struct StartupValues {
  std::optional<std::string> kt_version;  // KT_VERSION
  std::filesystem::path store;            // STORE: KT_SOFTWARE/kestrune
  std::string os;                         // OS
  std::string arch;                       // ARCH
};
const StartupValues& startup();

// The daemon's API, "http://{base}/api": the base is --base-url when given (an empty one counts
// as not given), else what `configured` finds, else localhost:13201.
std::string api_url(const Args& args,
                    const std::function<std::optional<std::string>()>& configured);

}  // namespace kt::upgrade
