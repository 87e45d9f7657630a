// The authorized_keys file: line classes, reading, appending, removing and replacing keys.
#include <fmt/format.h>

#include <system_error>

#include "kt/host/files.hpp"
#include "kt/host/base64.hpp"
#include "kt/remote/sshkey.hpp"
#include "sshkey_internal.hpp"

namespace kt {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view strip(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Lines with their line ends; a last line without one counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return lines;
}

std::optional<std::string> fingerprint_of(const std::string& key) {
  const auto blob = base64_decode(key);
  if (!blob) return std::nullopt;
  return KTSSHKeyPair::sha256fingerprint(*blob);
}

// The first SSH string of a key blob: its key type name.
std::optional<std::string> blob_type_name(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  std::size_t size = 0;
  for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(blob[i]);
  if (size > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, size));
}

// The file's text, or none when it does not exist.
std::optional<std::string> read_if_present(const std::filesystem::path& file) {
  try {
    return files::read_all(file);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

// The file rebuilt with each key line passed to `keep` (which returns the text to write for
// it); comment and non-key lines stay as they are, malformed lines go.
template <class Keep>
std::string rebuild(std::string_view text, Keep keep) {
  std::string content;
  for (std::string_view line : split_lines(text)) {
    const AuthorizedLine parsed = classify_authorized_line(line);
    switch (parsed.kind) {
      case AuthorizedLineKind::not_key:
      case AuthorizedLineKind::comment:
        content += line;
        break;
      case AuthorizedLineKind::malformed:
        break;
      case AuthorizedLineKind::key:
        content += keep(line, parsed.fields[1]);
        break;
    }
  }
  return content;
}

}  // namespace

std::vector<std::string> sshkey::split_white_space(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(kWhiteSpace, at)) != std::string_view::npos) {
    const auto end = text.find_first_of(kWhiteSpace, at);
    fields.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

AuthorizedLine classify_authorized_line(std::string_view line) {
  if (line.find(' ') == std::string_view::npos) return {AuthorizedLineKind::not_key, {}};
  if (line.starts_with('#')) return {AuthorizedLineKind::comment, {}};
  std::vector<std::string> fields = sshkey::split_white_space(line);
  if (fields.size() < 2) return {AuthorizedLineKind::malformed, {}};
  return {AuthorizedLineKind::key, std::move(fields)};
}

void check_public_key_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A line break inside would put a second, unchecked line into authorized_keys.
  if (line.find_first_of("\r\n") != std::string_view::npos)
    throw SshKeyError("A public key line must not contain a line break");
  const std::vector<std::string> fields = sshkey::split_white_space(line);
  if (fields.size() < 2)
    throw SshKeyError(fmt::format("Not enough fields for a public key line: '{}'", line));
  const auto blob = base64_decode(fields[1]);
  if (!blob) throw SshKeyError("The key of the public key line is not base64");
  const auto name = blob_type_name(*blob);
  if (!name) throw SshKeyError("The key of the public key line is no SSH key blob");
  if (*name != fields[0])
    throw SshKeyError(fmt::format("The public key line names key type {} but its key is of type {}",
                                  fields[0], *name));
}

std::vector<AuthorizedKey> KTSSHKeyPair::parse_authorized_keys() const {
  std::vector<AuthorizedKey> entries;
  const auto text = read_if_present(authorized_keyfile);
  if (!text) return entries;
  for (std::string_view line : split_lines(*text)) {
    const AuthorizedLine parsed = classify_authorized_line(line);
    if (parsed.kind != AuthorizedLineKind::key) continue;
    std::string comment;
    for (std::size_t i = 2; i < parsed.fields.size(); ++i)
      comment += (i > 2 ? " " : "") + parsed.fields[i];
    entries.push_back(
        {parsed.fields[0], parsed.fields[1], std::move(comment), fingerprint_of(parsed.fields[1])});
  }
  return entries;
}

void KTSSHKeyPair::add_to_authorized() const {
  sshkey::append_file(authorized_keyfile, pub_key_string() + "\n");
}

void KTSSHKeyPair::add_authorized_key(const std::string& newkey) const {
  check_public_key_line(newkey);
  sshkey::append_file(authorized_keyfile, newkey + "\n");
}

bool KTSSHKeyPair::remove_from_authorized(const std::string& fingerprint) const {
  const auto text = read_if_present(authorized_keyfile);
  if (!text) return false;
  bool removed = false;
  const std::string content = rebuild(*text, [&](std::string_view line, const std::string& key) {
    if (fingerprint_of(key) == fingerprint) {
      removed = true;
      return std::string();
    }
    return std::string(strip(line)) + "\n";
  });
  if (removed) rewrite_authorized(content);
  return removed;
}

bool KTSSHKeyPair::replace_authorized_key(const std::string& fingerprint,
                                          const std::string& newkey) const {
  check_public_key_line(newkey);
  const auto text = read_if_present(authorized_keyfile);
  if (!text) return false;
  bool replaced = false;
  const std::string content = rebuild(*text, [&](std::string_view line, const std::string& key) {
    if (fingerprint_of(key) == fingerprint) {
      replaced = true;
      return newkey + "\n";
    }
    return std::string(strip(line)) + "\n";
  });
  if (!replaced) throw SshKeyError("Original key not found");
  rewrite_authorized(content);
  return true;
}

void KTSSHKeyPair::rewrite_authorized(const std::string& content) const {
  sshkey::replace_file(authorized_keyfile, content, uid, gid, 0644);
}

}  // namespace kt
