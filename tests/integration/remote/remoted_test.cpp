// KTRemotedSSHKey against a signing double that signs like the server daemon, with
// `ssh-keygen -s` and a certificate authority made by ssh-keygen, and a real sshd that trusts
// that authority (TrustedUserCAKeys) but has none of the keys in its authorized_keys.
#include "kt/remote/remoted.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/private_mounts.hpp"
#include "fixtures/sshd/sshd_hosts.hpp"
#include "kt/remote/ssh.hpp"
#include "kt/host/utilities.hpp"
#include "fixtures/temp_dir.hpp"

namespace fs = std::filesystem;
using kt::Json;
using kt::KTRemotedSSHKey;
using kt::testing::SshdHosts;

namespace {

using kt::testing::TempDir;

// The remoted key makes the key directory of the user running the program when it is
// missing; a fresh /root in a private mount namespace keeps that off the machine. The
// checkout stays visible there (it may be a clone in root's home: the sshd fixture's stop
// script lies in it).
void enter_private_root_home() {
  // The static lambda runs once per process, so the two suites that call this share one tmpfs over
  // /root rather than stacking mounts.
  static const bool entered = [] {
    // Covers /root with an empty tmpfs of mode 0700, so any key directory made under it stays
    // inside this private namespace.
    kt::testing::hide_with_tmpfs("/root", "mode=0700");
    std::ofstream("/root/.bashrc");  // the sshd fixture hides this file behind an empty one
    return true;
  }();
  (void)entered;
}

// Runs a command, keeping the error text if it fails, and throws with the command name and that
// text.
void run_checked(const std::vector<std::string>& command) {
  kt::ExecOptions options;
  options.log = {};
  // RSA key generation alone can take many seconds on a loaded machine.
  options.timeout = 120.0;
  const kt::ExecResult result = kt::execute(command, options);
  if (result.error)
    throw std::runtime_error(command.front() + " failed: " + result.err.value_or(""));
}

// What one call to the signing endpoint received, kept so tests can check what the key sent.
struct SigningRequest {
  std::string key_type;
  std::string public_key;
  std::optional<std::string> command;
  std::optional<std::string> username;
  std::optional<std::string> comment;
};

// The server daemon's side: its configuration document and the signing endpoint, which signs
// with `ssh-keygen -s` unless the test set a canned answer.
class SigningDouble {
 public:
  SigningDouble(fs::path ca, Json config) : ca_(std::move(ca)), config_(std::move(config)) {}

  // Looks up the configuration at config_[collection][section]. If either level is missing it
  // answers an empty object, which the first key-type case relies on to reach the default type.
  Json get_segment(const std::string& collection, const std::string& section) const {
    if (!config_.contains(collection) || !config_[collection].contains(section))
      return Json::object();
    return config_[collection][section];
  }

  // Every call is recorded before answering, so request counts hold even when a canned answer is
  // returned.
  Json remoted_sign_ssh(const std::string& key_type, const std::string& public_key,
                        const kt::CertificateRequest& request) {
    requests.push_back({key_type, public_key, request.command, request.username, request.comment});
    // A canned answer goes back as it is and nothing is signed, so the CA path is never used.
    if (canned) return *canned;
    // The successful answer: a certificate line and kt_remoted_port 22, which the key reports as
    // its port.
    return Json{
        {"success", true},
        {"response",
         {{"certificate", sign(key_type + " " + public_key, request.command, request.username)},
          {"kt_remoted_port", 22}}}};
  }

  // An OpenSSH certificate for the public key line, as the daemon would make it.
  std::string sign(const std::string& public_line, const std::optional<std::string>& command,
                   const std::optional<std::string>& username) const {
    // Every call reuses the same request file name in this double's own work directory.
    const fs::path request = work_.path() / "request.pub";
    std::ofstream(request) << public_line << "\n";
    // The identity is "kt-remoted", and the certificate is valid from five minutes ago to ten
    // minutes ahead, so a small clock difference with sshd does not reject it.
    std::vector<std::string> keygen{"ssh-keygen", "-q",         "-s", ca_.string(),
                                    "-I",         "kt-remoted", "-V", "-5m:+10m"};
    // The principal is the login name sshd will accept the certificate for.
    if (username) keygen.insert(keygen.end(), {"-n", *username});
    // With force-command, sshd runs this command whatever the client asks for.
    if (command) keygen.insert(keygen.end(), {"-O", "force-command=" + *command});
    keygen.push_back(request.string());
    run_checked(keygen);
    // ssh-keygen writes the certificate beside the request as request-cert.pub.
    std::string certificate = kt::testing::read_text(work_.path() / "request-cert.pub");
    // Removed so a later call can never read this call's certificate.
    fs::remove(work_.path() / "request-cert.pub");
    // Only the first line is returned, without its newline.
    return certificate.substr(0, certificate.find('\n'));
  }

