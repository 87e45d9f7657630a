// The client's cryptography of one SSH login, and nothing else, with OpenSSL in a loop: what a
// login costs the client at the least, whatever the program around it. Per login, as kt's
// logins to the benchmark's hosts do it (curve25519-sha256, Ed25519 host keys, an Ed25519 user
// key):
//   - X25519: the client's key pair made, and the shared secret derived from the server's
//     public key;
//   - the exchange hash (SHA-256 over both versions, both KEXINIT payloads, the host key, both
//     public keys and the secret) and the six keys derived from it (two SHA-256 each, enough
//     for chacha20-poly1305's 64-byte keys);
//   - the host key read from its 32 bytes and its Ed25519 signature of the exchange hash
//     checked;
//   - the user key's Ed25519 signature of the login request.
// The server's part (its key pair, its signature) is made once before the loop: it is the
// server's cost. The host key check uses one signature made then; checking it costs what
// checking the login's own would.
//
// Prints "MS ms of CPU per login" and the split, CPU time (user + system) over --logins.
#include <openssl/evp.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bytes = std::vector<unsigned char>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

Pkey generate(int type) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* key = nullptr;
  check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &key) == 1, "keygen");
  return Pkey(key);
}

Bytes raw_public(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t size = out.size();
  check(EVP_PKEY_get_raw_public_key(key, out.data(), &size) == 1, "public key");
  out.resize(size);
  return out;
}

Bytes derive(EVP_PKEY* mine, EVP_PKEY* theirs) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine, nullptr));
  Bytes secret(32);
  std::size_t size = secret.size();
  check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), theirs) == 1 &&
            EVP_PKEY_derive(ctx.get(), secret.data(), &size) == 1,
        "derive");
  return secret;
}

Bytes sign(EVP_PKEY* key, const Bytes& message) {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes signature(64);
  std::size_t size = signature.size();
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) == 1,
        "sign");
  return signature;
}

bool verify(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// SSH's wire forms: a string with its 32-bit length, an mpint from unsigned big-endian bytes.
void put_string(Bytes& out, std::string_view bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(n >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_string(Bytes& out, const Bytes& bytes) {
  put_string(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
void put_mpint(Bytes& out, const Bytes& value) {
  std::size_t skip = 0;
  while (skip < value.size() && value[skip] == 0) ++skip;
  Bytes body(value.begin() + static_cast<std::ptrdiff_t>(skip), value.end());
  if (!body.empty() && (body[0] & 0x80)) body.insert(body.begin(), 0);
  put_string(out, body);
}

Bytes sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int size = 0;
  check(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1, "digest");
  return digest;
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a login hashes besides its keys; the KEXINIT payloads about a kilobyte each, as the
// peers' are (a few hundred bytes more or less change the cost by microseconds).
struct Transcript {
  std::string client_version = "SSH-2.0-libssh_0.10.6";
  std::string server_version = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10";
  std::string client_kexinit = std::string(900, 'c');
  std::string server_kexinit = std::string(1100, 's');
};

struct Split {
  double x25519 = 0, hashes = 0, host_key = 0, user_key = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times the client's cryptography of one SSH login with OpenSSL."};
  int logins = 2000;
  app.add_option("--logins", logins, "how many logins to compute")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  try {
    const Transcript transcript;
    // The server's side, once.
    const Pkey host_key = generate(EVP_PKEY_ED25519);
    const Pkey server_ephemeral = generate(EVP_PKEY_X25519);
    const Bytes host_public = raw_public(host_key.get());
    Bytes host_blob;
    put_string(host_blob, "ssh-ed25519");
    put_string(host_blob, host_public);
    const Bytes server_q = raw_public(server_ephemeral.get());
    const Bytes server_hash(32, 0x5a);
    const Bytes server_signature = sign(host_key.get(), server_hash);
    const Pkey user_key = generate(EVP_PKEY_ED25519);
    Bytes user_blob;
    put_string(user_blob, "ssh-ed25519");
    put_string(user_blob, raw_public(user_key.get()));

    Split split;
    const double start = cpu_seconds();
    for (int i = 0; i < logins; ++i) {
      double t0 = cpu_seconds();
      const Pkey mine = generate(EVP_PKEY_X25519);
      const Bytes client_q = raw_public(mine.get());
      const Bytes secret = derive(mine.get(), server_ephemeral.get());
      double t1 = cpu_seconds();
      split.x25519 += t1 - t0;

      Bytes exchange;
      put_string(exchange, transcript.client_version);
      put_string(exchange, transcript.server_version);
      put_string(exchange, transcript.client_kexinit);
      put_string(exchange, transcript.server_kexinit);
      put_string(exchange, host_blob);
      put_string(exchange, client_q);
      put_string(exchange, server_q);
      Bytes k;
      put_mpint(k, secret);
      exchange.insert(exchange.end(), k.begin(), k.end());
      const Bytes hash = sha256(exchange);
      const Bytes& session_id = hash;  // the first exchange's hash
      for (char letter = 'A'; letter <= 'F'; ++letter) {
        Bytes input = k;
        input.insert(input.end(), hash.begin(), hash.end());
        input.push_back(static_cast<unsigned char>(letter));
        input.insert(input.end(), session_id.begin(), session_id.end());
        Bytes key = sha256(input);
        Bytes more = k;
        more.insert(more.end(), hash.begin(), hash.end());
        more.insert(more.end(), key.begin(), key.end());
        const Bytes second = sha256(more);
        key.insert(key.end(), second.begin(), second.end());
        check(key.size() == 64, "key size");
      }
      double t2 = cpu_seconds();
      split.hashes += t2 - t1;

      const Pkey presented(
          EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, host_public.data(), host_public.size()));
      check(presented && verify(presented.get(), server_hash, server_signature), "host key signature");
      double t3 = cpu_seconds();
      split.host_key += t3 - t2;

      Bytes request;
      put_string(request, session_id);
      request.push_back(50);  // SSH_MSG_USERAUTH_REQUEST
      put_string(request, "root");
      put_string(request, "ssh-connection");
      put_string(request, "publickey");
      request.push_back(1);
      put_string(request, "ssh-ed25519");
      put_string(request, user_blob);
      const Bytes signature = sign(user_key.get(), request);
      check(signature.size() == 64, "user signature");
      split.user_key += cpu_seconds() - t3;
    }
    const double per_login = (cpu_seconds() - start) * 1000 / logins;
    const auto ms = [logins](double seconds) { return seconds * 1000 / logins; };
    fmt::print("{:.4f} ms of CPU per login ({} logins): X25519 {:.4f}, exchange hash and keys {:.4f}, "
               "host key check {:.4f}, user key signature {:.4f}\n",
               per_login, logins, ms(split.x25519), ms(split.hashes), ms(split.host_key), ms(split.user_key));
  } catch (const std::exception& e) {
    fmt::print(stderr, "{} failed\n", e.what());
    return 1;
  }
  return 0;
}
