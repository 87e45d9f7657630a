// Key files written by KTSSHKeyPair against OpenSSH itself: ssh-keygen reads them, the ssh
// client logs in with them to a real sshd, and keys that OpenSSH made (protected or not) load
// the way the key pair reports them. Ownership and modes on real files, as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/sshd/sshd_hosts.hpp"
#include "kt/remote/sshkey.hpp"
#include "fixtures/temp_dir.hpp"

namespace fs = std::filesystem;
using kt::KTSSHKeyPair;
using kt::testing::SshdHosts;

namespace {

using kt::testing::TempDir;

struct Output {
  int status = 0;
  std::string text;  // standard output and standard error
};

// A shell command line made of trusted test values.
Output run(const std::string& command) {
  Output result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.text.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// "TYPE BASE64" of a public key line.
std::string type_and_key(const std::string& line) {
  std::istringstream in(line);
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

struct stat stat_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("stat " + path.string());
  return status;
}

struct KindCase {
  std::string type;
  std::string type_name;
  std::string pem_header;
};

const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> cases{
      {"rsa", "ssh-rsa", "-----BEGIN RSA PRIVATE KEY-----"},
      {"ecdsa", "ecdsa-sha2-nistp256", "-----BEGIN EC PRIVATE KEY-----"},
      {std::string(kt::FIPS_TYPE), "ecdsa-sha2-nistp256", "-----BEGIN EC PRIVATE KEY-----"},
      {"ed25519", "ssh-ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----"},
  };
  return cases;
}

}  // namespace

TEST(KeyFiles, WrittenKeysAreReadBySshKeygenAndLoadBack) {
  for (const KindCase& c : kinds()) {
    TempDir dir;
    KTSSHKeyPair pair(
        {.type = c.type, .path = dir.path() / "keys", .uid = 0, .gid = 0, .homedir = "/root"});
    pair.generate_keys();
    pair.write_key_pair();

    const std::string private_text = kt::testing::read_text(pair.private_keyfile);
    EXPECT_EQ(first_line(private_text), c.pem_header) << c.type;
    EXPECT_TRUE(private_text.ends_with("PRIVATE KEY-----\n")) << c.type;
    EXPECT_EQ(private_text, pair.priv_key_string() + (c.type == "ed25519" ? "\n" : "")) << c.type;
    EXPECT_EQ(stat_of(pair.private_keyfile).st_mode & 0777, 0600u) << c.type;

    const std::string public_line = first_line(kt::testing::read_text(pair.public_keyfile));
    EXPECT_TRUE(public_line.starts_with(c.type_name + " ")) << public_line;
    const Output derived = run("ssh-keygen -y -f " + pair.private_keyfile.string());
    ASSERT_EQ(derived.status, 0) << c.type << ": " << derived.text;
    EXPECT_EQ(type_and_key(derived.text), type_and_key(public_line)) << c.type;

    const Output listed = run("ssh-keygen -l -E sha256 -f " + pair.private_keyfile.string());
    KTSSHKeyPair reread(
        {.type = c.type, .path = dir.path() / "keys", .uid = 0, .gid = 0, .homedir = "/root"});
    ASSERT_TRUE(reread.load_from_file()) << reread.key_message.value_or("");
    EXPECT_TRUE(reread.key_present);
    EXPECT_NE(listed.text.find("SHA256:" + *reread.fingerprint + " "), std::string::npos)
        << listed.text;
    EXPECT_EQ(reread.public_key_base64(), pair.public_key_base64());
  }
}

TEST(KeyFiles, LoadedEd25519KeyIsWrittenAgainInOpenSshForm) {
  TempDir dir;
  ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + (dir.path() / "id_ed25519").string()).status,
            0);
  KTSSHKeyPair pair(
      {.type = "ed25519", .path = dir.path(), .uid = 0, .gid = 0, .homedir = "/root"});
  ASSERT_TRUE(pair.load_from_file());
  const fs::path copy = dir.path() / "copy";
  std::ofstream(copy) << pair.priv_key_string() << "\n";
  ::chmod(copy.c_str(), 0600);
  const Output derived = run("ssh-keygen -y -f " + copy.string());
  ASSERT_EQ(derived.status, 0) << derived.text;
  EXPECT_EQ(type_and_key(derived.text),
            type_and_key(kt::testing::read_text(dir.path() / "id_ed25519.pub")));
}

