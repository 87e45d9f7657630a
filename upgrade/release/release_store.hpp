#pragma once
// The release store: downloaded release tarballs and the directories unpacked from them.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/host/result.hpp"
#include "front/state.hpp"

namespace kt::upgrade {

// MAJOR.YEAR.MONTH-BUILD, four whole numbers, none too large to compare.
bool is_version_text(std::string_view text);

// The version a tarball's name carries: the text between the first "-" and the last ".el"
// (kestrune-2.24.05-12.el8.x86_64.tar.gz carries 2.24.05-12); nothing when the name has
// no such text.
std::optional<std::string> version_from_file_name(std::string_view name);

// The texts in descending plain-text order (character by character), duplicates dropped.
std::vector<std::string> descending(std::vector<std::string> versions);

// Version text to tarball path, iterated in descending plain-text order of the versions.
using StoreReleases = std::map<std::string, std::filesystem::path, std::greater<>>;

// The eligible store releases: every entry of the store that is not a directory and whose
// name carries a version text, unless that version is older than `installed`; for two
// files of one version the later in listing order wins. A missing store is empty.
StoreReleases get_downloaded_tarballs(
    const ServerState& state, const std::filesystem::path& store = startup().store,
    const std::optional<std::string>& installed = startup().kt_version);

// The directory a tarball unpacks to: its path without ".tar.gz" or ".tgz"; nothing for
// another name, or when what is left of the name is empty, "." or "..".
std::optional<std::filesystem::path> unpacked_directory(const std::filesystem::path& tarball);

// Why a download's file name is not a release tarball's name (WORD-VERSION.el...tar.gz or
// .tgz, with a version text and a directory name of its own), or nothing when it is one.
std::optional<std::string> release_name_refusal(std::string_view name);

// What kind of archive member is checked.
enum class MemberKind { Other, Symlink, Hardlink };

// Why an archive member must not be written into the store, or nothing when it may:
// absolute paths, "..", and links whose target lies outside the store are refused.
std::optional<std::string> member_refusal(std::string_view path, MemberKind kind,
                                          std::string_view link_target = {});

// Members that were left out of an unpacking, each as "{member}: {reason}".
using RefusedMembers = std::vector<std::string>;

// Removes the tarball's unpacked directory when it exists (failing, with nothing removed,
// when that directory would not lie directly in the store), then extracts every member
// into the store, leaving out (and listing) those member_refusal names. Fails with a
// one-line description when the tarball cannot be read or a member cannot be written.
Result<RefusedMembers> unpack_release(const std::filesystem::path& tarball,
                                      const std::filesystem::path& store = startup().store);

}  // namespace kt::upgrade
