/*
 * Keeps the release store. It recognises release versions and tarball names, lists the store's
 * releases, and unpacks a tarball into the store. Version text is four numbers as A.B.C-D that
 * is_comparable_version also accepts, and a release file's version sits between the first '-' and
 * the last ".el" of its name. unpack_release removes the old release directory, opens the tarball,
 * enters the store through ScopedChdir and has extract_all write each member with libarchive.
 * Members that member_refusal or libarchive rejects are skipped and reported while the rest are
 * written. A read or write error fails the whole unpack and leaves on disk whatever was already
 * written.
 */
#include "release/release_store.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "front/inventory.hpp"
#include "kt/host/fd.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// Digits up to `stop` (or the end), at least one; moves `text` past them and the stop.
bool take_number(std::string_view& text, char stop) {
  // Example: "12.3" with stop '.' counts two digits, drops "12" and the '.', and leaves "3". With
  // stop '\0', the digits must run to the end of the text.
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
    ++digits;
  }
  if (digits == 0) return false;
  text.remove_prefix(digits);
  if (stop == '\0') return text.empty();
  if (text.empty() || text.front() != stop) return false;
  text.remove_prefix(1);
  return true;
}

// Splits on '/' and drops empty parts and ".", so "a//./b/" gives {"a","b"}. ".." is kept for the
// callers to check.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A symbolic link stays inside the store when its target only climbs ("..") at its start,
// no higher than the store, and then only descends: climbing after a name could go
// through another link and end anywhere.
bool symlink_stays_inside(std::string_view member, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const auto member_parts = path_components(member);
  // depth is how many folders the member lies below the store. "a/b/link" has depth 2, so
  // "../../x" passes, while "../../../x" climbs too high and "c/../d" climbs after a name; both
  // are refused.
  long depth = static_cast<long>(member_parts.size()) - 1;
  bool descended = false;
  for (const auto part : path_components(target)) {
    if (part != "..") {
      descended = true;
    } else if (descended || --depth < 0) {
      return false;
    }
  }
  return true;
}

bool is_plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// `path` lies directly in `folder`, by name: neither the folder itself nor above it.
bool strict_child(const fs::path& path, const fs::path& folder) {
  // Both paths are made absolute and compared by name only; symbolic links are not resolved. A
  // folder given as "/s/" normalises with an empty file name, so it is cut back to "/s" before
  // comparing.
  std::error_code ec;
  const fs::path child = fs::absolute(path, ec).lexically_normal();
  fs::path parent = fs::absolute(folder, ec).lexically_normal();
  if (!parent.has_filename() && parent.has_relative_path()) parent = parent.parent_path();
  // Example: with folder "/s", the path "/s/r-1.0.0-2.el9" matches, while "/s" itself and "/s/a/b"
  // do not.
  return is_plain_name(child.filename().string()) && child.parent_path() == parent;
}

bool has_dotdot(std::string_view path) {
  const auto parts = path_components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

struct ArchiveReadDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteDeleter>;

// The working directory is where libarchive writes; it is restored when this ends.
class ScopedChdir {
 public:
  // The current directory is saved as an open descriptor, so fchdir can return to it later. error_
  // holds errno from whichever of open or chdir failed.
  explicit ScopedChdir(const fs::path& dir)
      : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!saved_) {
      error_ = errno;
    } else if (::chdir(dir.c_str()) != 0) {
      error_ = errno;
    }
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  ~ScopedChdir() {
    // Restores only after a successful chdir, since after a failure the directory never changed. A
    // failed fchdir is ignored.
    if (saved_ && error_ == 0) (void)::fchdir(saved_.get());
  }
  int error() const { return error_; }

 private:
  UniqueFd saved_;
  int error_ = 0;
};

std::string archive_message(archive* handle) {
  const char* text = archive_error_string(handle);
  return text ? text : "unknown archive error";
}

// Reads tar archives with gzip compression enabled as a filter.
ArchiveReader new_tarball_reader() {
  ArchiveReader reader(archive_read_new());
  if (!reader) return reader;
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  return reader;
}

ArchiveWriter open_store_writer() {
  ArchiveWriter writer(archive_write_disk_new());
  if (!writer) return writer;
  // Restores modification times and adds libarchive's own refusals of "..", absolute paths and
  // paths through symlinks already on disk, on top of the checks in member_refusal.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(writer.get());
  return writer;
}

