// KTSSHKeyPair without a server: authorized_keys line classes and rewrites, fingerprints
// checked against ssh-keygen, construction rules, check_perms on files of this user.
#include "kt/remote/sshkey.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kt/host/base64.hpp"
#include "kt/remote/remoted.hpp"
#include "fixtures/temp_dir.hpp"

namespace fs = std::filesystem;
using kt::AuthorizedLineKind;
using kt::KTSSHKeyPair;

namespace {

using kt::testing::TempDir;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// Standard output of a shell command line made of trusted test values; fails the test when
// the command fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// A key made by ssh-keygen: its public key line and ssh-keygen's own SHA-256 and MD5 views.
struct ReferenceKey {
  fs::path private_file;
  std::string type_name;
  std::string base64;
  std::string sha256;   // without "SHA256:"
  std::string md5_hex;  // without "MD5:", colons removed
};

ReferenceKey make_reference_key(const fs::path& dir, const std::string& type,
                                const std::string& name) {
  ReferenceKey key;
  key.private_file = dir / name;
  run("ssh-keygen -q -t " + type + " -N '' -C ref -f " + key.private_file.string());
  std::istringstream line(read_text(key.private_file.string() + ".pub"));
  line >> key.type_name >> key.base64;
  const std::string listed =
      run("ssh-keygen -l -E sha256 -f " + key.private_file.string() + ".pub");
  std::smatch match;
  if (!std::regex_search(listed, match, std::regex("SHA256:([A-Za-z0-9+/]+)")))
    throw std::runtime_error(listed);
  key.sha256 = match[1];
  const std::string md5 = run("ssh-keygen -l -E md5 -f " + key.private_file.string() + ".pub");
  if (!std::regex_search(md5, match, std::regex("MD5:([0-9a-f:]+)"))) throw std::runtime_error(md5);
  key.md5_hex = std::regex_replace(match[1].str(), std::regex(":"), "");
  return key;
}

std::string hex(const std::string& bytes) {
  std::string text;
  char part[3];
  for (unsigned char c : bytes) {
    std::snprintf(part, sizeof part, "%02x", c);
    text += part;
  }
  return text;
}

// A key pair of this process's user whose key directory is `dir`.
KTSSHKeyPair pair_in(const fs::path& dir, const std::string& type = "rsa") {
  return KTSSHKeyPair({.type = type,
                       .path = dir,
                       .uid = ::getuid(),
                       .gid = ::getgid(),
                       .homedir = "/nonexistent-home"});
}

}  // namespace

// ---- line classes ----------------------------------------------------------------------------

