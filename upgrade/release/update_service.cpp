/*
 * Talks to the update service through http_get, which streams each answer into a StreamHandler;
 * the DownloadSink subclasses check the answer's head, take the file name from Content-Disposition
 * and write body chunks to a descriptor. Release downloads land in a hidden .partial folder of the
 * destination. fetch_release then fetches the checksum into a private temporary file and hashes
 * the partial tarball with SHA-256. Only a match is renamed into the store, and a mismatch is
 * moved to .rejected. The version query instead gathers a bounded body in memory and decodes it as
 * JSON.
 */
#include "release/update_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "front/events.hpp"
#include "kt/host/fd.hpp"
#include "kt/host/host.hpp"
#include "kt/host/limits.hpp"
#include "kt/host/progress.hpp"
#include "kt/host/prompts.hpp"
#include "kt/host/utilities.hpp"
#include "release/release_store.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoFileName = "No file name given to save download";
constexpr const char* kChecksumMismatch = "Downloaded version does not match provided checksum";
constexpr const char* kPartialFolder = ".partial";
constexpr const char* kRejectedFolder = ".rejected";

std::string_view trim(std::string_view text) {
  // The cast to unsigned char keeps std::isspace defined for bytes above 127.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// A Content-Length that holds a whole number.
std::optional<std::uintmax_t> whole_number(const std::optional<std::string>& text) {
  // An absent or empty header means the total is unknown. Any character that is not a digit,
  // including a sign or a space, also gives nothing, so "1024" gives 1024 but " 1024" gives none.
  if (!text || text->empty()) return std::nullopt;
  std::uintmax_t value = 0;
  for (char c : *text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    value = value * 10 + static_cast<std::uintmax_t>(c - '0');
  }
  return value;
}

std::string errno_text(const std::string& what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

std::optional<std::string> write_all(int fd, std::string_view data, const fs::path& path) {
  // Loops because write may take fewer bytes than offered. EINTR retries the same remainder; any
  // other error stops with a message that names the path and errno.
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_text("cannot write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

// Shows a download's progress: a byte-counting bar on standard error in text mode, one
// event naming the file in JSON mode.
class DownloadAnnouncement {
 public:
  DownloadAnnouncement(const ServerState& state, const std::string& file_name,
                       std::optional<std::uintmax_t> total) {
    // In JSON mode no bar is made, so advance does nothing.
    if (state.args.json) {
      jprint(state, fmt::format("Downloading {}...", file_name), Stage::UpgradeDownloading);
    } else {
      bar_.emplace(file_name, total);
    }
  }
  void advance(std::size_t bytes) {
    if (bar_) bar_->advance(bytes);
  }

 private:
  std::optional<ProgressBar> bar_;
};

// Receives one download: checks the answer, names the file, writes the body as it comes.
class DownloadSink : public StreamHandler {
 public:
  explicit DownloadSink(const ServerState& state) : state_(state) {}

  std::optional<std::string> on_head(const ResponseHead& head) override {
    // Any 4xx or 5xx status stops the transfer before a name is read or a file is made; other
    // statuses, 3xx included, go on to naming.
    if (head.status >= 400 && head.status <= 599) {
      return fmt::format("the server answered with status {}", head.status);
    }
    const auto name = head.content_disposition
                          ? disposition_file_name(*head.content_disposition)
                          : std::nullopt;
    if (!name) {
      // Flagged so that run_download reports kNoFileName on its own instead of wrapping it in the
      // failed-download text.
      unnamed_ = true;
      return kNoFileName;
    }
    // The refusal comes before the announcement and open, so a refused name shows nothing and
    // creates no file.
    if (auto refusal = name_refusal(*name)) return refusal;
    total_ = whole_number(head.content_length);
    announcement_.emplace(state_, *name, total_);  // announced before the file is made
    return open(*name);
  }

  std::optional<std::string> on_body(std::string_view chunk) override {
    if (auto error = write_all(fd(), chunk, written_path())) return error;
    // bytes_ counts only chunks that were fully written; a failed write leaves it at the previous
    // total.
    bytes_ += chunk.size();
    announcement_->advance(chunk.size());
    return std::nullopt;
  }

  // Called after a complete transfer; places the file.
  virtual std::optional<std::string> finish() = 0;

  std::uintmax_t bytes() const { return bytes_; }
  std::optional<std::uintmax_t> total() const { return total_; }
  // The answer named no file: that text is the whole failure.
  bool unnamed() const { return unnamed_; }
  // The file as the caller knows it, once the answer named it.
  virtual std::optional<fs::path> destination() const = 0;

 protected:
  // Why a named file is not taken at all; checked before anything is shown or created.
  virtual std::optional<std::string> name_refusal(const std::string& /*name*/) const {
    return std::nullopt;
  }
  virtual std::optional<std::string> open(const std::string& name) = 0;
  virtual int fd() const = 0;
  virtual fs::path written_path() const = 0;

 private:
  const ServerState& state_;
  std::optional<DownloadAnnouncement> announcement_;
  std::optional<std::uintmax_t> total_;
  std::uintmax_t bytes_ = 0;
  bool unnamed_ = false;
};

// Into a directory, under .partial/: the caller moves the file into place once it is
// complete (and verified), so a cut-off or corrupt transfer never looks like a release.
class DirectorySink : public DownloadSink {
 public:
  // `releases_only`: a name that is not a release tarball's fails the download; unpacking
  // derives a directory to replace from the name.
  DirectorySink(const ServerState& state, fs::path directory, bool releases_only)
      : DownloadSink(state), directory_(std::move(directory)), releases_only_(releases_only) {}

  std::optional<std::string> finish() override {
    // Releasing the descriptor first stops UniqueFd from closing it a second time. close can still
    // report a write error, so its failure fails the download.
    if (::close(file_.release()) != 0) return errno_text("cannot write", partial_);
    return std::nullopt;
  }
  std::optional<fs::path> destination() const override { return final_; }
  const fs::path& partial() const { return partial_; }

 protected:
  std::optional<std::string> name_refusal(const std::string& name) const override {
    // For the store, only release tarball names pass. A general download takes any name that
    // disposition_file_name gave.
    return releases_only_ ? release_name_refusal(name) : std::nullopt;
  }
  std::optional<std::string> open(const std::string& name) override {
    // final_ is set first, so destination() names the intended file even when the folder or the
    // file cannot be created afterwards, and the failure text shows it.
    final_ = directory_ / name;
    const fs::path folder = directory_ / kPartialFolder;
    partial_ = folder / name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fmt::format("cannot create {}: {}", folder.string(), ec.message());
    // O_TRUNC empties any partial file already at that name. O_NOFOLLOW makes the open fail when
    // the last component is a symbolic link, so nothing is written through a link.
    file_.reset(
        ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file_) return errno_text("cannot create", partial_);
    return std::nullopt;
  }
  int fd() const override { return file_.get(); }
  fs::path written_path() const override { return partial_; }

 private:
  fs::path directory_;
  bool releases_only_;
  std::optional<fs::path> final_;
  fs::path partial_;
  UniqueFd file_;
};

// Into a file the caller created and owns.
class OpenFileSink : public DownloadSink {
 public:
  OpenFileSink(const ServerState& state, int fd, fs::path path)
      : DownloadSink(state), fd_(fd), path_(std::move(path)) {}
  // The caller owns fd_ and closes it, so nothing is closed here.
  std::optional<std::string> finish() override { return std::nullopt; }
  // Like a file in a directory, it counts as known once the answer named the download.
  std::optional<fs::path> destination() const override {
    // Until on_head has accepted a name, destination stays empty, so the failure text shows None,
    // as it does for DirectorySink.
    return named_ ? std::optional<fs::path>(path_) : std::nullopt;
  }

 protected:
  // The caller's descriptor is already open; naming only marks the download as known, and the body
  // goes to fd_ unchanged.
  std::optional<std::string> open(const std::string& /*name*/) override {
    named_ = true;
    return std::nullopt;
  }
  int fd() const override { return fd_; }
  fs::path written_path() const override { return path_; }

 private:
  int fd_;
  fs::path path_;
  bool named_ = false;
};

std::string failed_download(const std::string& url, const std::string& destination,
                            const std::string& error) {
  return fmt::format("Failed to download {} to {} for: {}", url, destination, error);
}

DownloadResult run_download(const ServerState& state, const UpdateService& service,
                            const std::string& url, const QueryParams& params, DownloadSink& sink) {
  const std::string request = with_query(url, params);
  std::optional<std::string> error = http_get(request, service.ca_bundle, sink);
  // finish runs only after a transfer without error. After a failed transfer, a DirectorySink's
  // descriptor is closed by UniqueFd when the sink is destroyed.
  if (!error) error = sink.finish();
  const auto destination = sink.destination();
  const std::string shown = destination ? destination->string() : "None";
  // Checked before the error, so an unnamed answer yields only kNoFileName, without the URL or the
  // destination.
  if (sink.unnamed()) return DownloadResult::fail(kNoFileName);
  if (error) return DownloadResult::fail(failed_download(url, shown, *error));
  if (state.args.debug) {
    const auto total = sink.total();
    emit_line(stdout, fmt::format("Download {} of size {}", shown,
                                  total ? std::to_string(*total) : std::string("None")));
  }
  // bytes is the count of body bytes actually written, which can differ from the Content-Length
  // total shown in debug output.
  return DownloadResult::ok(Downloaded{*destination, sink.bytes()});
}

// A complete download still in the hidden partial folder, and where it is to go.
struct Unplaced {
  Downloaded placed;
  fs::path partial;
};

Result<Unplaced> download_unplaced(const ServerState& state, const UpdateService& service,
                                   const std::string& url,
                                   const std::optional<fs::path>& destination,
                                   const QueryParams& params, bool releases_only) {
  // Without a destination the file goes to the service's store; releases_only applies the release
  // name rule.
  DirectorySink sink(state, destination.value_or(service.store), releases_only);
  const auto downloaded = run_download(state, service, url, params, sink);
  if (downloaded.failed) return Result<Unplaced>::fail(downloaded.error);
  // The file stays under .partial, so nothing appears at the final path until place renames it.
  return Result<Unplaced>::ok(Unplaced{downloaded.value, sink.partial()});
}

std::optional<std::string> place(const Unplaced& file) {
  std::error_code ec;
  // The partial file and the final path share the destination directory tree. fs::rename replaces
  // any existing file of the same name at the target.
  fs::rename(file.partial, file.placed.path, ec);
  if (ec) return fmt::format("cannot move {} into place: {}", file.partial.string(), ec.message());
  return std::nullopt;
}

// A new private file in the temporary directory, removed when this ends.
class TemporaryFile {
 public:
  TemporaryFile() {
    // mkostemp fills in the six X's in place, so the pattern is copied into a writable,
    // NUL-terminated buffer.
    std::string pattern = (system_temp_dir() / "kt-checksum-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkstemp creates the file with O_EXCL and mode 0600: never an existing file or link.
    fd_.reset(::mkostemp(buffer.data(), O_CLOEXEC));
    // path_ is set only on success, so the destructor unlinks only a file this object created.
    if (fd_) path_ = buffer.data();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    // The body runs before the members are destroyed, so the file is unlinked while fd_ is still
    // open, and UniqueFd closes it afterwards.
    if (fd_) ::unlink(path_.c_str());
  }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

 private:
  UniqueFd fd_;
  fs::path path_;
};

std::optional<std::string> read_from_start(int fd) {
  // The checksum was written through this same descriptor, so its offset sits at the end.
  // Rewinding reads it back without reopening the file by path.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// A tarball that failed its check goes aside, kept for inspection, and never reaches the
// store's top level (where a verified copy of the same name may lie).
void reject(const Unplaced& tarball) {
  // The .rejected folder sits beside the final path, in the destination directory, not inside
  // .partial.
  const fs::path folder = tarball.placed.path.parent_path() / kRejectedFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) fs::rename(tarball.partial, folder / tarball.partial.filename(), ec);
  // When the folder cannot be made or the move fails, the tarball is deleted instead, so no
  // unverified copy stays in .partial. Errors from remove are ignored.
  if (ec) {
    std::error_code remove_ec;
    fs::remove(tarball.partial, remove_ec);
  }
}

QueryParams with_channel(const ServerState& state, const QueryParams& fixed) {
  // channel comes first, followed by the fixed parameters in their own order.
  QueryParams params{{"channel", state.args.channel}};
  params.insert(params.end(), fixed.begin(), fixed.end());
  return params;
}

// Turns the reason of a failed download into the caller's failure.
using FailureOf = std::function<DownloadResult(const std::string& reason)>;

// A failed rename goes through the caller's failure text; success gives the final path and the
// byte count.
DownloadResult placed(const std::string& url, const Unplaced& tarball, const FailureOf& failed) {
  if (const auto error = place(tarball)) {
    return failed("Could not download: " +
                  failed_download(url, tarball.placed.path.string(), *error));
  }
  return DownloadResult::ok(tarball.placed);
}

// Downloads a release and checks it against the service's checksum file while it is still
// in the partial folder: only a verified tarball replaces one of the same name in the store.
// One fetched with --ignore-checksum, or whose checksum file could not be fetched, is placed
// unchecked; a mismatch goes aside.
DownloadResult fetch_release(const ServerState& state, const UpdateService& service,
                             const std::string& url, const std::string& checksum_location,
                             const QueryParams& params, const FailureOf& failed) {
  // releases_only is true, so a name that is not a release tarball's fails before any file is
  // made.
  const auto tarball = download_unplaced(state, service, url, std::nullopt, params, true);
  if (tarball.failed) return failed("Could not download: " + tarball.error);
  if (state.args.ignore_checksum) return placed(url, tarball.value, failed);
  const auto expected = fetch_checksum(state, service, checksum_location, params);
  if (expected.failed) {
    place(tarball.value);  // without a checksum it stays eligible; unplaced it is never used
    return failed("Could not download checksum: " + expected.error);
  }
  // The hash is taken on the .partial copy, so a mismatched tarball never replaces a verified one
  // of the same name. A mismatch fails with kChecksumMismatch directly, not through the caller's
  // failure text.
  if (!verify_checksum(state, tarball.value.partial, expected.value)) {
    reject(tarball.value);
    return DownloadResult::fail(kChecksumMismatch);
  }
  return placed(url, tarball.value, failed);
}

void debug_eprint(const ServerState& state, const std::string& text) {
  if (state.args.debug) eprint(text);
}

}  // namespace

Result<UpdateService> default_update_service(const fs::path& store) {
  // A settings failure stops here before any request is made; the store is only carried along.
  auto settings = load_service_settings();
  if (settings.failed) return Result<UpdateService>::fail(settings.error);
  return Result<UpdateService>::ok(
      UpdateService{settings.value.upgrade_url, settings.value.ca_bundle, UPGRADE_PARAMS(), store});
}

std::optional<std::string> disposition_file_name(std::string_view value) {
  // Splits on ';' one piece at a time and trims each piece. Example: attachment;
  // filename="../x/kt.tgz" gives the piece filename="../x/kt.tgz"; stripping the quotes leaves
  // ../x/kt.tgz, and cutting at the last '/' leaves kt.tgz. The match is case-sensitive, and
  // filename*= does not match.
  while (!value.empty()) {
    const auto semicolon = value.find(';');
    const auto piece = trim(value.substr(0, semicolon));
    value = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
    if (!piece.starts_with("filename=")) continue;
    std::string_view name = piece.substr(std::strlen("filename="));
    if (!name.empty() && is_quote(name.front())) name.remove_prefix(1);
    if (!name.empty() && is_quote(name.back())) name.remove_suffix(1);
    // Only the last component: the file always lands directly in the destination.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    // The first filename= piece decides: an unusable name there gives nothing, even when a later
    // piece has a usable one.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

std::string checksum_url(std::string_view url) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::string(url) + ".checksum";
  return fmt::format("{}.checksum{}", url.substr(0, question), url.substr(question));
}

std::optional<std::string> checksum_field(std::string_view text) {
  // Example: "  abc123  kt.tgz\n" gives abc123, and text that is only white space gives nothing.
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0) ++end;
  return std::string(text.substr(0, end));
}

std::optional<std::string> sha256_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  // EVP_MD_CTX_free releases the context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  // Reads in pieces of 1 MiB (1 << 20 bytes), so the tarball is never held in memory whole.
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  std::string hex;
  // Two lower-case hex digits per byte, so the 32 bytes of a SHA-256 digest give 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

DownloadResult download(const ServerState& state, const UpdateService& service,
                        const std::string& url, const std::optional<fs::path>& destination,
                        const QueryParams& params) {
  // Unlike fetch_release, any file name is accepted, and the file is placed without a checksum.
  const auto file = download_unplaced(state, service, url, destination, params, false);
  if (file.failed) return DownloadResult::fail(file.error);
  if (const auto error = place(file.value)) {
    return DownloadResult::fail(failed_download(url, file.value.placed.path.string(), *error));
  }
  return DownloadResult::ok(file.value.placed);
}

bool verify_checksum(const ServerState& state, const fs::path& tarball, std::string_view expected) {
  jprint(state, "Verifying checksum of downloaded version...", Stage::UpgradeVerifying);
  const auto digest = sha256_file(tarball);
  // A tarball that cannot be read counts as a mismatch. The comparison is exact and
  // case-sensitive, so the expected text must be lower-case hex with nothing around it.
  return digest && *digest == expected;
}

Result<std::string> fetch_checksum(const ServerState& state, const UpdateService& service,
                                   const std::string& url, const QueryParams& params) {
  using R = Result<std::string>;
  // The file has mode 0600 and is removed when this function returns, whatever the outcome.
  const TemporaryFile file;
  if (!file)
    return R::fail(errno_text("cannot create a temporary file in", system_temp_dir()));
  // No name check applies here, but the answer must still name a file through Content-Disposition,
  // or the download fails with kNoFileName.
  OpenFileSink sink(state, file.fd(), file.path());
  const auto downloaded = run_download(state, service, url, params, sink);
  if (downloaded.failed) return R::fail(downloaded.error);
  const auto text = read_from_start(file.fd());
  if (!text) return R::fail(errno_text("cannot read", file.path()));
  auto digest = checksum_field(*text);
  // A body of only white space fails here even though the download itself succeeded.
  if (!digest) return R::fail(fmt::format("the checksum file from {} is empty", url));
  return R::ok(std::move(*digest));
}

DownloadResult download_latest(const ServerState& state, const UpdateService& service) {
  // The latest release comes from /latest and its checksum from /latest_checksum, both with the
  // channel parameter added; download_version adds no channel.
  return fetch_release(state, service, service.upgrade_url + "/latest",
                       service.upgrade_url + "/latest_checksum", with_channel(state, service.params),
                       [&](const std::string& reason) {
                         // The detailed reason goes to standard error only in debug mode, and the
                         // caller sees one fixed sentence.
                         debug_eprint(state, reason);
                         return DownloadResult::fail(
                             "Could not download latest version from upgrade server");
                       });
}

DownloadResult download_version(const ServerState& state, const UpdateService& service,
                                const std::string& version, const std::string& url) {
  return fetch_release(state, service, url, checksum_url(url), service.params,
                       [&](const std::string& reason) {
                         // Here the reason goes both to debug output and into the failure text
                         // itself.
                         debug_eprint(state, reason);
                         return DownloadResult::fail(fmt::format(
                             "Could not download version {} from upgrade server for reasons: {}",
                             version, reason));
                       });
}

DownloadResult download_user_version(const ServerState& state, const UpdateService& service,
                                     const Targets& targets) {
  // A --selected-version skips the prompt but is still checked against the targets.
  std::optional<std::string> selected = state.args.selected_version;
  if (!selected) {
    std::vector<std::string> versions;
    for (const auto& [version, url] : targets.items()) versions.push_back(version);
    const char* title = state.args.download_only ? "Select Kestrune version to download"
                                                 : "Select Kestrune version to upgrade to";
    // The choices are the offered versions, sorted in descending text order, with duplicates
    // dropped.
    selected = prompt_choice(title, descending(std::move(versions)));
  }
  // A prompt that gives nothing, a version not offered, and a target whose URL is null or not a
  // text all fail with this one message.
  if (!selected || !targets.contains(*selected) || !targets[*selected].is_string()) {
    return DownloadResult::fail(
        fmt::format("No download URL given for version {}", selected.value_or("None")));
  }
  return download_version(state, service, *selected, targets[*selected].get<std::string>());
}

namespace {

// Gathers the version answer's body in memory, up to a sane bound, and its status.
class TextSink : public StreamHandler {
 public:
  std::optional<std::string> on_head(const ResponseHead& head) override {
    status = head.status;
    return std::nullopt;
  }
  std::optional<std::string> on_body(std::string_view chunk) override {
    // Written as a subtraction so the check cannot overflow. body.size() never exceeds
    // kMaxAnswerBytes because a chunk is appended only when it fits, so the difference is the room
    // left.
    if (chunk.size() > kMaxAnswerBytes - body.size()) return kAnswerTooLarge;
    body.append(chunk);
    return std::nullopt;
  }
  long status = 0;
  std::string body;
};

}  // namespace

Result<Json> get_kt_versions(const ServerState& state, const UpdateService& service) {
  using R = Result<Json>;
  jprint(state, "Checking available versions to upgrade to...", Stage::UpgradeChecking);
  TextSink sink;
  const QueryParams params = with_channel(state, service.params);
  const auto error =
      http_get(with_query(service.upgrade_url + "/versions", params), service.ca_bundle, sink);
  // The body is decoded only when the transfer had no error. A transport error is reported as it
  // came; otherwise a body that is not a JSON object gives the fixed text.
  const auto answer = error ? std::nullopt : decode(sink.body);
  if (!answer || !answer->is_object()) {
    debug_eprint(state, "Invalid response from upgrade server");
    return R::fail(error.value_or("the answer is not a JSON object"));
  }
  // The status is checked after decoding, so an answer outside 2xx whose body is not a JSON object
  // fails with the decoding text, not the status.
  if (sink.status < 200 || sink.status > 299) {
    return R::fail(fmt::format("the server answered with status {}", sink.status));
  }
  return R::ok(*answer);
}

}  // namespace kt::upgrade