std::optional<std::string> copy_member_data(archive* reader, archive* writer) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // Warnings are tolerated; only codes worse than ARCHIVE_WARN fail. The offset lets data arrive
    // in blocks with gaps between them.
    const int read = archive_read_data_block(reader, &block, &size, &offset);
    if (read == ARCHIVE_EOF) return std::nullopt;
    if (read < ARCHIVE_WARN) return archive_message(reader);
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return archive_message(writer);
    }
  }
}

MemberKind kind_of(archive_entry* entry) {
  // A hard-link entry can carry any file type, so the hard-link name is checked first.
  if (archive_entry_hardlink(entry) != nullptr) return MemberKind::Hardlink;
  if (archive_entry_filetype(entry) == AE_IFLNK) return MemberKind::Symlink;
  return MemberKind::Other;
}

std::optional<std::string> refusal_of(archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  if (path == nullptr) return "member without a name";
  const MemberKind kind = kind_of(entry);
  const char* target = kind == MemberKind::Hardlink  ? archive_entry_hardlink(entry)
                       : kind == MemberKind::Symlink ? archive_entry_symlink(entry)
                                                     : nullptr;
  // A link without a target passes "", which member_refusal refuses for either kind of link.
  return member_refusal(path, kind, target ? target : "");
}

std::string member_name(archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  return path ? path : "";
}

// Extracts every member into the working directory.
Result<RefusedMembers> extract_all(archive* reader, archive* writer) {
  using R = Result<RefusedMembers>;
  RefusedMembers refused;
  for (;;) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(reader, &entry);
    if (header == ARCHIVE_EOF) break;
    if (header < ARCHIVE_WARN) return R::fail(archive_message(reader));
    if (auto reason = refusal_of(entry)) {
      refused.push_back(fmt::format("{}: {}", member_name(entry), *reason));
      // The member's data must be skipped so that the next header is read from the right place.
      if (archive_read_data_skip(reader) < ARCHIVE_WARN) return R::fail(archive_message(reader));
      continue;
    }
    const int written = archive_write_header(writer, entry);
    if (written == ARCHIVE_FATAL) return R::fail(archive_message(writer));
    if (written == ARCHIVE_FAILED) {
      // libarchive's own guards (a path through a link already on disk) land here.
      refused.push_back(fmt::format("{}: {}", member_name(entry), archive_message(writer)));
      if (archive_read_data_skip(reader) < ARCHIVE_WARN) return R::fail(archive_message(reader));
      continue;
    }
    // Members without data, such as directories, links and empty files, go straight to finishing.
    if (archive_entry_size(entry) > 0) {
      if (auto error = copy_member_data(reader, writer)) return R::fail(*error);
    }
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN) {
      return R::fail(archive_message(writer));
    }
  }
  // Closing the writer applies libarchive's deferred work, such as directory times; a failure here
  // fails the unpack.
  if (archive_write_close(writer) < ARCHIVE_WARN) return R::fail(archive_message(writer));
  return R::ok(std::move(refused));
}

}  // namespace

// Example: "2.4.0-3" passes, while "2.4-3" (too few numbers) and "2.4.0-3a" (trailing text) fail.
bool is_version_text(std::string_view text) {
  const std::string_view whole = text;
  return take_number(text, '.') && take_number(text, '.') && take_number(text, '-') &&
         take_number(text, '\0') && is_comparable_version(whole);
}

std::optional<std::string> version_from_file_name(std::string_view name) {
  const auto dash = name.find('-');
  const auto el = name.rfind(".el");
  // The ".el" mark must come after the first '-'. Example: "r-1.0.0-2.el9.tgz" gives "1.0.0-2".
  if (dash == std::string_view::npos || el == std::string_view::npos || el <= dash) {
    return std::nullopt;
  }
  return std::string(name.substr(dash + 1, el - dash - 1));
}

// Ordered by string comparison, not by version value: "9.0.0-1" comes before "10.0.0-1". Equal
// entries are then removed.
std::vector<std::string> descending(std::vector<std::string> versions) {
  std::sort(versions.begin(), versions.end(), std::greater<>());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  return versions;
}

