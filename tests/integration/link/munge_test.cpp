// MUNGE envelopes against a real munged, checked from the other side with the munge and
// unmunge commands.
#include "kt/link/munge.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/munged/munged.hpp"
#include "kt/host/utilities.hpp"

namespace {

using kt::testing::Munged;

// Numeric ids used as restriction targets and as the users the unmunge command is run as through
// setpriv.
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
constexpr uid_t DAEMON = 1;

// Deterministic filler: the generator is seeded with the length, so equal sizes give equal bytes
// and a failing case repeats the same way; each byte is the low eight bits of one draw and may be
// a NUL or a newline.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

// Splits on '\n' and always keeps the text after the last newline, so "a\nb" gives two lines,
// "a\n" gives "a" and an empty line, and "" gives one empty line; the piece counts checked below
// thus also prove that no newline trails the last piece.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

kt::ExecResult run(const std::vector<std::string>& argv, const std::string& input = "") {
  // Every helper below runs its command through here, with the input as the command's standard
  // input.
  return kt::execute(argv, {.raw = true, .log = {}, .stdin_data = input, .env = std::nullopt});
}

// A credential made by the munge command; `extra` are its options.
std::string munge_command(const std::string& payload, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"munge"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto made = run(argv, payload);
  // Throws instead of returning, so a failing munge command aborts the test that needed the
  // credential and shows the command's error text.
  if (made.error || !made.out) throw std::runtime_error("munge: " + made.err.value_or(""));
  // Trailing newlines of the command output are dropped so the credential can be joined with
  // exactly the separators the line-end tests choose.
  std::string credential = *made.out;
  while (!credential.empty() && credential.back() == '\n') credential.pop_back();
  return credential;
}

// What unmunge_command reports; a failed run leaves ok false and both ids at -1 cast to unsigned.
struct OpenedByCommand {
  bool ok = false;
  std::string payload;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// One credential opened by the unmunge command, as root or as another user.
OpenedByCommand unmunge_command(const std::string& credential,
                                std::optional<uid_t> as_user = std::nullopt) {
  std::vector<std::string> argv;
  if (as_user) {
    const auto id = std::to_string(*as_user);
    // setpriv sets real and effective user and group to the same numeric id and drops the
    // supplementary groups, so a group restriction is checked against that single group only.
    argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  // --numeric prints the ids as numbers and --keys keeps only the UID and GID lines, which the
  // parsing below relies on.
  argv.insert(argv.end(), {"unmunge", "--numeric", "--keys=UID,GID"});
  const auto opened = run(argv, credential);
  // Any failure, including a credential refused by its restriction, yields the default value with
  // ok false.
  if (opened.error || !opened.out) return {};
  // "UID: n", "GID: n", an empty line, then the payload.
  const auto split = opened.out->find("\n\n");
  // The payload is everything after the first blank line, so a payload that itself holds "\n\n" is
  // kept whole.
  OpenedByCommand result{true, opened.out->substr(split + 2)};
  std::istringstream meta(opened.out->substr(0, split));
  std::string key;
  // Each metadata line is read as a key word followed by its number; the key words are thrown
  // away.
  meta >> key >> result.uid >> key >> result.gid;
  return result;
}

// Each test gets its own daemon fixture, so stopping it in one test leaves the others untouched.
class MungeEnvelope : public ::testing::Test {
 protected:
  Munged munged;
};

TEST_F(MungeEnvelope, CutsPiecesAtTheChunkSizeAndTheMungeCommandOpensThem) {
  struct Case {
    std::size_t size;
    std::size_t chunk;
    std::size_t pieces;
  };
  // A single byte, exactly one chunk, one byte over a chunk, and with chunk 10 both 25 bytes
  // (pieces of 10, 10 and 5) and 30 bytes (three full pieces and no empty fourth).
  const Case cases[] = {
      {1, kt::MUNGE_CHUNK_SIZE, 1},
      {kt::MUNGE_CHUNK_SIZE, kt::MUNGE_CHUNK_SIZE, 1},
      {kt::MUNGE_CHUNK_SIZE + 1, kt::MUNGE_CHUNK_SIZE, 2},
      {25, 10, 3},
      {30, 10, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in pieces of " << c.chunk);
    const std::string payload = random_bytes(c.size);
    // The nullopt arguments leave group and user unrestricted; the last one replaces the default
    // chunk size.
    const auto sealed = kt::munge(payload, std::nullopt, std::nullopt, c.chunk);
    ASSERT_FALSE(sealed.failed) << sealed.error;
    const auto pieces = lines_of(sealed.value);
    ASSERT_EQ(pieces.size(), c.pieces);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_TRUE(pieces[k].starts_with("MUNGE:")) << k;
      const auto opened = unmunge_command(pieces[k]);
      ASSERT_TRUE(opened.ok) << "piece " << k;
      // Piece k holds the bytes from k*chunk on, at most chunk of them; substr shortens the last
      // one, e.g. 5 bytes at offset 20 in the 25-byte case.
      EXPECT_EQ(opened.payload, payload.substr(k * c.chunk, c.chunk)) << "piece " << k;
      // The expected sender is root, since the test process itself seals the pieces.
      EXPECT_EQ(opened.uid, 0u);
      EXPECT_EQ(opened.gid, 0u);
    }
  }
}

TEST_F(MungeEnvelope, OpensItsOwnEnvelopesWhole) {
  // Two full chunks plus 7 bytes make three pieces, which unmunge must join back in order.
  const std::string payload = random_bytes(2 * kt::MUNGE_CHUNK_SIZE + 7);
  const auto sealed = kt::munge(payload);
  ASSERT_FALSE(sealed.failed) << sealed.error;
  const auto opened = kt::unmunge(sealed.value, kt::extras);
  ASSERT_FALSE(opened.failed) << opened.error;
  EXPECT_EQ(opened.value.payload, payload);
  EXPECT_TRUE(opened.value.munged);
  EXPECT_EQ(opened.value.uid, 0u);
  EXPECT_EQ(opened.value.gid, 0u);
}

TEST_F(MungeEnvelope, OpensEnvelopesOfTheMungeCommandWhateverTheLineEnds) {
  struct Case {
    const char* between;
    const char* after;
  };
  // Separators of one to three newlines between the credentials and none to two after the last
  // must all be accepted.
  const Case cases[] = {{"\n", ""}, {"\n", "\n"}, {"\n\n", ""}, {"\n\n\n", "\n\n"}};
  for (const auto& c : cases) {
    // The payload holds a NUL and a newline, so its byte length 7 is given explicitly, and the
    // joined result is compared as 11 bytes.
    const std::string first = munge_command(std::string("al\0pha\n", 7));
    const std::string last = munge_command("beta", {"--uid=1000", "--gid=1001"});
    const auto opened = kt::unmunge(first + c.between + last + c.after, kt::extras);
    ASSERT_FALSE(opened.failed) << opened.error;
    EXPECT_EQ(opened.value.payload, std::string("al\0pha\nbeta", 11));
    EXPECT_TRUE(opened.value.munged);
    // The ids are those of the last credential.
    EXPECT_EQ(opened.value.uid, 1000u);
    EXPECT_EQ(opened.value.gid, 1001u);
  }
}

TEST_F(MungeEnvelope, AsksTheCallbackAboutEveryPiecesSender) {
  const std::string envelope = munge_command("a", {"--uid=1000", "--gid=1001"}) + "\n" +
                               munge_command("b") + "\n" + munge_command("c");
  // Records every call in order, showing that the callback runs once per piece with that piece's
  // sender.
  std::vector<std::pair<uid_t, gid_t>> asked;
  const auto opened = kt::unmunge(envelope, kt::extras, [&](uid_t uid, gid_t gid) {
    asked.emplace_back(uid, gid);
    return kt::Result<std::string>::ok("");
  });
  ASSERT_FALSE(opened.failed) << opened.error;
  EXPECT_EQ(opened.value.payload, "abc");
  // Only the first piece was sealed with the --uid and --gid options; the other two were sealed as
  // root.
  EXPECT_EQ(asked, (std::vector<std::pair<uid_t, gid_t>>{{1000, 1001}, {0, 0}, {0, 0}}));
  // The reported uid is that of the last piece, not of the first.
  EXPECT_EQ(opened.value.uid, 0u);

  // A stranger's piece behind a trusted first one ends the call, whatever came before.
  const std::string mixed = munge_command("trusted") + "\n" + munge_command("stranger", {"--uid=1000", "--gid=1001"});
  // Only root senders are accepted, so the second piece with uid 1000 is refused.
  const auto refused = kt::unmunge(mixed, [](uid_t uid, gid_t) {
    if (uid == 0) return kt::Result<std::string>::ok("");
    return kt::Result<std::string>::fail("Sender " + std::to_string(uid) + " is not allowed");
  });
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.error, "Sender 1000 is not allowed");
  // A refused envelope gives an empty value, not the payload of the pieces opened before it.
  EXPECT_EQ(refused.value, "");
}

TEST_F(MungeEnvelope, ARefusingCallbackEndsTheCallWithItsOwnValue) {
  const auto refused =
      kt::unmunge(munge_command("x") + "\n" + munge_command("y"), [](uid_t uid, gid_t) {
        return kt::Result<std::string>::fail("Sender " + std::to_string(uid) + " is not allowed");
      });
  EXPECT_TRUE(refused.failed);
  // The first piece is root's, so the message names sender 0.
  EXPECT_EQ(refused.error, "Sender 0 is not allowed");
  EXPECT_EQ(refused.value, "");

  const auto broken = kt::unmunge(munge_command("x"), [](uid_t, gid_t) -> kt::Result<std::string> {
    throw std::runtime_error("no user table");
  });
  EXPECT_TRUE(broken.failed);
  // An exception thrown by the callback becomes a failure whose error is its message behind the
  // "Cannot decrypt data: " prefix.
  EXPECT_EQ(broken.error, "Cannot decrypt data: no user table");
}

// Sets the middle character to 'A', or to 'B' when it already is 'A', so the credential always
// changes; the credential must not be empty.
std::string spoil(std::string credential) {
  char& c = credential[credential.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return credential;
}

TEST_F(MungeEnvelope, ABadPieceAnywhereFailsTheWholeEnvelope) {
  // A second daemon on its own socket, used for the cases sealed with another key.
  const Munged foreign("/run/munge/foreign.socket");
  const auto foreign_credential = [&] {
    return munge_command("f", {"--socket=" + foreign.socket().string()});
  };
  const auto good = [] { return munge_command("good"); };
  struct Case {
    const char* name;
    std::function<std::string()> envelope;
    const char* reason;  // part of MUNGE's reason, when it is worth checking
  };
  // Only the restriction and replay cases check MUNGE's reason; for the rest the common prefix and
  // some reason after it suffice.
  const Case cases[] = {
      {"second piece damaged", [&] { return good() + "\n" + spoil(good()); }, nullptr},
      {"first piece damaged", [&] { return spoil(good()) + "\n" + good(); }, nullptr},
      {"sealed with another key", foreign_credential, nullptr},
      {"good, then another key", [&] { return good() + "\n" + foreign_credential(); }, nullptr},
      {"cut short",
       [&] {
         const auto c = good();
         return c.substr(0, c.size() / 2);
       },
       nullptr},
      {"no credential after the mark", [] { return std::string("MUNGE:not-a-credential:"); },
       nullptr},
      {"restricted to another user", [] { return kt::munge("x", std::nullopt, NOBODY).value; },
       "Unauthorized"},
      {"opened before",
       [&] {
         const auto c = good();
         // Opening it once here turns the open in the loop into a replay.
         EXPECT_FALSE(kt::unmunge(c).failed);
         return c;
       },
       "Replayed"},
      {"bytes hidden after a NUL", [&] { return good() + std::string("\0junk", 5); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto envelope = c.envelope();
    // Guards against a case that builds something other than an envelope, whose failure would
    // prove nothing.
    ASSERT_TRUE(envelope.starts_with("MUNGE"));
    const auto opened = kt::unmunge(envelope);
    EXPECT_TRUE(opened.failed);
    EXPECT_TRUE(opened.error.starts_with("Cannot decrypt data: ")) << opened.error;
    // A reason must follow the prefix.
    EXPECT_GT(opened.error.size(), std::string("Cannot decrypt data: ").size());
    if (c.reason) {
      EXPECT_NE(opened.error.find(c.reason), std::string::npos) << opened.error;
    }
    // Every failure comes with an empty value.
    EXPECT_EQ(opened.value, "");
  }
}

TEST_F(MungeEnvelope, RestrictionsDecideWhoMayOpen) {
  struct Case {
    const char* name;
    std::optional<gid_t> gid;
    std::optional<uid_t> uid;
    bool root;
    bool nobody;
    bool daemon;
  };
  // Which of root, nobody and daemon may open a credential with the given restriction; only the
  // unrestricted one opens for all three, and root gets no exemption from a user or group
  // restriction.
  const Case cases[] = {
      {"user root", std::nullopt, 0, true, false, false},
      {"user nobody", std::nullopt, NOBODY, false, true, false},
      {"group root", 0, std::nullopt, true, false, false},
      {"group nogroup", NOGROUP, std::nullopt, false, true, false},
      {"user and group of nobody", NOGROUP, NOBODY, false, true, false},
      {"no restriction", std::nullopt, std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh credential for each open, since opening the same one twice would fail as a replay.
    const auto seal = [&] {
      const auto sealed = kt::munge("secret", c.gid, c.uid);
      EXPECT_FALSE(sealed.failed) << sealed.error;
      return sealed.value;
    };
    const auto as_root = kt::unmunge(seal());
    // Whether root succeeds must match the table exactly.
    EXPECT_EQ(!as_root.failed, c.root) << as_root.error;
    if (as_root.failed) {
      EXPECT_TRUE(as_root.error.starts_with("Cannot decrypt data: ")) << as_root.error;
    } else {
      EXPECT_EQ(as_root.value, "secret");
    }
    EXPECT_EQ(unmunge_command(seal(), NOBODY).ok, c.nobody);
    // Daemon, uid and gid 1, matches none of the restrictions.
    EXPECT_EQ(unmunge_command(seal(), DAEMON).ok, c.daemon);
  }
}

TEST_F(MungeEnvelope, APieceMungeWillNotSealFailsTheCall) {
  // munged takes no request of several MiB; dropping the piece would lose the payload.
  const std::string payload(3 * 1024 * 1024, 'x');
  // The chunk size is the whole payload, so all 3 MiB go into a single piece.
  const auto sealed = kt::munge(payload, std::nullopt, std::nullopt, payload.size());
  EXPECT_TRUE(sealed.failed);
  EXPECT_TRUE(sealed.error.starts_with("Cannot encrypt data: ")) << sealed.error;
  // The call fails as a whole, with no partial envelope.
  EXPECT_EQ(sealed.value, "");
}

TEST_F(MungeEnvelope, WithMungedStoppedNothingIsSealedOrOpened) {
  const auto before = kt::munge("kept for later");
  ASSERT_FALSE(before.failed) << before.error;
  // The credential sealed before the stop is opened at the end to show that only the daemon was
  // missing.
  munged.stop();

  const auto sealed = kt::munge("payload");
  EXPECT_TRUE(sealed.failed);
  EXPECT_TRUE(sealed.error.starts_with("Cannot encrypt data: ")) << sealed.error;
  // The error names the socket that could not be reached.
  EXPECT_NE(sealed.error.find(munged.socket().string()), std::string::npos) << sealed.error;
  EXPECT_EQ(sealed.value, "");

  // An empty payload succeeds with an empty envelope even without a daemon, so it needs no
  // request.
  const auto empty = kt::munge("");
  EXPECT_FALSE(empty.failed);
  EXPECT_EQ(empty.value, "");

  const auto opened = kt::unmunge(before.value);
  EXPECT_TRUE(opened.failed);
  EXPECT_TRUE(opened.error.starts_with("Cannot decrypt data: ")) << opened.error;

  // The same envelope opens once the daemon is back: it was the daemon that was missing.
  munged.start();
  const auto reopened = kt::unmunge(before.value);
  ASSERT_FALSE(reopened.failed) << reopened.error;
  EXPECT_EQ(reopened.value, "kept for later");
}

}  // namespace