TEST(AuthorizedLines, ClassesFollowSpacesCommentsAndFieldCounts) {
  struct Case {
    std::string line;
    AuthorizedLineKind kind;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases{
      {"", AuthorizedLineKind::not_key, {}},
      {"\n", AuthorizedLineKind::not_key, {}},
      {"ssh-rsa\n", AuthorizedLineKind::not_key, {}},
      {"ssh-rsa\tAAAA\tcomment\n", AuthorizedLineKind::not_key, {}},
      {"#no-space-comment\n", AuthorizedLineKind::not_key, {}},
      {"# a comment line\n", AuthorizedLineKind::comment, {}},
      {"#ssh-rsa AAAA\n", AuthorizedLineKind::comment, {}},
      {"ssh-rsa \n", AuthorizedLineKind::malformed, {}},
      {"   \n", AuthorizedLineKind::malformed, {}},
      {" ssh-rsa\n", AuthorizedLineKind::malformed, {}},
      {"ssh-rsa AAAA\n", AuthorizedLineKind::key, {"ssh-rsa", "AAAA"}},
      {"  ssh-rsa \t AAAA  two  words \r\n",
       AuthorizedLineKind::key,
       {"ssh-rsa", "AAAA", "two", "words"}},
      {"from=\"10.0.0.1\" ssh-rsa AAAA x",
       AuthorizedLineKind::key,
       {"from=\"10.0.0.1\"", "ssh-rsa", "AAAA", "x"}},
  };
  for (const Case& c : cases) {
    const kt::AuthorizedLine parsed = kt::classify_authorized_line(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << "line: '" << c.line << "'";
    EXPECT_EQ(parsed.fields, c.fields) << "line: '" << c.line << "'";
  }
}

TEST(PublicKeyLine, MalformedLinesAreRefusedWithTheReason) {
  TempDir dir;
  const ReferenceKey rsa = make_reference_key(dir.path(), "rsa", "rsa");
  const ReferenceKey ed = make_reference_key(dir.path(), "ed25519", "ed");
  struct Case {
    std::string line;
    std::string message_part;  // empty: accepted
  };
  const std::vector<Case> cases{
      {rsa.type_name + " " + rsa.base64, ""},
      {rsa.type_name + " " + rsa.base64 + " some comment\n", ""},
      {rsa.type_name, "Not enough fields"},
      {rsa.type_name + " " + ed.base64 + " c",
       "names key type ssh-rsa but its key is of type ssh-ed25519"},
      {"ssh-ed25519 not*base64 c", "not base64"},
      {"ssh-ed25519 AAAA c", "no SSH key blob"},
      {rsa.type_name + " " + rsa.base64 + " c\n" + ed.type_name + " " + ed.base64, "line break"},
  };
  for (const Case& c : cases) {
    if (c.message_part.empty()) {
      EXPECT_NO_THROW(kt::check_public_key_line(c.line)) << c.line;
      continue;
    }
    try {
      kt::check_public_key_line(c.line);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const kt::SshKeyError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

// ---- fingerprints --------------------------------------------------------------------------

TEST(Fingerprints, MatchSshKeygenForEveryKeyKind) {
  TempDir dir;
  for (const std::string type : {"rsa", "ecdsa", "ed25519"}) {
    const ReferenceKey key = make_reference_key(dir.path(), type, "key_" + type);
    const std::string fingerprint = KTSSHKeyPair::sha256fingerprint(*kt::base64_decode(key.base64));
    EXPECT_EQ(fingerprint, key.sha256) << type;
    EXPECT_EQ(fingerprint.size(), 43u);
    EXPECT_NE(fingerprint.back(), '=');
  }
}

TEST(Fingerprints, LoadedKeyCarriesItsFingerprintAndGeneratingKeepsIt) {
  TempDir dir;
  const ReferenceKey key = make_reference_key(dir.path(), "ed25519", "id_ed25519");
  KTSSHKeyPair pair = pair_in(dir.path(), "ed25519");
  ASSERT_TRUE(pair.load_from_file()) << pair.key_message.value_or("");
  EXPECT_EQ(pair.fingerprint, key.sha256);
  EXPECT_EQ(pair.key_type_name(), "ssh-ed25519");
  EXPECT_EQ(pair.public_key_base64(), key.base64);
  pair.generate_keys();
  EXPECT_EQ(pair.fingerprint, key.sha256);
  EXPECT_NE(pair.public_key_base64(), key.base64);
}

TEST(Fingerprints, FipsFixSwitchesTheLayerFromMd5ToSha256ForGood) {
  TempDir dir;
  const ReferenceKey key = make_reference_key(dir.path(), "ecdsa", "id_ecdsa");
  KTSSHKeyPair first = pair_in(dir.path(), "ecdsa");
  KTSSHKeyPair second = pair_in(dir.path(), "ecdsa");
  ASSERT_TRUE(first.load_from_file());
  ASSERT_TRUE(second.load_from_file());

  EXPECT_EQ(hex(kt::key_fingerprint(first.pk.get())), key.md5_hex);
  kt::fips_fix();
  EXPECT_EQ(kt::key_fingerprint(first.pk.get()), key.sha256);
  EXPECT_EQ(kt::key_fingerprint(second.pk.get()), kt::key_fingerprint(first.pk.get()));
  EXPECT_TRUE(kt::keys_equal(first.pk.get(), second.pk.get()));
  EXPECT_FALSE(kt::keys_equal(first.pk.get(), nullptr));
  second.generate_keys();
  EXPECT_FALSE(kt::keys_equal(first.pk.get(), second.pk.get()));
}

// ---- loading ----------------------------------------------------------------------------------

// An ssh-keygen Ed25519 key file with its decoded body changed by `change`, written back in
// 70-column base64 lines, optionally without the final "=" padding.
void rewrite_key_body(const fs::path& file, const std::function<void(std::string&)>& change,
                      bool unpadded) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  const std::string text = read_text(file);
  std::string body = text.substr(begin.size(), text.find(end) - begin.size());
  std::erase_if(body, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  std::string bytes = kt::base64_decode(body).value();
  change(bytes);
  std::string encoded = kt::base64_encode(bytes);
  if (unpadded) std::erase(encoded, '=');
  std::string out = begin + "\n";
  for (std::size_t at = 0; at < encoded.size(); at += 70) out += encoded.substr(at, 70) + "\n";
  write_text(file, out + end + "\n");
}

// A key type libssh does not know in the clear private part is refused before libssh reads
// it (libssh would lose the type's name: a leak-checking build fails here then).
TEST(LoadFromFile, UnknownKeyTypeInThePrivatePartIsUnreadable) {
  const auto rename_type = [](bool public_too) {
    return [public_too](std::string& bytes) {
      const std::size_t last = bytes.rfind("ssh-ed25519");
      bytes.replace(last, 11, "ssh-ed2X519");
      if (public_too) bytes.replace(bytes.find("ssh-ed25519"), 11, "ssh-ed2X519");
    };
  };
  struct Case {
    std::string name;
    std::function<void(std::string&)> change;
    bool unpadded;
    bool loads;
  };
  const std::vector<Case> cases{
      {"as made", [](std::string&) {}, false, true},
      {"as made, unpadded", [](std::string&) {}, true, true},
      {"private type", rename_type(false), false, false},
      {"private type, unpadded", rename_type(false), true, false},
      {"both types", rename_type(true), false, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_reference_key(dir.path(), "ed25519", "id_ed25519");
    KTSSHKeyPair pair = pair_in(dir.path(), "ed25519");
    rewrite_key_body(pair.private_keyfile, c.change, c.unpadded);
    EXPECT_EQ(pair.load_from_file(), c.loads) << c.name << ": " << pair.key_message.value_or("");
    if (c.loads) continue;
    EXPECT_EQ(pair.pk, nullptr) << c.name;
    EXPECT_EQ(pair.key_message.value_or(""), "Can't parse existing private key " +
                                                  pair.private_keyfile.string() +
                                                  ": not a readable Ed25519 private key")
        << c.name;
  }
}

// ---- construction --------------------------------------------------------------------------

TEST(KeyPairConstruction, FileNamesFollowTheType) {
  TempDir dir;
  struct Case {
    std::string type;
    std::string private_name;
    std::optional<int> bits;
  };
  for (const Case& c : std::vector<Case>{{"rsa", "id_rsa", 2048},
                                         {"ed25519", "id_ed25519", std::nullopt},
                                         {"ecdsa", "id_ecdsa", std::nullopt},
                                         {std::string(kt::FIPS_TYPE), "id_ecdsa", std::nullopt}}) {
    const KTSSHKeyPair pair = pair_in(dir.path(), c.type);
    EXPECT_EQ(pair.private_keyfile, dir.path() / c.private_name);
    EXPECT_EQ(pair.public_keyfile, dir.path() / (c.private_name + ".pub"));
    EXPECT_EQ(pair.authorized_keyfile, dir.path() / "authorized_keys");
    EXPECT_EQ(pair.bits, c.bits);
  }
}

TEST(KeyPairConstruction, UnsupportedTypeFailsAfterTheKeyDirectoryIsMade) {
  TempDir dir;
  const fs::path keys = dir.path() / "keys";
  try {
    pair_in(keys, "dsa");
    FAIL() << "dsa accepted";
  } catch (const kt::SshKeyError& error) {
    EXPECT_STREQ(error.what(), "Unsupported key type: dsa");
  }
  struct stat status {};
  ASSERT_EQ(::stat(keys.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(KeyPairConstruction, PartialIdentityIsReplacedFromTheUserDatabase) {
  TempDir dir;
  const KTSSHKeyPair pair(
      {.type = "rsa", .path = dir.path(), .username = std::string("root"), .uid = 12345});
  EXPECT_EQ(pair.uid, 0u);
  EXPECT_EQ(pair.gid, 0u);
  EXPECT_EQ(pair.homedir, "/root");
  EXPECT_EQ(pair.username, "root");
}

TEST(KeyPairConstruction, UnknownUserFailsWithTheLookupMessage) {
  TempDir dir;
  // "-sfiles" read as an option would list the whole database and so find root.
  for (const std::string name : {"kt-no-such-user-4711", "-sfiles"}) {
    try {
      KTSSHKeyPair({.type = "rsa", .path = dir.path(), .username = name});
      ADD_FAILURE() << name << " found";
    } catch (const kt::SshKeyError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Can't get passwd entry for user " + name + ", does the user exist?");
    }
  }
}

TEST(KeyPairConstruction, KeyDirectoryDefaultsToDotSshOfTheHome) {
  TempDir dir;
  const KTSSHKeyPair pair({.type = "ed25519",
                           .username = std::string("someone"),
                           .uid = ::getuid(),
                           .gid = ::getgid(),
                           .homedir = dir.path().string()});
  EXPECT_EQ(pair.path, dir.path() / ".ssh");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".ssh"));
}

// ---- public key line -----------------------------------------------------------------------

TEST(PublicKeyString, NamesTypeKeyProcessUserAndHostAndTheGenerationTime) {
  TempDir dir;
  KTSSHKeyPair pair = pair_in(dir.path(), "ecdsa");
  pair.generate_keys();
  const std::string line = pair.pub_key_string();
  const std::regex form(
      R"(ecdsa-sha2-nistp256 ([A-Za-z0-9+/=]+) ([^ @]+)@([^ ]+) \(generated by kt-sshkey )"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, form)) << line;
  EXPECT_EQ(match[1], pair.public_key_base64());
  std::string user = run("id -un");
  user.pop_back();
  EXPECT_EQ(match[2], user);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(match[3], host);
  EXPECT_EQ(pair.pub_key_string("my words"), "ecdsa-sha2-nistp256 " + pair.public_key_base64() +
                                                 " " + match[2].str() + "@" + host + " my words");
}

// ---- authorized_keys -----------------------------------------------------------------------

class AuthorizedKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = make_reference_key(dir_.path(), "ed25519", "a");
    b_ = make_reference_key(dir_.path(), "ecdsa", "b");
  }
  std::string line(const ReferenceKey& key, const std::string& comment = "") const {
    return key.type_name + " " + key.base64 + (comment.empty() ? "" : " " + comment);
  }
  fs::path file() const { return dir_.path() / "authorized_keys"; }

  TempDir dir_;
  ReferenceKey a_;
  ReferenceKey b_;
};

TEST_F(AuthorizedKeys, ParsingYieldsKeyLinesInOrderWithFingerprints) {
  write_text(file(), "# header line\n\n" + line(a_, "first  key") +
                         "\nonlyword\nbroken \nssh-rsa\t" + b_.base64 + "\n  " + line(b_) +
                         "  \nssh-rsa not*base64 x\n" + line(a_, "again"));
  const auto entries = pair_in(dir_.path()).parse_authorized_keys();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].type, "ssh-ed25519");
  EXPECT_EQ(entries[0].key, a_.base64);
  EXPECT_EQ(entries[0].comment, "first key");
  EXPECT_EQ(entries[0].fingerprint, a_.sha256);
  EXPECT_EQ(entries[1].type, "ecdsa-sha2-nistp256");
  EXPECT_EQ(entries[1].comment, "");
  EXPECT_EQ(entries[1].fingerprint, b_.sha256);
  EXPECT_EQ(entries[2].key, "not*base64");
  EXPECT_EQ(entries[2].fingerprint, std::nullopt);
  EXPECT_EQ(entries[3].comment, "again");
}

TEST_F(AuthorizedKeys, MissingFileReadsAsEmptyAndRewritersReturnFalse) {
  const KTSSHKeyPair pair = pair_in(dir_.path());
  EXPECT_TRUE(pair.parse_authorized_keys().empty());
  EXPECT_FALSE(pair.remove_from_authorized(a_.sha256));
  EXPECT_FALSE(pair.replace_authorized_key(a_.sha256, line(b_)));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(pair.is_pubkey_authorized());
}

TEST_F(AuthorizedKeys, RemovingAndReplacingRewriteEveryLineClassTheirWay) {
  const std::string before = "# keep me\n\n" + line(a_, "one") + "\nword \nssh-rsa\t" + a_.base64 +
                             "\n   " + line(b_, "spaced") + "   \n" + line(a_, "two") + "\n#tail";
  const std::string kept_b = line(b_, "spaced") + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> newkey;  // none: remove
    std::string expected;
  };
  const std::string replacement = line(b_, "new");
  const std::vector<Case> cases{
      {"remove", std::nullopt, "# keep me\n\nssh-rsa\t" + a_.base64 + "\n" + kept_b + "#tail"},
      {"replace", replacement,
       "# keep me\n\n" + replacement + "\nssh-rsa\t" + a_.base64 + "\n" + kept_b + replacement +
           "\n#tail"},
  };
  for (const Case& c : cases) {
    write_text(file(), before);
    ::chmod(file().c_str(), 0600);
    const KTSSHKeyPair pair = pair_in(dir_.path());
    const bool changed = c.newkey ? pair.replace_authorized_key(a_.sha256, *c.newkey)
                                  : pair.remove_from_authorized(a_.sha256);
    EXPECT_TRUE(changed) << c.name;
    EXPECT_EQ(read_text(file()), c.expected) << c.name;
    struct stat status {};
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u) << c.name;
  }
  // Nothing but the keys made for the test and authorized_keys is left in the directory.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a.pub", "authorized_keys", "b", "b.pub"}));
}