  std::vector<SigningRequest> requests;
  // When set, the signing endpoint returns this instead of signing.
  std::optional<Json> canned;

 private:
  fs::path ca_;
  Json config_;
  TempDir work_;
};

// Places a section where get_segment("config", "ssh") finds it.
Json ssh_config(const Json& section) { return Json{{"config", {{"ssh", section}}}}; }

// Makes an ed25519 CA without a passphrase. ssh-keygen writes the private key at the returned path
// and ".pub" beside it, and -s takes the private path.
fs::path make_ca(const fs::path& dir, const std::string& name) {
  const fs::path ca = dir / name;
  run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", ca.string()});
  return ca;
}

}  // namespace

// ---- logging in with the certificate -----------------------------------------------------------

class RemotedLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One host whose sshd trusts the CA in its state directory.
    hosts_ = std::make_unique<SshdHosts>(1);
    enter_private_root_home();
  }
  static void TearDownTestSuite() { hosts_.reset(); }

  // The certificate authority the test sshd trusts.
  static fs::path trusted_ca() { return hosts_->state() / "ca"; }

  // The client is built into the caller's unique_ptr so the returned reference stays valid after
  // this returns. It offers only the remoted key, and its timeout is 10. The command's success
  // flag is not returned; callers read errors, exit_code and stdout.
  static kt::KTSSHClient& run_remote(std::unique_ptr<kt::KTSSHClient>& client,
                                     const KTRemotedSSHKey& key, const std::string& command) {
    client = std::make_unique<kt::KTSSHClient>(
        SshdHosts::address(1),
        kt::SshClientOptions{.timeout = 10, .kt_remoted_key = key.remoted_key()});
    client->run_command(command);
    return *client;
  }
  static std::unique_ptr<SshdHosts> hosts_;
};
std::unique_ptr<SshdHosts> RemotedLogin::hosts_;

TEST_F(RemotedLogin, ConfiguredKeyTypeIsSignedAndItsCertificateLogsIn) {
  struct Case {
    Json config;
    std::string key_type;
    std::string type_name;
  };
  // With no config, or an empty ssh section, the key defaults to rsa. FIPS_TYPE is named
  // differently but asks for the same nistp256 ECDSA key as "ecdsa".
  const std::vector<Case> cases{
      {Json::object(), "rsa", "ssh-rsa"},
      {ssh_config(Json::object()), "rsa", "ssh-rsa"},
      {ssh_config({{"kt_remoted_key_type", "ed25519"}}), "ed25519", "ssh-ed25519"},
      {ssh_config({{"kt_remoted_key_type", "ecdsa"}}), "ecdsa", "ecdsa-sha2-nistp256"},
      {ssh_config({{"kt_remoted_key_type", std::string(kt::FIPS_TYPE)}}),
       std::string(kt::FIPS_TYPE), "ecdsa-sha2-nistp256"},
  };
  for (const Case& c : cases) {
    // A fresh double for each case, so requests holds only this key's call.
    auto signer = std::make_shared<SigningDouble>(trusted_ca(), c.config);
    // Constructing the key already asks for its certificate, which is why one request is checked
    // right after.
    KTRemotedSSHKey key(kt::remoted_signing(signer),
                        {.comment = "Pushing upgrade tool to 'node01'"});
    EXPECT_EQ(key.type, c.key_type);
    ASSERT_EQ(signer->requests.size(), 1u);
    const SigningRequest& request = signer->requests[0];
    EXPECT_EQ(request.key_type, c.type_name);
    // The public key goes out as the bare base64 blob, with its type sent separately in key_type.
    EXPECT_EQ(request.public_key, key.public_key_base64());
    // With no username given, the request asks for root.
    EXPECT_EQ(request.username, "root");
    EXPECT_EQ(request.command, std::nullopt);
    EXPECT_EQ(request.comment, "Pushing upgrade tool to 'node01'");
    ASSERT_TRUE(key.certificate_string());
    EXPECT_TRUE(key.certificate_string()->starts_with(c.type_name + "-cert-v01@openssh.com "))
        << *key.certificate;
    // 22 comes from kt_remoted_port in the double's answer.
    EXPECT_EQ(key.port, 22);
    EXPECT_EQ(key.username, "root");

    std::unique_ptr<kt::KTSSHClient> client;
    const kt::KTSSHClient& done = run_remote(client, key, "id -un");
    EXPECT_EQ(done.errors, std::vector<std::string>{}) << c.type_name;
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.stdout, std::vector<std::string>{"root"}) << c.type_name;
  }
  // The key lives in memory only; the user's key directory was made and holds nothing.
  struct stat status {};
  // After all five keys, /root/.ssh exists with mode 0700 and is empty, so no key was written to
  // disk.
  ASSERT_EQ(::stat("/root/.ssh", &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty("/root/.ssh"));
}