TEST(KeyFiles, WritingOverAnOpenPrivateKeyFileClosesItFirst) {
  TempDir dir;
  KTSSHKeyPair pair({.type = "ecdsa", .path = dir.path(), .uid = 0, .gid = 0, .homedir = "/root"});
  std::ofstream(pair.private_keyfile) << "old";
  ::chmod(pair.private_keyfile.c_str(), 0644);
  pair.generate_keys();
  pair.write_key_pair();
  EXPECT_EQ(stat_of(pair.private_keyfile).st_mode & 0777, 0600u);
}

// ---- loading what cannot be used -------------------------------------------------------------

TEST(LoadFromFile, EveryFailureIsReportedOnThePair) {
  struct Case {
    std::string name;
    std::string make;  // shell commands run in the key directory
    bool present;
    std::string message_start;
    std::string message_part;
  };
  const std::vector<Case> cases{
      {"missing", "true", false, "Key file {file} does not exist", ""},
      {"OpenSSH with passphrase", "ssh-keygen -q -t rsa -N kt-secret -f id_rsa", true,
       "Private key can't have a passcode {file}: ", "passphrase"},
      {"PEM with passphrase", "ssh-keygen -q -t rsa -m PEM -N kt-secret -f id_rsa", true,
       "Private key can't have a passcode {file}: ", "passphrase"},
      {"not a key", "echo 'hello there' > id_rsa", true,
       "Can't parse existing private key {file}: ", "RSA"},
      {"another kind", "ssh-keygen -q -t ed25519 -N '' -f id_rsa", true,
       "Can't parse existing private key {file}: ", "ssh-ed25519"},
      {"unreadable", "mkdir id_rsa", false, "{file}: ", "directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(run("cd " + dir.path().string() + " && " + c.make).status, 0) << c.name;
    KTSSHKeyPair pair({.type = "rsa", .path = dir.path(), .uid = 0, .gid = 0, .homedir = "/root"});
    EXPECT_FALSE(pair.load_from_file()) << c.name;
    EXPECT_FALSE(pair.key_valid) << c.name;
    EXPECT_EQ(pair.key_present, c.present) << c.name;
    EXPECT_EQ(pair.pk, nullptr) << c.name;
    std::string start = c.message_start;
    start.replace(start.find("{file}"), 6, pair.private_keyfile.string());
    const std::string message = pair.key_message.value_or("");
    EXPECT_TRUE(message.starts_with(start)) << c.name << ": " << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find("kt-secret"), std::string::npos);
  }
}

// ---- ownership and modes ---------------------------------------------------------------------

TEST(Permissions, FixPermsGivesEveryItemItsOwnerAndMode) {
  TempDir dir;
  const uid_t owner = 4321;
  const gid_t group = 4322;
  const fs::path keys = dir.path() / "keys";
  KTSSHKeyPair pair({.type = "ed25519",
                     .path = keys,
                     .username = std::string("kt-nobody"),
                     .uid = owner,
                     .gid = group,
                     .homedir = dir.path().string()});
  EXPECT_EQ(stat_of(keys).st_uid, owner);  // the new key directory already belongs to the user
  pair.generate_keys();
  pair.write_key_pair();
  ::chmod(keys.c_str(), 02755);
  EXPECT_FALSE(pair.check_perms());

  pair.fix_perms();
  EXPECT_TRUE(pair.check_perms());
  const std::vector<std::pair<fs::path, mode_t>> expected{{keys, 0700},
                                                          {pair.private_keyfile, 0600},
                                                          {pair.public_keyfile, 0644},
                                                          {pair.authorized_keyfile, 0644}};
  for (const auto& [item, mode] : expected) {
    const struct stat status = stat_of(item);
    EXPECT_EQ(status.st_mode & 07777, mode) << item;
    EXPECT_EQ(status.st_uid, owner) << item;
    EXPECT_EQ(status.st_gid, group) << item;
  }
  EXPECT_EQ(fs::file_size(pair.authorized_keyfile), 0u);

  // Rewrites keep the owner; appends leave ownership alone.
  ::chown(pair.authorized_keyfile.c_str(), 0, 0);
  pair.add_to_authorized();
  EXPECT_EQ(stat_of(pair.authorized_keyfile).st_uid, 0u);
  ASSERT_TRUE(pair.remove_from_authorized(KTSSHKeyPair::sha256fingerprint(pair.public_blob())));
  EXPECT_EQ(stat_of(pair.authorized_keyfile).st_uid, owner);
  EXPECT_TRUE(pair.check_perms());
}

