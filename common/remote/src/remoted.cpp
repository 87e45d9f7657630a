// KTRemotedSSHKey: a key made in memory, signed by the server daemon; and the SSH layer's key
// identity with its FIPS switch.
#include "kt/remote/remoted.hpp"

#include <atomic>

#include "kt/host/base64.hpp"
#include "kt/host/utilities.hpp"
#include "sshkey_internal.hpp"

namespace kt {

namespace {

// The configured `kt_remoted_key_type`; "rsa" when there is none.
std::string configured_key_type(const RemotedSigning& config) {
  const Json ssh = config.get_segment("config", "ssh");
  if (!ssh.is_object()) return "rsa";
  const auto found = ssh.find("kt_remoted_key_type");
  if (found == ssh.end() || found->is_null()) return "rsa";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

bool answered_success(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto found = answer.find("success");
  return found != answer.end() && found->is_boolean() && found->get<bool>();
}

std::string answered_error(const Json& answer) {
  if (!answer.is_object()) return "";
  const auto found = answer.find("error");
  if (found == answer.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::optional<int> answered_port(const Json& response) {
  const auto found = response.find("kt_remoted_port");
  if (found == response.end()) return std::nullopt;
  const auto port = maybe_int(*found);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

// The certificate of an OpenSSH public key line ("TYPE-cert-v01@openssh.com BASE64 ...").
// The SSH string at `at` of a wire blob, moving `at` past it; none when the blob ends first.
std::optional<std::string_view> next_string(std::string_view blob, std::size_t& at) {
  if (blob.size() - at < 4) return std::nullopt;
  std::size_t size = 0;
  for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(blob[at + i]);
  if (size > blob.size() - at - 4) return std::nullopt;
  const std::string_view value = blob.substr(at + 4, size);
  at += 4 + size;
  return value;
}

// Whether a certificate blob certifies the key of a plain public key blob. A certificate
// carries its type name and a nonce, then the same public fields as the plain blob.
// libssh does not check this when it attaches a certificate to a key.
bool certifies(std::string_view certificate, std::string_view plain) {
  std::size_t plain_at = 0;
  std::size_t certificate_at = 0;
  const auto plain_type = next_string(plain, plain_at);
  const auto certificate_type = next_string(certificate, certificate_at);
  if (!plain_type || !certificate_type || !next_string(certificate, certificate_at)) return false;
  if (*certificate_type != std::string(*plain_type) + "-cert-v01@openssh.com") return false;
  return certificate.substr(certificate_at).starts_with(plain.substr(plain_at));
}

// The certificate of an OpenSSH public key line ("TYPE-cert-v01@openssh.com BASE64 ...")
// when it certifies `plain_blob`.
SshKey read_certificate(const std::string& line, const std::string& plain_blob) {
  const std::vector<std::string> fields = sshkey::split_white_space(line);
  const auto unreadable = [] { return SshKeyError("The signed certificate cannot be read"); };
  if (fields.size() < 2 || fields[0].find("-cert-") == std::string::npos) throw unreadable();
  const ssh_keytypes_e type = ssh_key_type_from_name(fields[0].c_str());
  const auto blob = base64_decode(fields[1]);
  ssh_key raw = nullptr;
  if (type == SSH_KEYTYPE_UNKNOWN || !blob ||
      ssh_pki_import_cert_base64(fields[1].c_str(), type, &raw) != SSH_OK)
    throw unreadable();
  SshKey certificate(raw);
  if (!certifies(*blob, plain_blob))
    throw SshKeyError("The signed certificate is not for this key");
  return certificate;
}

std::atomic<bool>& fips_fixed() {
  static std::atomic<bool> fixed{false};
  return fixed;
}

}  // namespace

KTRemotedSSHKey::KTRemotedSSHKey(RemotedSigning config, RemotedKeyOptions options)
    : KTSSHKeyPair({.type = configured_key_type(config)}),
      kt_config(std::move(config)),
      command(std::move(options.command)),
      comment(std::move(options.comment)) {
  username = std::move(options.username);
  generate_keys();
  sign_key();
}

void KTRemotedSSHKey::sign_key() {
  const Json answer =
      kt_config.remoted_sign_ssh(key_type_name(), public_key_base64(),
                                 {.command = command, .username = username, .comment = comment});
  if (!answered_success(answer)) throw SshKeyError(answered_error(answer));
  const auto given = answer.find("response");
  const Json response = given != answer.end() && given->is_object() ? *given : Json::object();
  const auto found = response.find("certificate");
  certificate = found != response.end() && found->is_string()
                    ? std::optional(found->get<std::string>())
                    : std::nullopt;
  port = answered_port(response);
  if (!certificate) throw SshKeyError("The signing answer holds no certificate");
  SshKey signed_key = read_certificate(*certificate, public_blob());
  if (ssh_pki_copy_cert_to_privkey(signed_key.get(), pk.get()) != SSH_OK)
    throw SshKeyError("Cannot attach the signed certificate to the key");
  certificate_key_ = std::move(signed_key);
}

std::shared_ptr<const RemotedKey> KTRemotedSSHKey::remoted_key() const {
  auto key = std::make_shared<RemotedKey>();
  key->port = port.value_or(22);
  key->username = username;
  key->pk.reset(ssh_key_dup(pk.get()));
  if (!key->pk || ssh_pki_copy_cert_to_privkey(certificate_key_.get(), key->pk.get()) != SSH_OK)
    throw SshKeyError("Cannot copy the remoted key");
  return key;
}

void fips_fix() { fips_fixed().store(true); }

std::string key_fingerprint(ssh_key key) {
  if (fips_fixed().load()) {
    char* raw = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &raw) != SSH_OK || !raw)
      throw SshKeyError("Cannot export the public key");
    sshkey::SshText text(raw);
    const auto blob = base64_decode(text.get());
    if (!blob) throw SshKeyError("Cannot export the public key");
    return KTSSHKeyPair::sha256fingerprint(*blob);
  }
  unsigned char* digest = nullptr;
  size_t size = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_MD5, &digest, &size) != 0)
    throw SshKeyError("The key's MD5 fingerprint is not available on this host");
  std::string bytes(reinterpret_cast<const char*>(digest), size);
  ssh_clean_pubkey_hash(&digest);
  return bytes;
}

bool keys_equal(ssh_key key, ssh_key other) {
  return key && other && ssh_key_cmp(key, other, SSH_KEY_CMP_PUBLIC) == 0;
}

}  // namespace kt
