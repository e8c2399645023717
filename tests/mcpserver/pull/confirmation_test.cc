// The confirmation hashes are a contract between a prepare and its commit (and, for a restore,
// the engine): the canonical bytes are written out here by hand from the rules and the digests
// were computed with sha256sum over those bytes, never by the program.
#include "mcpserver/pull/confirmation.h"

#include <gtest/gtest.h>

#include <cctype>

#include "support/random_sources.h"

namespace mcpserver::pull {
namespace {

// Five different values, each 64 characters long like a SHA-256 digest in hex. Two hash fields
// exchanged in the canonical bytes would therefore change the result.
const std::string k1(64, '1'), k2(64, '2'), k3(64, '3'), k4(64, '4'), k5(64, '5');

// The expected texts include the surrounding quotes, which the function writes itself. A broken
// byte becomes the six ASCII characters of the escape, while a genuine U+FFFD in the input is
// copied as its three bytes, as are DEL, U+2028 and U+2029. The inputs with an explicit length
// need it for the NUL, where a plain literal would end and leave an empty string.
TEST(CanonicalString, EscapesOnlyWhatTheRulesSay) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"\t\"\\", R"("\t\"\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\x1b", R"("\u001b")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\xff", R"("\ufffd")"},                                // a byte that begins nothing
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // a truncated sequence, byte by byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // an overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"<a&b>/x", "\"<a&b>/x\""},
      {"\x7f\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd", "\"\x7f\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    // The function appends to what it is given, so each case needs an empty string of its own.
    std::string out;
    AppendCanonicalString(out, c.text);
    EXPECT_EQ(out, c.written) << c.written;
  }
}

// Two characters 32 times over: 64 hex digits, the length of a digest.
std::string Identity() {
  std::string identity;
  for (int i = 0; i < 32; ++i) identity += "ab";
  return identity;
}

// One flag moves several fields together. True gives a folder with a workspace at revision 3,
// local changes and a forced pull to revision 4; false gives a folder without state, with an empty
// workspace id and zero revisions, which must still appear in the canonical bytes.
PullConfirmation Pull(bool dirty) {
  PullConfirmation c;
  // The same text that PullNonce makes from the counting source in the nonce test below.
  c.nonce = "AAECAwQFBgcICQoLDA0ODw";
  c.root_identity_hash = k3;
  c.artifact_slug = "a_AAAAAAAAAAAAAAAA";
  c.workspace_id = dirty ? "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9" : "";
  c.local_revision = dirty ? 3 : 0;
  c.local_manifest_hash = k1;
  c.snapshot_manifest_hash = k4;
  c.target_revision = dirty ? 4 : 0;
  c.target_manifest_hash = k5;
  c.dirty = dirty;
  c.force = dirty;
  c.overwrite_paths_hash = k2;
  return c;
}