TEST_F(RemotedLogin, LoginNameAndForcedCommandReachTheCertificate) {
  auto signer = std::make_shared<SigningDouble>(trusted_ca(),
                                                ssh_config({{"kt_remoted_key_type", "ed25519"}}));
  // The username and forced command go into the request. No comment is given, so none is sent.
  KTRemotedSSHKey key(kt::remoted_signing(signer),
                      {.username = "kttest", .command = "echo forced-by-certificate"});
  EXPECT_EQ(signer->requests.at(0).username, "kttest");
  EXPECT_EQ(signer->requests.at(0).comment, std::nullopt);
  EXPECT_EQ(key.remoted_key()->username, "kttest");

  std::unique_ptr<kt::KTSSHClient> client;
  // The client asks for one command, but the certificate's force-command makes sshd run its own.
  const kt::KTSSHClient& done = run_remote(client, key, "echo asked-for-this");
  EXPECT_EQ(done.errors, std::vector<std::string>{});
  EXPECT_EQ(done.stdout, std::vector<std::string>{"forced-by-certificate"});
}

TEST_F(RemotedLogin, CertificateOfAnUntrustedAuthorityIsRefused) {
  TempDir dir;
  // A CA the sshd does not trust. Signing still succeeds locally, so only the login can fail.
  auto signer = std::make_shared<SigningDouble>(make_ca(dir.path(), "stranger-ca"), Json::object());
  KTRemotedSSHKey key(kt::remoted_signing(signer));
  std::unique_ptr<kt::KTSSHClient> client;
  const kt::KTSSHClient& done = run_remote(client, key, "id -un");
  // The refused login shows as one error carrying the usual authentication hint.
  ASSERT_EQ(done.errors.size(), 1u);
  EXPECT_NE(done.errors[0].find("Check SSH keys or use --password argument"), std::string::npos)
      << done.errors[0];
  EXPECT_TRUE(done.stdout.empty());
}

// ---- signing answers that give no credential --------------------------------------------------

class RemotedSigningAnswers : public ::testing::Test {
 protected:
  // Constructing a key makes the user's key directory, so these tests also need the private /root.
  static void SetUpTestSuite() { enter_private_root_home(); }
  TempDir dir_;
};

