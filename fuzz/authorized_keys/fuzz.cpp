// authorized_keys files and key texts: the first line is a key line to check, add and
// replace with; the rest is the file (and, read as a private key file, a key text).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "fuzz.hpp"
#include "kt/remote/sshkey.hpp"

namespace {

kt::KTSSHKeyPair& key_pair(const std::filesystem::path& folder) {
  static kt::KTSSHKeyPair pair({.type = "ed25519",
                                .path = folder,
                                .username = "root",
                                .uid = getuid(),
                                .gid = getgid(),
                                .homedir = folder.string()});
  return pair;
}

bool holds(const std::vector<kt::AuthorizedKey>& keys, const std::optional<std::string>& fingerprint) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const kt::AuthorizedKey& key) { return key.fingerprint == fingerprint; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kt::fuzz::ScratchDir scratch;
  kt::KTSSHKeyPair& pair = key_pair(scratch.path() / "ssh");
  const auto text = kt::fuzz::text_of(data, size);
  const auto [first, rest] = kt::fuzz::split_first_line(text);
  const std::string newkey(first);

  for (const auto line : kt::fuzz::lines_of(text)) {
    const auto parsed = kt::classify_authorized_line(line);
    if (parsed.kind == kt::AuthorizedLineKind::key && parsed.fields.size() < 2) abort();
  }
  bool valid = true;
  try {
    kt::check_public_key_line(newkey);
  } catch (const kt::SshKeyError&) {
    valid = false;
  }

  kt::fuzz::write_file(pair.authorized_keyfile, rest);
  const auto keys = pair.parse_authorized_keys();
  if (!keys.empty() && keys.front().fingerprint) {
    const auto gone = keys.front().fingerprint;
    if (!pair.remove_from_authorized(*gone)) abort();
    if (holds(pair.parse_authorized_keys(), gone)) abort();
  }
  if (valid) {
    // A checked key line always comes back as one key of its own.
    pair.add_authorized_key(newkey);
    const auto after = pair.parse_authorized_keys();
    const auto fields = kt::classify_authorized_line(newkey).fields;
    if (after.empty() || after.back().type != fields.at(0) || after.back().key != fields.at(1)) abort();
    if (!after.back().fingerprint) abort();
    if (!pair.replace_authorized_key(*after.back().fingerprint, newkey)) abort();
  }

  kt::fuzz::write_file(pair.private_keyfile, rest);
  (void)pair.load_from_file();
  return 0;
}
