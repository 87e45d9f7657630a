#pragma once
// The vendor's update service: the version query, release and checksum downloads, and the
// SHA-256 check of a downloaded tarball.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "release/http_stream.hpp"
#include "kt/host/json.hpp"
#include "kt/host/result.hpp"
#include "release/settings.hpp"
#include "front/state.hpp"

namespace kt::upgrade {

// The service one run talks to and the store its downloads go to.
struct UpdateService {
  std::string upgrade_url = kDefaultUpgradeUrl;  // UPGRADE_URL
  std::optional<std::filesystem::path> ca_bundle;
  QueryParams params;           // UPGRADE_PARAMS
  std::filesystem::path store;  // STORE: the destination when a download names none
};

// The service of the settings file and environment, with UPGRADE_PARAMS and the store.
Result<UpdateService> default_update_service(const std::filesystem::path& store = startup().store);

// A file written by a download and the number of bytes written.
struct Downloaded {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
};
using DownloadResult = Result<Downloaded>;

// Version text to tarball URL (JSON null when the service gave none), in offer order.
using Targets = Json;

// ---- pure rules ----------------------------------------------------------------------

// The file name a Content-Disposition value gives: the first "filename=" piece, one quote
// (either kind) stripped from each end, reduced to its last path component. Nothing when
// there is no usable name ("", ".", "..").
std::optional<std::string> disposition_file_name(std::string_view value);

// The URL with ".checksum" inserted before its first "?" (appended when it has none).
std::string checksum_url(std::string_view url);

// The first white-space separated field of a checksum file's text, if any.
std::optional<std::string> checksum_field(std::string_view text);

// SHA-256 of the whole file as lower-case hex; nothing when it cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

// ---- service calls -------------------------------------------------------------------

// Streams `url` (with `params` added) into `destination` (the service's store when none),
// under the name the answer's Content-Disposition gives. The body is written into a hidden
// .partial folder and moved into place only when complete. On failure: "Failed to download
// {url} to {file or None} for: {reason}".
DownloadResult download(const ServerState& state, const UpdateService& service,
                        const std::string& url,
                        const std::optional<std::filesystem::path>& destination,
                        const QueryParams& params);

// Announces the check, then whether the tarball's SHA-256 is exactly `expected`.
bool verify_checksum(const ServerState& state, const std::filesystem::path& tarball,
                     std::string_view expected);

// Downloads a checksum file into a new private temporary file, removes it, and gives its
// first field: the expected digest.
Result<std::string> fetch_checksum(const ServerState& state, const UpdateService& service,
                                   const std::string& url, const QueryParams& params);

// The newest release of the channel, verified unless --ignore-checksum.
DownloadResult download_latest(const ServerState& state, const UpdateService& service);

// One release from its URL, verified against the checksum file beside it.
DownloadResult download_version(const ServerState& state, const UpdateService& service,
                                const std::string& version, const std::string& url);

// The release named by --selected-version, or picked in a prompt over the targets.
DownloadResult download_user_version(const ServerState& state, const UpdateService& service,
                                     const Targets& targets);

// The service's answer to the version query: an object with `latest` and `available`.
Result<Json> get_kt_versions(const ServerState& state, const UpdateService& service);

}  // namespace kt::upgrade
