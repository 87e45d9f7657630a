#pragma once
// One user's SSH key pair and authorized keys file: the key directory, generating or loading
// a key of one type, writing the key files, their modes and ownership, and the entries of
// authorized_keys by SHA-256 fingerprint.
//
// Failures reach the caller as exceptions: SshKeyError with this module's own messages,
// std::system_error for what the system refused (its text names the path).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kt/remote/ssh_handles.hpp"

namespace kt {

class SshKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key type name that FIPS hosts require.
inline constexpr std::string_view FIPS_TYPE = "ecdsa-sha2-nistp256";

// ---- authorized_keys lines ---------------------------------------------------------------

enum class AuthorizedLineKind {
  not_key,    // no space character at all (empty, one word, tab-separated only)
  comment,    // begins with "#"
  malformed,  // fewer than two fields: dropped whenever the file is rewritten
  key,
};

struct AuthorizedLine {
  AuthorizedLineKind kind = AuthorizedLineKind::not_key;
  std::vector<std::string> fields;  // key lines only: split at runs of white space
};

// `line` with or without its line end. Options in front of the key type are not recognised.
AuthorizedLine classify_authorized_line(std::string_view line);

// One key line of authorized_keys.
struct AuthorizedKey {
  std::string type;
  std::string key;                         // base64 text as written
  std::string comment;                     // the remaining fields joined by single spaces
  std::optional<std::string> fingerprint;  // none when `key` is no base64
};

// Tests that `line` is one public key line: a key type, a base64 key blob whose encoded type
// name equals that key type, an optional comment. Throws SshKeyError saying what is wrong.
void check_public_key_line(std::string_view line);

// ---- the key pair --------------------------------------------------------------------------

// Whose key pair, of which type and where; the fields are named when filled:
// KTSSHKeyPair pair({.type = "ed25519", .path = dir}).
struct SshKeyPairOptions {
  std::string type = "rsa";                   // "rsa", "ed25519", "ecdsa" or FIPS_TYPE
  std::optional<std::filesystem::path> path;  // none: the home directory's .ssh
  std::optional<std::string> username;        // none: the user running the program
  // Unless all three are given, all three come from the user database.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<std::string> homedir;
};

class KTSSHKeyPair {
 public:
  // Creates the key directory (last component, mode 700, owned by uid/gid) when missing.
  // Throws SshKeyError for an unsupported type or an unknown user.
  explicit KTSSHKeyPair(SshKeyPairOptions options = {});
  virtual ~KTSSHKeyPair();
  KTSSHKeyPair(const KTSSHKeyPair&) = delete;
  KTSSHKeyPair& operator=(const KTSSHKeyPair&) = delete;

  // Fills uid, gid and homedir from the user database.
  void get_user(const std::string& name);

  // The SHA-256 fingerprint of a public key blob: base64 without its final "=" (43 characters).
  static std::string sha256fingerprint(std::string_view data);

  // Reads the private key file; the outcome is in key_present, key_valid and key_message.
  bool load_from_file();
  // A new key in memory; key_present and fingerprint stay as they were.
  void generate_keys();
  // The private key file (created with mode 600) and the public key file.
  void write_key_pair();

  // "TYPE BASE64 user@host COMMENT"; the default comment names the generator and the time.
  std::string pub_key_string(const std::optional<std::string>& comment = {}) const;
  // The private key file's text: OpenSSH form for Ed25519, traditional PEM for RSA and ECDSA.
  std::string priv_key_string() const;

  // The key's SSH type name (ssh-rsa, ssh-ed25519, ecdsa-sha2-nistp256) and its public blob,
  // as bytes and as base64 text.
  std::string key_type_name() const;
  std::string public_blob() const;
  std::string public_key_base64() const;

  bool is_pubkey_authorized() const;
  bool check_perms() const;
  void fix_perms() const;

  void add_to_authorized() const;
  std::vector<AuthorizedKey> parse_authorized_keys() const;
  void add_authorized_key(const std::string& newkey) const;
  // True when at least one key with the fingerprint was removed.
  bool remove_from_authorized(const std::string& fingerprint) const;
  // Replaces every key with the fingerprint; false without a file, SshKeyError
  // "Original key not found" when no key matched.
  bool replace_authorized_key(const std::string& fingerprint, const std::string& newkey) const;

  SshKey pk;
  bool key_present = false;
  bool key_valid = false;
  std::optional<std::string> key_message;
  std::string type;
  std::optional<std::string> fingerprint;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string homedir;
  std::string username;
  std::filesystem::path path;
  std::filesystem::path authorized_keyfile;
  std::filesystem::path public_keyfile;
  std::filesystem::path private_keyfile;
  std::optional<int> bits;
  std::string _ed25519_priv;

 private:
  const SshKey& key() const;
  void rewrite_authorized(const std::string& content) const;
};

}  // namespace kt