TEST_F(AuthorizedKeys, NoMatchLeavesTheFileByteForByte) {
  const std::string before = line(b_, "x") + "\nword \n   \n";
  write_text(file(), before);
  const KTSSHKeyPair pair = pair_in(dir_.path());
  EXPECT_FALSE(pair.remove_from_authorized(a_.sha256));
  try {
    pair.replace_authorized_key(a_.sha256, line(a_));
    ADD_FAILURE() << "replaced a key that is not there";
  } catch (const kt::SshKeyError& error) {
    EXPECT_STREQ(error.what(), "Original key not found");
  }
  EXPECT_THROW(pair.replace_authorized_key(b_.sha256, "ssh-rsa " + a_.base64), kt::SshKeyError);
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(AuthorizedKeys, AddingChecksTheLineAndNeverJoinsItToAnUnendedLastLine) {
  write_text(file(), line(b_, "no line end"));
  const KTSSHKeyPair pair = pair_in(dir_.path());
  EXPECT_THROW(pair.add_authorized_key("ssh-rsa " + a_.base64 + " wrong type"), kt::SshKeyError);
  EXPECT_EQ(read_text(file()), line(b_, "no line end"));
  pair.add_authorized_key(line(a_, "added"));
  EXPECT_EQ(read_text(file()), line(b_, "no line end") + "\n" + line(a_, "added") + "\n");
  const auto entries = pair.parse_authorized_keys();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].fingerprint, a_.sha256);
}