StoreReleases get_downloaded_tarballs(const ServerState& /*state*/, const fs::path& store,
                                      const std::optional<std::string>& installed) {
  StoreReleases releases;
  std::error_code ec;
  // A missing or unreadable store lists nothing, and an iteration error ends the listing with what
  // was found so far.
  fs::directory_iterator entries(store, ec);
  if (ec) return releases;
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Directories, such as unpacked releases, are skipped. An entry whose type cannot be read
    // counts as not a directory.
    if (entries->is_directory(type_ec)) continue;
    const auto version = version_from_file_name(entries->path().filename().string());
    // A name that carries no release version is not a release.
    if (!version || !is_version_text(*version)) continue;
    // Releases older than the installed version are left out.
    if (version_compare(*version, installed) == -1) continue;
    // When two files carry the same version, the one iterated last is kept.
    releases[*version] = entries->path();
  }
  return releases;
}

std::optional<fs::path> unpacked_directory(const fs::path& tarball) {
  const std::string text = tarball.string();
  // Only ".tar.gz" and ".tgz" are recognised, and the name must be longer than the extension:
  // "/s/r-1.0.0-2.el9.tar.gz" gives "/s/r-1.0.0-2.el9".
  for (const std::string_view extension : {".tar.gz", ".tgz"}) {
    if (text.size() > extension.size() && text.ends_with(extension)) {
      fs::path directory(text.substr(0, text.size() - extension.size()));
      // "..tar.gz" or ".tgz" would name the tarball's own folder or its parent.
      if (!is_plain_name(directory.filename().string())) return std::nullopt;
      return directory;
    }
  }
  return std::nullopt;
}

std::optional<std::string> release_name_refusal(std::string_view name) {
  const auto version = version_from_file_name(name);
  // The name must be bare, with no '/', carry a tarball extension and hold a valid version.
  // "r-1.0.0-2.el9.tgz" passes; "r-1.0.el9.tgz" fails on its version.
  if (!is_plain_name(name) || name.find('/') != std::string_view::npos ||
      !unpacked_directory(fs::path(name)) || !version || !is_version_text(*version)) {
    return fmt::format("'{}' is not a release file name", name);
  }
  return std::nullopt;
}

std::optional<std::string> member_refusal(std::string_view path, MemberKind kind,
                                          std::string_view link_target) {
  if (path.starts_with('/')) return "absolute path";
  if (has_dotdot(path)) return "path climbs out with \"..\"";
  // Hard-link targets name other members inside the archive, so they only need to be relative and
  // free of "..". Symlink targets resolve from the member's own folder, so they get the depth
  // check.
  const bool outside =
      (kind == MemberKind::Symlink && !symlink_stays_inside(path, link_target)) ||
      (kind == MemberKind::Hardlink &&
       (link_target.empty() || link_target.starts_with('/') || has_dotdot(link_target)));
  if (outside) return fmt::format("link target {} lies outside the store", link_target);
  return std::nullopt;
}

Result<RefusedMembers> unpack_release(const fs::path& tarball, const fs::path& store) {
  using R = Result<RefusedMembers>;
  std::error_code ec;
  if (const auto directory = unpacked_directory(tarball)) {
    // Only ever a release directory of the store, never the store or anything outside it.
    if (!strict_child(*directory, store)) {
      return R::fail(fmt::format("{} is not a release directory of the store {}",
                                 directory->string(), store.string()));
    }
    // symlink_status means a link standing in the directory's place is removed itself, not
    // followed. A tarball without a recognised extension skips this removal.
    if (fs::exists(fs::symlink_status(*directory, ec))) {
      fs::remove_all(*directory, ec);
      if (ec)
        return R::fail(fmt::format("cannot remove {}: {}", directory->string(), ec.message()));
    }
  }
  // Opened before moving into the store, so a relative tarball path still names it.
  ArchiveReader reader = new_tarball_reader();
  ArchiveWriter writer = open_store_writer();
  if (!reader || !writer) return R::fail("cannot allocate archive handles");
  if (archive_read_open_filename(reader.get(), tarball.c_str(), 1 << 16) != ARCHIVE_OK) {
    return R::fail(archive_message(reader.get()));
  }
  // chdir affects the whole process, so until this returns every relative path in the program
  // resolves inside the store.
  const ScopedChdir in_store(store);
  if (in_store.error() != 0) {
    return R::fail(
        fmt::format("cannot enter {}: {}", store.string(), std::strerror(in_store.error())));
  }
  // The disk writer resolves member paths against the working directory, which is now the store.
  return extract_all(reader.get(), writer.get());
}

}  // namespace kt::upgrade
