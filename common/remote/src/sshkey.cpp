// KTSSHKeyPair: the key directory, the key in memory and the key files.
#include "kt/remote/sshkey.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <ctime>
#include <map>

#include "kt/host/files.hpp"
#include "kt/host/base64.hpp"
#include "kt/host/utilities.hpp"
#include "sshkey_internal.hpp"

namespace kt {

namespace fs = std::filesystem;

namespace {

struct KeyKind {
  std::string_view private_file;
  std::string_view public_file;
  std::string_view family;  // "RSA", "ECDSA" or "Ed25519"
};

const KeyKind& key_kind(const std::string& type) {
  static const std::map<std::string, KeyKind, std::less<>> kinds{
      {"rsa", {"id_rsa", "id_rsa.pub", "RSA"}},
      {"ed25519", {"id_ed25519", "id_ed25519.pub", "Ed25519"}},
      {"ecdsa", {"id_ecdsa", "id_ecdsa.pub", "ECDSA"}},
      {std::string(FIPS_TYPE), {"id_ecdsa", "id_ecdsa.pub", "ECDSA"}},
  };
  const auto found = kinds.find(type);
  if (found == kinds.end()) throw SshKeyError("Unsupported key type: " + type);
  return found->second;
}

bool is_family(std::string_view family, ssh_keytypes_e type) {
  if (family == "RSA") return type == SSH_KEYTYPE_RSA;
  if (family == "Ed25519") return type == SSH_KEYTYPE_ED25519;
  return type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 ||
         type == SSH_KEYTYPE_ECDSA_P521;
}

// The login name of the user running the program.
std::string process_user_name() {
  const uid_t me = ::getuid();
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(me, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
  if (const char* name = std::getenv("USER"); name && *name) return name;
  return std::to_string(me);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// "YYYY-MM-DD HH:MM:SS.ffffff" in local time, the fraction left out when it is zero.
std::string local_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm parts{};
  ::localtime_r(&now.tv_sec, &parts);
  std::string text =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  const long micros = now.tv_nsec / 1000;
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text;
}

template <class T>
std::optional<T> parse_id(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_colons(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

void make_key_directory(const fs::path& dir, uid_t uid, gid_t gid) {
  std::error_code ignored;
  if (fs::is_directory(dir, ignored)) return;
  if (::mkdir(dir.c_str(), 0700) != 0) sshkey::throw_errno(dir);
  sshkey::set_owner_and_mode(dir, uid, gid, 0700);
}

// libssh asks for a passphrase only when the key is protected by one.
int refuse_passphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

KTSSHKeyPair::KTSSHKeyPair(SshKeyPairOptions options)
    : type(std::move(options.type)),
      username(options.username ? std::move(*options.username) : process_user_name()) {
  if (options.uid && options.gid && options.homedir) {
    uid = *options.uid;
    gid = *options.gid;
    homedir = std::move(*options.homedir);
  } else {
    get_user(username);
  }
  path = options.path ? std::move(*options.path) : fs::path(homedir) / ".ssh";
  make_key_directory(path, uid, gid);
  const KeyKind& kind = key_kind(type);
  authorized_keyfile = path / "authorized_keys";
  public_keyfile = path / kind.public_file;
  private_keyfile = path / kind.private_file;
  if (type == "rsa") bits = 2048;
}

KTSSHKeyPair::~KTSSHKeyPair() { sshkey::wipe(_ed25519_priv); }

void KTSSHKeyPair::get_user(const std::string& name) {
  const auto failure = [&] {
    return SshKeyError("Can't get passwd entry for user " + name + ", does the user exist?");
  };
  ExecOptions options;
  options.log = {};
  const ExecResult result =
      execute(std::vector<std::string>{"getent", "passwd", "--", name}, options);
  if (result.error || !result.out) throw failure();
  const std::string_view out = *result.out;
  const auto fields = split_colons(out.substr(0, out.find('\n')));
  if (fields.size() < 6) throw failure();
  const auto user_id = parse_id<uid_t>(fields[2]);
  const auto group_id = parse_id<gid_t>(fields[3]);
  if (!user_id || !group_id) throw failure();
  uid = *user_id;
  gid = *group_id;
  homedir = std::string(fields[5]);
}

std::string KTSSHKeyPair::sha256fingerprint(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw SshKeyError("OpenSSL could not compute a SHA-256 digest");
  std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
  if (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool KTSSHKeyPair::load_from_file() {
  pk.reset();
  key_valid = false;
  std::error_code ignored;
  if (!fs::exists(private_keyfile, ignored)) {
    key_present = false;
    key_message = "Key file " + private_keyfile.string() + " does not exist";
    return false;
  }
  key_present = true;
  std::string text;
  try {
    text = files::read_all(private_keyfile);
  } catch (const std::system_error& error) {
    key_present = false;
    key_message = error.what();
    return false;
  }
  bool asked = false;
  ssh_key raw = nullptr;
  const int rc =
      sshkey::names_unknown_private_type(text)
          ? SSH_ERROR
          : ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_passphrase, &asked, &raw);
  sshkey::wipe(text);
  SshKey loaded(raw);
  const std::string_view family = key_kind(type).family;
  if (rc != SSH_OK || !loaded) {
    key_message =
        asked ? fmt::format(
                    "Private key can't have a passcode {}: the key is protected by a passphrase",
                    private_keyfile.string())
              : fmt::format("Can't parse existing private key {}: not a readable {} private key",
                            private_keyfile.string(), family);
    return false;
  }
  if (!is_family(family, ssh_key_type(loaded.get()))) {
    key_message = fmt::format(
        "Can't parse existing private key {}: the file holds an {} key, not an {} key",
        private_keyfile.string(), ssh_key_type_to_char(ssh_key_type(loaded.get())), family);
    return false;
  }
  pk = std::move(loaded);
  key_valid = true;
  key_message.reset();
  fingerprint = sha256fingerprint(public_blob());
  return true;
}

void KTSSHKeyPair::generate_keys() {
  const std::string_view family = key_kind(type).family;
  ssh_key raw = nullptr;
  if (family == "Ed25519") {
    std::string text = sshkey::generate_ed25519_openssh();
    const int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &raw);
    if (rc != SSH_OK) {
      sshkey::wipe(text);
      throw SshKeyError("Cannot read back the generated Ed25519 key");
    }
    sshkey::wipe(_ed25519_priv);
    _ed25519_priv = std::move(text);
  } else {
    const bool rsa = family == "RSA";
    if (ssh_pki_generate(rsa ? SSH_KEYTYPE_RSA : SSH_KEYTYPE_ECDSA_P256,
                         rsa ? bits.value_or(2048) : 256, &raw) != SSH_OK)
      throw SshKeyError(fmt::format("Cannot generate a new {} key", family));
  }
  pk.reset(raw);
  key_valid = true;
}

const SshKey& KTSSHKeyPair::key() const {
  if (!pk) throw SshKeyError("No key has been generated or loaded");
  return pk;
}

std::string KTSSHKeyPair::key_type_name() const {
  return ssh_key_type_to_char(ssh_key_type(key().get()));
}

std::string KTSSHKeyPair::public_key_base64() const {
  // The plain public key: exporting the private key itself would give its certificate once
  // one is attached.
  ssh_key public_only = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key().get(), &public_only) != SSH_OK)
    throw SshKeyError("Cannot export the public key");
  const SshKey owner(public_only);
  char* raw = nullptr;
  if (ssh_pki_export_pubkey_base64(public_only, &raw) != SSH_OK || !raw)
    throw SshKeyError("Cannot export the public key");
  sshkey::SshText text(raw);
  return std::string(text.get());
}

std::string KTSSHKeyPair::public_blob() const {
  auto blob = base64_decode(public_key_base64());
  if (!blob) throw SshKeyError("Cannot export the public key");
  return *blob;
}

void KTSSHKeyPair::write_key_pair() {
  std::string secret = priv_key_string();
  if (key_kind(type).family == "Ed25519") secret += '\n';
  try {
    sshkey::write_file(private_keyfile, secret, 0600, true);
  } catch (...) {
    sshkey::wipe(secret);
    throw;
  }
  sshkey::wipe(secret);
  sshkey::write_file(public_keyfile, pub_key_string() + "\n", 0666, false);
}

std::string KTSSHKeyPair::pub_key_string(const std::optional<std::string>& comment) const {
  return fmt::format("{} {} {}@{} {}", key_type_name(), public_key_base64(), process_user_name(),
                     host_name(),
                     comment ? *comment : "(generated by kt-sshkey " + local_timestamp() + ")");
}

std::string KTSSHKeyPair::priv_key_string() const {
  if (key_kind(type).family != "Ed25519") return sshkey::traditional_pem(key().get());
  if (!_ed25519_priv.empty()) return _ed25519_priv;
  // Loaded from a file rather than generated here: libssh writes the same OpenSSH form.
  std::string text = sshkey::libssh_private_text(key().get());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool KTSSHKeyPair::is_pubkey_authorized() const {
  if (!pk) return false;
  const std::string name = key_type_name();
  const std::string blob = public_key_base64();
  for (const AuthorizedKey& entry : parse_authorized_keys())
    if (entry.type == name && entry.key == blob) return true;
  return false;
}

bool KTSSHKeyPair::check_perms() const {
  const std::pair<const fs::path*, mode_t> items[] = {{&path, 0700},
                                                      {&private_keyfile, 0600},
                                                      {&public_keyfile, 0644},
                                                      {&authorized_keyfile, 0644}};
  for (const auto& [item, mode] : items) {
    struct stat status {};
    if (::stat(item->c_str(), &status) != 0) return false;
    if ((status.st_mode & 0777) != mode || status.st_uid != uid || status.st_gid != gid)
      return false;
  }
  return true;
}

void KTSSHKeyPair::fix_perms() const {
  sshkey::set_owner_and_mode(path, uid, gid, 0700);
  sshkey::set_owner_and_mode(private_keyfile, uid, gid, 0600);
  sshkey::set_owner_and_mode(public_keyfile, uid, gid, 0644);
  std::error_code ignored;
  if (!fs::exists(authorized_keyfile, ignored))
    sshkey::write_file(authorized_keyfile, "", 0644, false);
  sshkey::set_owner_and_mode(authorized_keyfile, uid, gid, 0644);
}

}  // namespace kt