TEST_F(AuthorizedKeys, OwnKeyIsAuthorizedOnlyAfterItsLineIsAdded) {
  KTSSHKeyPair pair = pair_in(dir_.path(), "ed25519");
  pair.generate_keys();
  pair.add_authorized_key(line(a_));
  EXPECT_FALSE(pair.is_pubkey_authorized());
  pair.add_to_authorized();
  EXPECT_TRUE(pair.is_pubkey_authorized());
  const auto entries = pair.parse_authorized_keys();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].fingerprint, KTSSHKeyPair::sha256fingerprint(pair.public_blob()));
  EXPECT_TRUE(pair.remove_from_authorized(*entries[1].fingerprint));
  EXPECT_FALSE(pair.is_pubkey_authorized());
}

// ---- check_perms -----------------------------------------------------------------------------

TEST(CheckPerms, ComparesPermissionDigitsAndOwners) {
  struct Case {
    std::string name;
    mode_t dir_mode;
    mode_t public_mode;
    bool with_authorized;
    int uid_offset;
    bool expected;
  };
  const std::vector<Case> cases{
      {"all right", 0700, 0644, true, 0, true},
      {"setgid directory", 02700, 0644, true, 0, true},
      {"public key 600", 0700, 0600, true, 0, false},
      {"directory 755", 0755, 0644, true, 0, false},
      {"no authorized_keys", 0700, 0644, false, 0, false},
      {"other owner", 0700, 0644, true, 1, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path keys = dir.path() / "keys";
    KTSSHKeyPair pair({.type = "ecdsa",
                       .path = keys,
                       .uid = ::getuid() + c.uid_offset,
                       .gid = ::getgid(),
                       .homedir = "/nonexistent-home"});
    pair.generate_keys();
    pair.write_key_pair();
    if (c.with_authorized) write_text(pair.authorized_keyfile, "");
    ::chmod(pair.authorized_keyfile.c_str(), 0644);
    ::chmod(pair.public_keyfile.c_str(), c.public_mode);
    ::chmod(keys.c_str(), c.dir_mode);
    EXPECT_EQ(pair.check_perms(), c.expected) << c.name;
  }
}

// Done as root for another user, no write or permission fix may follow a link planted in the
// key directory: the file the link names keeps its content, mode and owner.
TEST(KeyFiles, WritesAndPermissionFixesNeverFollowALink) {
  const uid_t other_uid = ::getuid() + 4242;
  const gid_t other_gid = ::getgid() + 4242;
  struct Case {
    std::string name;
    std::function<fs::path(const KTSSHKeyPair&)> linked;
    std::function<void(KTSSHKeyPair&)> action;
  };
  const std::vector<Case> cases{
      {"private key written", [](const KTSSHKeyPair& p) { return p.private_keyfile; },
       [](KTSSHKeyPair& p) { p.write_key_pair(); }},
      {"public key written", [](const KTSSHKeyPair& p) { return p.public_keyfile; },
       [](KTSSHKeyPair& p) { p.write_key_pair(); }},
      {"public key fixed", [](const KTSSHKeyPair& p) { return p.public_keyfile; },
       [](KTSSHKeyPair& p) {
         std::error_code ignored;
         fs::remove(p.private_keyfile, ignored);
         write_text(p.private_keyfile, "key");
         p.fix_perms();
       }},
      {"authorized keys fixed", [](const KTSSHKeyPair& p) { return p.authorized_keyfile; },
       [](KTSSHKeyPair& p) {
         write_text(p.private_keyfile, "key");
         write_text(p.public_keyfile, "key");
         p.fix_perms();
       }},
      {"authorized keys appended", [](const KTSSHKeyPair& p) { return p.authorized_keyfile; },
       [](KTSSHKeyPair& p) { p.add_to_authorized(); }},
      {"authorized keys rewritten", [](const KTSSHKeyPair& p) { return p.authorized_keyfile; },
       [](KTSSHKeyPair& p) { p.remove_from_authorized("no-such-fingerprint"); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    write_text(victim, "victim's own text\n");
    ::chmod(victim.c_str(), 0640);
    const fs::path keys = dir.path() / "keys";
    KTSSHKeyPair pair({.type = "ecdsa",
                       .path = keys,
                       .uid = other_uid,
                       .gid = other_gid,
                       .homedir = "/nonexistent-home"});
    pair.generate_keys();
    fs::create_symlink(victim, c.linked(pair));
    try {
      c.action(pair);
    } catch (const std::exception&) {
      // Refusing is fine; touching the link's target is not.
    }
    struct stat status {};
    ASSERT_EQ(::stat(victim.c_str(), &status), 0) << c.name;
    EXPECT_EQ(read_text(victim), "victim's own text\n") << c.name;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << c.name;
    EXPECT_EQ(status.st_uid, ::getuid()) << c.name;
    EXPECT_EQ(status.st_gid, ::getgid()) << c.name;
  }

  // A key directory that is a link is not given away either.
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_symlink(elsewhere, dir.path() / "keys");
  KTSSHKeyPair pair({.type = "ecdsa",
                     .path = dir.path() / "keys",
                     .uid = other_uid,
                     .gid = other_gid,
                     .homedir = "/nonexistent-home"});
  try {
    pair.fix_perms();
  } catch (const std::exception&) {
  }
  struct stat status {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(status.st_uid, ::getuid());
}

// The descriptor-based fix still gives every item its owner and mode.
TEST(KeyFiles, FixPermsSetsOwnersAndModes) {
  TempDir dir;
  const uid_t other_uid = ::getuid() + 4242;
  const gid_t other_gid = ::getgid() + 4242;
  KTSSHKeyPair pair({.type = "ecdsa",
                     .path = dir.path() / "keys",
                     .uid = other_uid,
                     .gid = other_gid,
                     .homedir = "/nonexistent-home"});
  pair.generate_keys();
  pair.write_key_pair();
  pair.fix_perms();
  EXPECT_TRUE(pair.check_perms());
}

// ---- the remoted sshd unit -------------------------------------------------------------------

TEST(RemotedSshUnit, FilledTemplateIsAUnitSystemdAcceptsWithoutRemarks) {
  TempDir dir;
  std::string unit(kt::REMOTED_SSH_UNIT);
  const auto fill = [&](const std::string& placeholder, const std::string& value) {
    for (auto at = unit.find(placeholder); at != std::string::npos;
         at = unit.find(placeholder, at + value.size()))
      unit.replace(at, placeholder.size(), value);
  };
  fill("{service_name}", "kt-remoted");
  fill("{config_file}", "/etc/ssh/kt_remoted_config");
  EXPECT_EQ(unit.find('{'), std::string::npos);
  EXPECT_TRUE(unit.starts_with("\n[Unit]\n"));
  EXPECT_TRUE(unit.ends_with("WantedBy=multi-user.target\n"));
  write_text(dir.path() / "kt-remoted.service", unit);
  write_text(dir.path() / "kt-clientd.service", "[Service]\nExecStart=/bin/true\n");
  const std::string remarks =
      run("cd " + dir.path().string() +
          " && systemd-analyze verify ./kt-remoted.service ./kt-clientd.service 2>&1");
  EXPECT_EQ(remarks, "");
}
