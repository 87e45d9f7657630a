#pragma once
// The remote-access service of the suite: a one-off key pair whose public key the local
// server daemon signs into an OpenSSH certificate (KTRemotedSSHKey), the switch for hosts in
// FIPS mode, and the unit template of the separate sshd that serves remoted connections.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kt/host/json.hpp"
#include "kt/remote/ssh.hpp"
#include "kt/remote/sshkey.hpp"

namespace kt {

// What a certificate is asked for besides the key; the daemon is sent null for what is none.
struct CertificateRequest {
  std::optional<std::string> command;   // a forced command
  std::optional<std::string> username;  // the login the certificate is for
  std::optional<std::string> comment;   // what the key is for
};

// What a remoted key needs of the server daemon.
struct RemotedSigning {
  // (collection, section): that section of the server configuration, an empty object when
  // the collection or the section is missing.
  std::function<Json(const std::string& collection, const std::string& section)> get_segment;
  // (key type name, base64 public key blob, request): the decoded answer of the daemon's
  // "remoted/sign_ssh". Failing to reach the daemon is the callable's to handle.
  std::function<Json(const std::string& key_type, const std::string& public_key,
                     const CertificateRequest& request)>
      remoted_sign_ssh;
};

// The two operations of any object that offers get_segment and remoted_sign_ssh with those
// arguments; the object lives as long as the operations do.
template <class Adapter>
RemotedSigning remoted_signing(std::shared_ptr<Adapter> adapter) {
  return RemotedSigning{
      [adapter](const std::string& collection, const std::string& section) {
        return Json(adapter->get_segment(collection, section));
      },
      [adapter](const std::string& key_type, const std::string& public_key,
                const CertificateRequest& request) {
        return Json(adapter->remoted_sign_ssh(key_type, public_key, request));
      }};
}

// A fresh key pair held in memory only, with the certificate the server daemon signed for it.
// Construction either yields a complete credential or throws (SshKeyError, or whatever the
// signing callable raises).
// What a remoted key's certificate is for; the fields are named when filled:
// KTRemotedSSHKey key(signing, {.comment = "Pushing upgrade tool to 'node[01-04]'"}).
struct RemotedKeyOptions {
  std::string username = "root";       // the login the certificate is for
  std::optional<std::string> command;  // a forced command for the certificate
  std::optional<std::string> comment;  // what the key is for
};

class KTRemotedSSHKey : public KTSSHKeyPair {
 public:
  explicit KTRemotedSSHKey(RemotedSigning config, RemotedKeyOptions options = {});

  // Sends the public key for signing and attaches the certificate to `pk`.
  void sign_key();
  const std::optional<std::string>& certificate_string() const { return certificate; }

  // What the SSH and SFTP clients take: port (22 when the answer named none), login name and
  // a copy of the key with its certificate.
  std::shared_ptr<const RemotedKey> remoted_key() const;

  RemotedSigning kt_config;
  std::optional<std::string> command;
  std::optional<std::string> comment;
  std::optional<int> port;
  std::optional<std::string> certificate;  // OpenSSH public-key-line form

 private:
  SshKey certificate_key_;
};

// ---- key identity in the SSH layer ---------------------------------------------------------

// From now on, for the rest of the process, key_fingerprint gives the FIPS-safe SHA-256
// fingerprint instead of the library's MD5 digest. There is no undo.
void fips_fix();

// The SSH layer's fingerprint of a key: the MD5 digest of its public blob (16 bytes), or after
// fips_fix the 43-character SHA-256 fingerprint text.
std::string key_fingerprint(ssh_key key);

// Whether both keys are present and have the same public components.
bool keys_equal(ssh_key key, ssh_key other);

// ---- the remoted sshd ----------------------------------------------------------------------

// systemd unit of a separate sshd; {service_name} and {config_file} are filled by plain text
// substitution.
inline constexpr std::string_view REMOTED_SSH_UNIT = R"(
[Unit]
Description=Kestrune {service_name} server process
After=network.target sshd-keygen.target kt-clientd.service
Requires=kt-clientd.service
Wants=sshd-keygen.target

[Service]
Type=notify
EnvironmentFile=-/etc/crypto-policies/back-ends/opensshserver.config
EnvironmentFile=-/etc/sysconfig/sshd
ExecStart=/usr/sbin/sshd -f {config_file} -D $OPTIONS $CRYPTO_POLICY
ExecReload=/bin/kill -HUP $MAINPID
KillMode=process
Restart=on-failure
RestartSec=42s

[Install]
WantedBy=multi-user.target
)";

}  // namespace kt
