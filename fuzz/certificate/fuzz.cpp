// kt-serverd's answer to remoted/sign_ssh: the certificate text and port a remoted key takes.
// "@CERT@" in the input stands for a certificate that ssh-keygen signed for this process's
// key, so inputs reach the paths past the certificate checks too.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fuzz.hpp"
#include "kt/host/utilities.hpp"
#include "kt/remote/remoted.hpp"

using kt::Json;

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The certificate of `key_line` from a fresh CA, in public-key-line form.
std::string sign_with_ssh_keygen(const std::filesystem::path& dir, const std::string& key_line) {
  const auto key = dir / "key.pub";
  kt::fuzz::write_file(key, key_line + "\n");
  const std::string ca = (dir / "ca").string();
  const std::string commands = "ssh-keygen -q -t ed25519 -N '' -f " + ca + " && ssh-keygen -q -s " +
                               ca + " -I fuzz -n root " + key.string() + " 2>/dev/null";
  if (std::system(commands.c_str()) != 0) abort();
  std::string certificate = read_text(dir / "key-cert.pub");
  while (!certificate.empty() && certificate.back() == '\n') certificate.pop_back();
  return certificate;
}

struct Signed {
  std::unique_ptr<kt::KTRemotedSSHKey> key;
  std::string certificate;
};

Signed make_signed_key(const std::filesystem::path& dir) {
  Signed made;
  kt::RemotedSigning signing;
  signing.get_segment = [](const std::string&, const std::string&) {
    return Json{{"kt_remoted_key_type", "ed25519"}};
  };
  signing.remoted_sign_ssh = [&](const std::string& type, const std::string& blob,
                                 const kt::CertificateRequest&) {
    made.certificate = sign_with_ssh_keygen(dir, type + " " + blob);
    return Json{{"success", true}, {"response", {{"certificate", made.certificate}}}};
  };
  made.key = std::make_unique<kt::KTRemotedSSHKey>(signing);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kt::fuzz::ScratchDir scratch;
  static const Signed made = make_signed_key(scratch.path());
  std::string text(kt::fuzz::text_of(data, size));
  for (auto at = text.find("@CERT@"); at != std::string::npos; at = text.find("@CERT@", at)) {
    text.replace(at, 6, made.certificate);
    at += made.certificate.size();
  }
  const Json answer = kt::decode(text).value_or(Json());
  kt::KTRemotedSSHKey& key = *made.key;
  // The same key without its certificate: libssh attaches one only to a key without one.
  key.pk.reset(ssh_key_dup(made.key->pk.get()));
  key.kt_config.remoted_sign_ssh = [&](const std::string&, const std::string&,
                                       const kt::CertificateRequest&) { return answer; };
  try {
    key.sign_key();
    if (!key.certificate) abort();
    const auto remoted = key.remoted_key();
    if (!remoted) abort();
  } catch (const kt::SshKeyError&) {
  }
  return 0;
}