// Each unusable answer must end the constructor with SshKeyError carrying that case's message,
// after exactly one request.
TEST_F(RemotedSigningAnswers, EveryUnusableAnswerEndsConstructionWithItsMessage) {
  const fs::path ca = make_ca(dir_.path(), "ca");
  const fs::path other = dir_.path() / "other";
  // An unrelated RSA key. The certificate signed for it below is well formed but does not belong
  // to the key being built.
  run_checked({"ssh-keygen", "-q", "-t", "rsa", "-N", "", "-f", other.string()});
  SigningDouble helper(ca, Json::object());
  const std::string foreign_certificate = helper.sign(
      kt::testing::read_text(other.string() + ".pub"), std::nullopt, std::string("root"));

  struct Case {
    std::string name;
    Json answer;
    std::string message;
  };
  // An answer without success and without error gives an empty message. A success field that is
  // not the boolean true counts as failure and uses the error text.
  const std::vector<Case> cases{
      {"refused",
       {{"success", false}, {"error", "Remoted CA keys are missing"}},
       "Remoted CA keys are missing"},
      {"no success, no error", Json::object(), ""},
      {"success not a boolean", {{"success", "yes"}, {"error", "odd answer"}}, "odd answer"},
      {"no certificate",
       {{"success", true}, {"response", {{"kt_remoted_port", 2222}}}},
       "The signing answer holds no certificate"},
      {"no response", {{"success", true}}, "The signing answer holds no certificate"},
      {"unreadable certificate",
       {{"success", true}, {"response", {{"certificate", "ssh-rsa-cert-v01@openssh.com AAAA"}}}},
       "The signed certificate cannot be read"},
      {"plain public key",
       {{"success", true},
        {"response", {{"certificate", kt::testing::read_text(other.string() + ".pub")}}}},
       "The signed certificate cannot be read"},
      {"another key's certificate",
       {{"success", true}, {"response", {{"certificate", foreign_certificate}}}},
       "The signed certificate is not for this key"},
  };
  for (const Case& c : cases) {
    auto signer = std::make_shared<SigningDouble>(ca, Json::object());
    // The canned answer means this case's CA is never used to sign.
    signer->canned = c.answer;
    try {
      KTRemotedSSHKey key(kt::remoted_signing(signer));
      // ADD_FAILURE records the failure and lets the loop go on to the next case.
      ADD_FAILURE() << c.name << ": made a key";
    } catch (const kt::SshKeyError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    EXPECT_EQ(signer->requests.size(), 1u) << c.name;
  }
}

TEST_F(RemotedSigningAnswers, UnsupportedConfiguredTypeFailsBeforeAnythingIsSigned) {
  // The CA path does not exist; the dsa type must be refused before any signing could need it.
  auto signer = std::make_shared<SigningDouble>(dir_.path() / "no-ca",
                                                ssh_config({{"kt_remoted_key_type", "dsa"}}));
  try {
    KTRemotedSSHKey key(kt::remoted_signing(signer));
    FAIL() << "made a dsa key";
  } catch (const kt::SshKeyError& error) {
    EXPECT_STREQ(error.what(), "Unsupported key type: dsa");
  }
  EXPECT_TRUE(signer->requests.empty());
}

TEST_F(RemotedSigningAnswers, AnswerWithoutPortLeavesNoneAndClientsUseTheDefault) {
  auto signer = std::make_shared<SigningDouble>(make_ca(dir_.path(), "ca"),
                                                ssh_config({{"kt_remoted_key_type", "ed25519"}}));
  // Wraps the endpoint: it keeps a copy of the real signing function, calls it, then strips
  // kt_remoted_port from the answer.
  kt::RemotedSigning without_port = kt::remoted_signing(signer);
  const auto sign = without_port.remoted_sign_ssh;
  without_port.remoted_sign_ssh = [sign](const std::string& type, const std::string& key,
                                         const kt::CertificateRequest& request) {
    Json signed_answer = sign(type, key, request);
    signed_answer["response"].erase("kt_remoted_port");
    return signed_answer;
  };
  KTRemotedSSHKey key(without_port, {.username = "admin"});
  // The key keeps no port when the answer gives none. Only the client key built from it falls back
  // to 22.
  EXPECT_EQ(key.port, std::nullopt);
  const auto client_key = key.remoted_key();
  EXPECT_EQ(client_key->port, 22);
  EXPECT_EQ(client_key->username, "admin");
  // The client key carries the same private key the remoted key made.
  EXPECT_TRUE(kt::keys_equal(client_key->pk.get(), key.pk.get()));
}

TEST_F(RemotedSigningAnswers, FailureToReachTheSignerReachesTheCaller) {
  // The first function answers configuration requests with an empty object. The second stands for
  // a signing call that cannot reach the daemon.
  kt::RemotedSigning unreachable{
      [](const std::string&, const std::string&) { return Json::object(); },
      [](const std::string&, const std::string&, const kt::CertificateRequest&) -> Json {
        throw std::runtime_error("Could not reach kt-serverd");
      }};
  // The endpoint's exception leaves the constructor as a std::runtime_error or a type derived from
  // it.
  EXPECT_THROW(KTRemotedSSHKey key(unreachable), std::runtime_error);
}