TEST(ConfirmationHash, GoldenVectors) {
  RestoreConfirmation restore;
  restore.nonce = "AAECAwQFBgcICQoLDA0ODw";
  restore.root_identity_hash = k3;
  restore.artifact_slug = "a_AAAAAAAAAAAAAAAA";
  restore.workspace_id = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  restore.local_revision = 7;
  restore.local_manifest_hash = k1;
  restore.snapshot_manifest_hash = k4;
  restore.source_revision = 2;
  restore.source_manifest_hash = k5;
  // The base is the folder's current revision and the result the one after it: restoring the
  // content of revision 2 over revision 7 makes revision 8.
  restore.base_revision = 7;
  restore.result_revision = 8;
  // Differs from the workspace id in its first digit, so the two exchanged would give another
  // hash.
  restore.lease_id = "7f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  restore.lease_epoch = 2;
  restore.overwrite_paths_hash = k2;

  struct Case {
    const char* name;
    std::string hash;
    const char* expected;
  } cases[] = {
      // ["a.txt","dir/b.html"], 22 bytes
      {"paths", PullOverwritePathsHash({"a.txt", "dir/b.html"}),
       "441cb1208ded3180a7bda4196f8b65b36595c061bdbb0183373dbe80d89ffa7c"},
      // []
      {"no paths", PullOverwritePathsHash({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"},
      // ["<a&b>.html","café/日本.txt","bad\ufffd.txt","tab\t\"q\\"]
      {"odd paths",
       PullOverwritePathsHash({"<a&b>.html", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "bad\xff.txt", "tab\t\"q\\"}),
       "3f3e3b75c7836d072f9e7237232fdd5e78b33550aef01d720ef3c4b5f77075d6"},
      // {"device_id":"0f1e…","server_origin":"https://voraveva.example","workspace_identity":"abab…"}
      {"root identity",
       PullRootIdentityHash("https://voraveva.example", Identity(), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"),
       "88e65d59450e90be62eed106c169d080eb00ea3502c6d7edc223dc0d9ddb4405"},
      {"dirty pull", PullConfirmationHash(Pull(true)), "20516ff2ffa6a1e39d079c1e02c99a68ee8fb1af97d0978e44888bf219a9bdb2"},
      // "workspace_id":"" and "local_revision":0 for a folder without workspace and state
      {"clean pull without workspace", PullConfirmationHash(Pull(false)),
       "78152662e5fbd7a83b794c6f1d585c7e584758881e4c5e5cdea546af2bfa8d03"},
      {"restore", RestoreConfirmationHash(restore), "ee3bb4f647f6b1efbf7d1c98e2cd73bd2d7ab2afc8d5b333bc0454bb62e484a6"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hash, c.expected) << c.name;

  // The same record with every key in key order, nothing between the members.
  EXPECT_EQ(PullConfirmationBytes(Pull(false)),
            R"({"artifact_slug":"a_AAAAAAAAAAAAAAAA","dirty":false,"force":false,"local_manifest_hash":")" + k1 +
                R"(","local_revision":0,"nonce":"AAECAwQFBgcICQoLDA0ODw","overwrite_paths_hash":")" + k2 +
                R"(","root_identity_hash":")" + k3 +
                R"(","schema":"morvane.pull-confirmation/v1","snapshot_manifest_hash":")" + k4 +
                R"(","target_manifest_hash":")" + k5 + R"(","target_revision":0,"workspace_id":""})");
}

TEST(ConfirmationHash, NonceIsSixteenRandomBytes) {
  support::SequenceRandom counting;
  EXPECT_EQ(PullNonce(counting).value(), "AAECAwQFBgcICQoLDA0ODw");
  support::FailingRandom failing;
  // A random source that fails must yield an error, not a nonce built from whatever was read.
  EXPECT_FALSE(PullNonce(failing).ok());
  // Two prepares of the same folder differ by their nonces alone.
  PullConfirmation a = Pull(true), b = Pull(true);
  // Everything but the nonce is equal in the two records, so a difference between the hashes can
  // come from nothing else.
  b.nonce = PullNonce(crypto::SystemRandom()).value();
  EXPECT_NE(PullConfirmationHash(a), PullConfirmationHash(b));
}

TEST(ConfirmationHash, PresentedHashMustBeExactlyThePreparedOne) {
  const std::string prepared = PullConfirmationHash(Pull(true));
  std::string upper = prepared;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The digest contains letters, so the upper-case form really differs from it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string one_off = prepared;
  // Picks a digit that is sure to differ and is still lower-case hex: a '9' becomes 'a', an 'a'
  // becomes 'b'. Length and form stay right, so only the comparison of the content can refuse it.
  one_off[40] = one_off[40] == 'a' ? 'b' : 'a';
  struct Case {
    std::string presented;
    bool accepted;
  } cases[] = {
      {prepared, true},           {upper, false},
      {prepared.substr(1), false}, {prepared + "0", false},
      {" " + prepared, false},    {prepared.substr(0, 63) + " ", false},
      {one_off, false},           {"", false},
  };
  // The altered lengths are 63, 65 and 0 characters. The hash with its last digit replaced by a
  // space keeps all 64, so neither trimming nor a check of the length alone would do.
  for (const Case& c : cases) EXPECT_EQ(AcceptConfirmationHash(c.presented, prepared), c.accepted) << c.presented;
}

}  // namespace
}  // namespace mcpserver::pull
