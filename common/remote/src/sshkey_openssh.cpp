// Private key texts: Ed25519 keys made by OpenSSL in the OpenSSH private key format, and RSA
// and ECDSA keys in OpenSSL's traditional PEM encodings.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <optional>
#include <cstring>
#include <memory>

#include "kt/host/base64.hpp"
#include "kt/remote/sshkey.hpp"
#include "sshkey_internal.hpp"

namespace kt::sshkey {

namespace {

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

[[noreturn]] void openssl_failure(const char* what) {
  throw SshKeyError(std::string("OpenSSL could not ") + what);
}

// SSH wire encoding (RFC 4251): big-endian uint32 and length-prefixed strings.
class WireWriter {
 public:
  ~WireWriter() { wipe(bytes_); }
  void u32(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes_ += static_cast<char>((value >> shift) & 0xff);
  }
  void string(std::string_view data) {
    u32(static_cast<uint32_t>(data.size()));
    bytes_.append(data);
  }
  void raw(std::string_view data) { bytes_.append(data); }
  std::size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// SSH wire decoding; a read past the end gives nothing.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}
  std::optional<uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    return value;
  }
  std::optional<std::string_view> string() {
    const auto size = u32();
    if (!size || *size > rest_.size()) return std::nullopt;
    const std::string_view data = rest_.substr(0, *size);
    rest_.remove_prefix(*size);
    return data;
  }
  bool skip(std::size_t size) {
    if (size > rest_.size()) return false;
    rest_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view rest_;
};

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kLineWidth = 70;  // what ssh-keygen writes
constexpr std::size_t kBlockSize = 8;   // of the cipher "none"

std::string ed25519_public_blob(std::string_view public_key) {
  WireWriter blob;
  blob.string(kEd25519);
  blob.string(public_key);
  return blob.bytes();
}

std::string armour(const std::string& body) {
  std::string encoded = base64_encode(body);
  std::string text = std::string(kBegin) + "\n";
  for (std::size_t at = 0; at < encoded.size(); at += kLineWidth)
    text += encoded.substr(at, kLineWidth) + "\n";
  text += kEnd;
  wipe(encoded);
  return text;
}

// The base64 between the armour lines, white space dropped and padded to whole groups, read
// as libssh reads it: the header opens the text, the footer may follow anywhere.
std::optional<std::string> armoured_body(std::string_view text) {
  if (!text.starts_with(kBegin)) return std::nullopt;
  std::size_t at = kBegin.size();
  while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  const std::size_t end = text.find(kEnd, at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  for (; at < end; ++at)
    if (!std::isspace(static_cast<unsigned char>(text[at]))) body += text[at];
  while (body.size() % 4 > 1) body += '=';
  return body;
}

// A wire string as libssh compares it: up to its first NUL.
std::string_view c_text(std::string_view data) { return data.substr(0, data.find('\0')); }

// Whether the decoded key file holds its one key in clear under a type libssh does not know.
bool clear_key_of_unknown_type(std::string_view file_bytes) {
  WireReader file(file_bytes);
  if (!file.skip(kMagic.size())) return false;
  const auto cipher = file.string();
  const auto kdf = file.string();
  const auto kdf_options = file.string();
  const auto count = file.u32();
  const auto public_key = file.string();
  const auto secret = file.string();
  if (!cipher || !kdf || !kdf_options || !count || !public_key || !secret) return false;
  if (c_text(*cipher) != "none" || *count != 1) return false;
  WireReader keys(*secret);
  const auto check = keys.u32();
  const auto check_again = keys.u32();
  const auto type = keys.string();
  if (!check || !check_again || !type || *check != *check_again) return false;
  return ssh_key_type_from_name(std::string(c_text(*type)).c_str()) == SSH_KEYTYPE_UNKNOWN;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

void SshTextDeleter::operator()(char* text) const noexcept {
  if (!text) return;
  OPENSSL_cleanse(text, std::strlen(text));
  ssh_string_free_char(text);
}

void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

bool names_unknown_private_type(std::string_view text) {
  std::optional<std::string> body = armoured_body(text);
  if (!body) return false;
  std::optional<std::string> bytes = base64_decode(*body);
  wipe(*body);
  if (!bytes) return false;
  const bool unknown = clear_key_of_unknown_type(*bytes);
  wipe(*bytes);
  return unknown;
}

std::string openssh_ed25519_text(std::string_view seed, std::string_view public_key,
                                 uint32_t check) {
  WireWriter secret;
  secret.u32(check);
  secret.u32(check);
  secret.string(kEd25519);
  secret.string(public_key);
  std::string expanded =
      std::string(seed) + std::string(public_key);  // OpenSSH keeps seed and public key
  secret.string(expanded);
  wipe(expanded);
  secret.string("");  // comment
  for (char pad = 1; secret.size() % kBlockSize != 0; ++pad) secret.raw(std::string_view(&pad, 1));

  WireWriter file;
  file.raw(kMagic);
  file.string("none");  // cipher
  file.string("none");  // key derivation
  file.string("");      // its options
  file.u32(1);          // number of keys
  file.string(ed25519_public_blob(public_key));
  file.string(secret.bytes());
  return armour(file.bytes());
}

std::string generate_ed25519_openssh() {
  EvpKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) openssl_failure("make an Ed25519 key");
  std::array<unsigned char, 32> seed{};
  std::array<unsigned char, 32> public_key{};
  std::size_t seed_size = seed.size();
  std::size_t public_size = public_key.size();
  uint32_t check = 0;
  const bool ok = EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seed_size) == 1 &&
                  EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_size) == 1 &&
                  seed_size == seed.size() && public_size == public_key.size() &&
                  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) == 1;
  std::string text;
  if (ok) {
    text = openssh_ed25519_text(
        std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()),
        std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()),
        check);
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!ok) openssl_failure("read the Ed25519 key");
  return text;
}

std::string libssh_private_text(ssh_key key) {
  char* raw = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &raw) != SSH_OK || !raw)
    throw SshKeyError("Cannot export the private key");
  SshText text(raw);
  return std::string(text.get());
}

std::string traditional_pem(ssh_key key) {
  std::string pkcs8 = libssh_private_text(key);
  Bio in(BIO_new_mem_buf(pkcs8.data(), static_cast<int>(pkcs8.size())));
  if (!in) openssl_failure("hold the private key");
  EvpKey parsed(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  in.reset();
  wipe(pkcs8);
  if (!parsed) openssl_failure("read the private key");
  Bio out(BIO_new(BIO_s_secmem()));
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), parsed.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1)
    openssl_failure("write the private key");
  return bio_text(out.get());
}

}  // namespace kt::sshkey
