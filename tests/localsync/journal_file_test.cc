// The journal's file form: every key in table order, compact and HTML-escaped, read strictly.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "jsonio/read.h"
#include "localsync/errors.h"
#include "localsync/journal.h"

namespace localsync {
namespace {

using K = JournalKind;
using P = JournalPhase;

// Written out by hand instead of being taken from the encoder, so a key that is added, dropped or
// moved there fails the first test until this list follows.
constexpr std::string_view kKeyOrder[] = {
    "schema_version", "operation_id", "kind", "server_origin", "artifact_slug", "workspace_id", "device_id",
    "idempotency_key", "token_hash", "pull_id", "expires_at", "base_revision", "target_revision", "manifest_hash",
    "phase", "force", "dirty_manifest_hash", "staging_name", "old_root_name", "backup_name", "backup_destination",
    "preserve_paths", "preserve_index", "lease_id", "lease_epoch", "deletion_hash", "durable_registration",
    "source_revision", "confirmation_hash", "restore_idempotency_key", "replay_not_after", "principal_user_id",
    "resume_action", "request_public_id", "observed_lease_epoch", "lease_handle_hash", "release_idempotency_key",
    "edit_terminal_status", "pull_principal_user_id", "restore_principal_user_id", "workspace_identity",
    "task_team_id", "task_public_id", "task_generation", "task_principal_user_id", "automatic_retry_count",
    "retry_limit_reached"};

// EXPECT_TRUE records a failed encoding and goes on, since the fatal ASSERT macros need a void
// function. The caller then gets an empty string, and the error result is not dereferenced.
std::string Encoded(const Journal& j) {
  auto encoded = EncodeJournal(j);
  EXPECT_TRUE(encoded.ok());
  return encoded.ok() ? *encoded : std::string();
}

// Changes the first occurrence and nothing after it. Text that is not found is recorded as a
// failure, because the unchanged journal would otherwise be judged as if the mutation had been
// applied.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(JournalFile, AllKeysInTableOrderCompactWithEmptyValues) {
  std::string text = Encoded(testing::SampleJournal(K::kPublish, P::kPublishPrepared));
  jsonio::ReadOptions options;
  options.max_bytes = kMaxJournalBytes;
  auto parsed = jsonio::Parse(text, options);
  ASSERT_TRUE(parsed.ok());
  // Fatal on a wrong count, because the loop below indexes the members by the positions of the
  // expected list.
  ASSERT_EQ(parsed->members().size(), std::size(kKeyOrder));
  for (std::size_t i = 0; i < std::size(kKeyOrder); ++i) EXPECT_EQ(parsed->members()[i].key, kKeyOrder[i]);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  EXPECT_NE(text.find(R"("preserve_paths":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("principal_user_id":"00000000-0000-0000-0000-000000000000",)"), std::string::npos);
  EXPECT_NE(text.find(R"("force":false,)"), std::string::npos);
  // The first 48 characters are the brace (1), the quoted key (16), the colon (1) and the quoted
  // version (30), so nothing can stand before the schema version.
  EXPECT_EQ(text.substr(0, 48), R"({"schema_version":"morvane.pending-operation/v1")");
  EXPECT_EQ(text.back(), '}');
}

TEST(JournalFile, HtmlCharactersAreEscapedAndReadBack) {
  Journal j = testing::SampleJournal(K::kTaskSubmit, P::kTaskSubmitRequested);
  j.idempotency_key = "a<b>&c";
  // Shows that a task_submit key may hold these characters, so the escaping is tried on a journal
  // that passes the rules.
  ASSERT_TRUE(ValidJournal(j));
  std::string text = Encoded(j);
  EXPECT_NE(text.find(R"("idempotency_key":"a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  auto decoded = DecodeJournal(text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->idempotency_key, j.idempotency_key);
  // No rule lets a line separator into a valid journal, but the encoding escapes it all the same.
  j.edit_terminal_status = "\xE2\x80\xA8\xE2\x80\xA9";
  // Encoding succeeds although this status breaks the rules, so a successful EncodeJournal is no
  // proof that ValidJournal would accept the journal.
  EXPECT_NE(Encoded(j).find(R"("edit_terminal_status":"\u2028\u2029")"), std::string::npos);
}

TEST(JournalFile, InvalidUtf8IsRefusedBeforeWriting) {
  Journal j = testing::SampleJournal(K::kTaskSubmit, P::kTaskSubmitRequested);
  // DEL and the control character 1 are single-byte UTF-8, so they encode. The byte 0xFF set below
  // occurs in no UTF-8 text, which is what makes the second encoding fail.
  j.idempotency_key = "\x7F\x01ok";
  EXPECT_TRUE(EncodeJournal(j).ok());
  j.edit_terminal_status = "\xFF";
  EXPECT_TRUE(EncodeJournal(j).error().Is(kErrJournalInvalid));
}

// One replacement in the encoded text, or none where `from` is empty. `valid` is compared only
// when decoding succeeds, so it carries no meaning in a row that does not decode.
struct DecodeCase {
  const char* name;
  std::string_view from, to;
  bool decodes;  // whether DecodeJournal accepts it
  bool valid;    // whether the decoded journal then passes the rules
};

TEST(JournalFile, SingleKeyMutationsOfTheFile) {
  const std::string base = Encoded(testing::SampleJournal(K::kPublish, P::kPublishPrepared));
  // Kept in a named string because the cases hold only views; a temporary would be gone before the
  // loop reads it.
  const std::string ws = std::string(R"("workspace_id":")") + std::string(testing::kWorkspace) + "\"";
  const DecodeCase cases[] = {
      {"unchanged", "", "", true, true},
      {"force as number", R"("force":false)", R"("force":1)", false, false},
      {"token_hash null reads empty", R"("token_hash":"")", R"("token_hash":null)", true, true},
      {"token_hash missing reads empty", R"("token_hash":"",)", "", true, true},
      {"workspace_id null reads nil", ws, R"("workspace_id":null)", true, false},
      {"workspace_id empty text", ws, R"("workspace_id":"")", false, false},
      {"workspace_id upper case", ws, R"("workspace_id":"22222222-2222-4222-8222-22222222222A")", false, false},
      {"preserve_paths null", R"("preserve_paths":[])", R"("preserve_paths":null)", true, false},
      {"preserve_paths missing", R"("preserve_paths":[],)", "", true, false},
      {"preserve_paths of numbers", R"("preserve_paths":[])", R"("preserve_paths":[1])", false, false},
      {"undeclared key", R"("force":false)", R"("force":false,"extra":0)", false, false},
      {"duplicate key with equal value", R"("force":false)", R"("force":false,"force":false)", false, false},
      {"integer with fraction", R"("base_revision":0)", R"("base_revision":0.0)", false, false},
      {"integer with exponent", R"("base_revision":0)", R"("base_revision":0e0)", false, false},
      {"integer beyond 64 bits", R"("base_revision":0)", R"("base_revision":9223372036854775808)", false, false},
      {"negative zero", R"("base_revision":0)", R"("base_revision":-0)", true, true},
      {"unknown kind", R"("kind":"publish")", R"("kind":"upload")", false, false},
      {"kind missing", R"("kind":"publish",)", "", false, false},
      {"phase of another kind", R"("phase":"publish_prepared")", R"("phase":"pull_begun")", true, false},
      {"white space between tokens", R"("force":false)", "\"force\" :\n false", true, true},
  };
  // Form and rules are judged in two stages. The phase pull_begun on a publish journal decodes and
  // then fails ValidJournal, while 9223372036854775808, one above the largest signed 64-bit value,
  // already fails to decode.
  for (const DecodeCase& c : cases) {
    std::string text = c.from.empty() ? base : Replace(base, c.from, c.to);
    auto decoded = DecodeJournal(text);
    EXPECT_EQ(decoded.ok(), c.decodes) << c.name;
    if (!decoded.ok()) {
      EXPECT_TRUE(decoded.error().Is(kErrJournalInvalid)) << c.name;
      continue;
    }
    EXPECT_EQ(ValidJournal(*decoded), c.valid) << c.name;
  }
  // A file holds exactly one object: white space may follow it, but a second value or an enclosing
  // array is refused.
  EXPECT_FALSE(DecodeJournal(base + "{}").ok());
  EXPECT_TRUE(DecodeJournal(base + " \n").ok());
  EXPECT_FALSE(DecodeJournal("[" + base + "]").ok());
}

}  // namespace
}  // namespace localsync