TEST(Permissions, FixPermsStopsAtAMissingKeyFileAfterFixingWhatCameBefore) {
  TempDir dir;
  const fs::path keys = dir.path() / "keys";
  KTSSHKeyPair pair({.type = "rsa",
                     .path = keys,
                     .username = std::string("kt-nobody"),
                     .uid = 4321,
                     .gid = 4321,
                     .homedir = dir.path().string()});
  pair.generate_keys();
  pair.write_key_pair();
  fs::remove(pair.public_keyfile);
  ::chmod(keys.c_str(), 0755);
  try {
    pair.fix_perms();
    FAIL() << "fixed a missing file";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find(pair.public_keyfile.string()), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(stat_of(keys).st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(pair.private_keyfile).st_uid, 4321u);
  EXPECT_FALSE(fs::exists(pair.authorized_keyfile));
}

// ---- a real sshd -----------------------------------------------------------------------------

class SshdLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hosts_ = std::make_unique<SshdHosts>(1); }
  static void TearDownTestSuite() { hosts_.reset(); }

  // Logs in to the test host with OpenSSH's own client and nothing but `identity`.
  static Output ssh_with(const fs::path& identity) {
    return run(
        "ssh -F /dev/null -i " + identity.string() +
        " -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o PasswordAuthentication=no"
        " -o ConnectTimeout=10 -o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile=" +
        hosts_->known_hosts().string() + " root@" + SshdHosts::address(1) + " echo logged-in");
  }
  static std::unique_ptr<SshdHosts> hosts_;
};
std::unique_ptr<SshdHosts> SshdLogin::hosts_;

TEST_F(SshdLogin, GeneratedKeysLogInOnceAuthorizedAndNoLongerOnceRemoved) {
  for (const KindCase& c : kinds()) {
    // The server reads the fixture's authorized_keys, beside which the keys are written.
    KTSSHKeyPair pair(
        {.type = c.type, .path = hosts_->state(), .uid = 0, .gid = 0, .homedir = "/root"});
    pair.generate_keys();
    pair.write_key_pair();
    EXPECT_NE(ssh_with(pair.private_keyfile).status, 0)
        << c.type << " logged in before it was authorized";

    pair.add_to_authorized();
    ASSERT_TRUE(pair.is_pubkey_authorized());
    const Output login = ssh_with(pair.private_keyfile);
    EXPECT_EQ(login.status, 0) << c.type << ": " << login.text;
    EXPECT_NE(login.text.find("logged-in"), std::string::npos) << login.text;

    ASSERT_TRUE(pair.remove_from_authorized(KTSSHKeyPair::sha256fingerprint(pair.public_blob())));
    EXPECT_NE(ssh_with(pair.private_keyfile).status, 0) << c.type << " still logs in";
    fs::remove(pair.private_keyfile);
    fs::remove(pair.public_keyfile);
  }
}

TEST_F(SshdLogin, ReplacedKeyTakesOverTheLogin) {
  KTSSHKeyPair old_pair(
      {.type = "ed25519", .path = hosts_->state(), .uid = 0, .gid = 0, .homedir = "/root"});
  old_pair.generate_keys();
  old_pair.write_key_pair();
  old_pair.add_to_authorized();
  TempDir dir;
  KTSSHKeyPair new_pair(
      {.type = "ecdsa", .path = dir.path(), .uid = 0, .gid = 0, .homedir = "/root"});
  new_pair.generate_keys();
  new_pair.write_key_pair();
  ASSERT_EQ(ssh_with(old_pair.private_keyfile).status, 0);

  ASSERT_TRUE(
      old_pair.replace_authorized_key(KTSSHKeyPair::sha256fingerprint(old_pair.public_blob()),
                                      new_pair.pub_key_string("replacement")));
  EXPECT_NE(ssh_with(old_pair.private_keyfile).status, 0);
  const Output login = ssh_with(new_pair.private_keyfile);
  EXPECT_EQ(login.status, 0) << login.text;
  // The fixture's own keys are still there, untouched.
  EXPECT_EQ(old_pair.parse_authorized_keys().size(), 3u);
  ASSERT_TRUE(
      old_pair.remove_from_authorized(KTSSHKeyPair::sha256fingerprint(new_pair.public_blob())));
  fs::remove(old_pair.private_keyfile);
  fs::remove(old_pair.public_keyfile);
}
