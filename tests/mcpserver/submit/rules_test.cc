// The pure rules of task-output submission: the summary texts, the operation record and its
// store, the names of the submit locks, and which failure words may pass.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "localpublish/managed_access.h"
#include "mcpserver/submit/coordinator.h"
#include "mcpserver/submit/locks.h"
#include "mcpserver/submit/operation.h"
#include "mcpserver/submit/summary_text.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace mcpserver::submit {
namespace {

TEST(SummaryTextTest, NormalizesAndRefusesPartsByTheRules) {
  // `want` serves both outcomes: the normalized text when the part is accepted, the error code
  // when it is refused.
  struct Case {
    std::string text;
    std::string want;  // normalized text, or the error code
  };
  // Trimming comes before the control character check: blanks with a tab among them count as
  // empty, while a tab between letters is refused. Line ends of either kind become "\n". An https
  // address may hold slashes, but not with a letter stuck to its front, and ftp gets no such pass.
  // A slash between plain words is allowed, yet "目录 / x" is refused although "red / blue" passes.
  const std::vector<Case> cases{
      {"  done\r\nwell\rok \r\n", "done\nwell\nok"},
      {" \t\r\n ", "empty_task_submit_summary"},
      {"a\tb", "invalid_task_submit_summary_control_character"},
      {"a\u200Bb", "invalid_task_submit_summary_control_character"},
      {"\xEF\xBB\xBFhello", "invalid_task_submit_summary_control_character"},
      {"bad \xFF", "invalid_task_submit_summary"},
      {"see C:\\Users\\me", "task_submit_summary_local_path"},
      {"see C:/Users", "task_submit_summary_local_path"},
      {"share \\\\host\\x", "task_submit_summary_local_path"},
      {"docs at https://example.com/a/b/c", "docs at https://example.com/a/b/c"},
      {"xhttps://example.com/a", "task_submit_summary_local_path"},
      {"ftp://example.com/a", "task_submit_summary_local_path"},
      {"red / blue", "red / blue"},
      {"目录 / x", "task_submit_summary_local_path"},
      {"本地/x", "task_submit_summary_local_path"},
      {"and/or 1/2", "and/or 1/2"},
      {"(/etc)", "task_submit_summary_local_path"},
      {"~/notes", "task_submit_summary_local_path"},
      {"/root", "task_submit_summary_local_path"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = NormalizeSummaryPart(c.text);
    EXPECT_EQ(got.ok() ? *got : std::string(got.error().code()), c.want) << c.text;
  }
}

TEST(SummaryTextTest, SizeLimitCountsTheWholeComment) {
  // 80 fixed bytes, the 512-byte placeholder title and 19 revision digits leave 15,773 bytes.
  const std::string summary(15773 - 1, 'w');
  // The summary has 15,772 bytes and the conclusion one, which fills the 15,773 exactly. The total
  // is then 80 + 512 + 19 + 15,773 = 16,384 bytes, and the one "w" added next goes over.
  EXPECT_OK(NormalizeSummary(summary, "c", kPlaceholderSummaryTitle));
  base::Result<SummaryTexts> over = NormalizeSummary(summary + "w", "c", kPlaceholderSummaryTitle);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(kErrSummaryTooLarge));
  // A title of blanks alone is refused even though both texts are fine.
  EXPECT_TRUE(NormalizeSummary("a", "b", "  ").error().Is(kErrInvalidArtifactTitle));
  // Without T, 7, s and c this text is the 80 fixed bytes of the limit above, at three bytes in
  // UTF-8 for each Chinese character and full-width colon. A change of wording here moves the room
  // left for the summary.
  EXPECT_EQ(FormatSummaryComment("T", "7", "s", "c"), "AI 工作摘要\n\nVoraveva：T\n已提交 revision：7\n\n工作摘要：\ns\n\n结论：\nc");
}

TEST(SummaryTextTest, InternalIdentitiesAreFoundAsTokensOrGivenValues) {
  const std::vector<std::string> none;
  const std::vector<std::string> values{"pf_ABCDEFGHIJKLMNOPQRSTUVWX"};
  const std::string id16(16, 'q');
  // A token must stand alone: a letter, digit or "-" touching it spoils the match, while brackets,
  // a full stop or Chinese characters end it. Letter case does not matter. The lengths are tried
  // on both sides of their limits: 64 hex digits but not 63, 24 characters after "pf_" but not 23,
  // 22 after "op_" but not 23, and 1 to 125 after "ck_".
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {"id 123e4567-e89b-42d3-a456-426614174000", true},
      {"ID 123E4567-E89B-42D3-A456-426614174000.", true},
      {"x123e4567-e89b-42d3-a456-426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"digest " + std::string(64, 'a'), true},
      {std::string(63, 'a'), false},
      {std::string(64, 'a') + "-", false},
      {"task T_AbCdEfGhIjKlMnOp done", true},
      {"(abc_" + id16 + ")", true},
      {"abcd_" + id16, false},
      {"1b_" + id16, false},
      {"a_" + id16 + "q", false},
      {"任务t_" + id16 + "完成", true},
      {"pf_" + std::string(24, 'x'), true},
      {"pf_" + std::string(23, 'x'), false},
      {"op_" + std::string(22, '-'), true},
      {"op_" + std::string(23, '-'), false},
      {"ck_x", true},
      {"ck_" + std::string(125, '0'), true},
      {"ck_" + std::string(126, '0'), false},
      {"ck_", false},
      {"plain words, snake_case and dash-case", false},
  };
  for (const auto& c : cases) {
    // Each text is tried as the summary and then as the conclusion, so neither part can escape the
    // search.
    EXPECT_EQ(SummaryContainsInternalIdentity(c.text, "c", none), c.found) << c.text;
    EXPECT_EQ(SummaryContainsInternalIdentity("s", c.text, none), c.found) << c.text;
  }
  // The two parts are searched apart: an identity never runs from one into the other.
  EXPECT_FALSE(SummaryContainsInternalIdentity("a_" + std::string(8, 'q'), std::string(8, 'q'), none));
  // A value given by the caller is found wherever it occurs, here in lower case and with an "x" in
  // front of it, where a token would have to stand alone.
  EXPECT_TRUE(SummaryContainsInternalIdentity("set xpf_abcdefghijklmnopqrstuvwx", "c", values));
  EXPECT_FALSE(SummaryContainsInternalIdentity("plain words", "and more", values));
}

// The base record of these tests: valid as it stands, at the first stage, and so without an
// idempotency key, comment mode or revision. Hashes and UUIDs differ from field to field, so a
// mix-up of two of them in writing or reading would show when records are compared.
SubmitOperation ValidRecord() {
  SubmitOperation op;
  op.fingerprint = std::string(64, 'f');
  op.confirmation_hash = std::string(64, 'a');
  op.stage = std::string(stage::kSourcePrepared);
  op.work_summary = "Built the page.";
  op.conclusion = "Ready.";
  op.action = "new";
  op.source_set_id = "pf_ABCDEFGHIJKLMNOPQRSTUVWX";
  op.source_manifest_hash = std::string(64, 'b');
  op.entry_path = "index.html";
  op.title = "Site";
  op.artifact_title = "Site";
  op.server_origin = "https://example.test";
  op.host = "dudorazed";
  op.workspace_identity = std::string(64, 'c');
  op.device_id = uuid::Parse("11111111-1111-4111-8111-111111111111").value();
  op.principal_user_id = uuid::Parse("22222222-2222-4222-8222-222222222222").value();
  op.task_team_id = uuid::Parse("33333333-3333-4333-8333-333333333333").value();
  op.task_public_id = "t_AAAAAAAAAAAAAAAA";
  op.task_title = "Task";
  op.task_updated_at = timestamp::Timestamp::FromUnix(1700000000);
  op.created_at = timestamp::Timestamp::FromUnix(1700000000);
  // Times count from a fixed second, not the clock, so the record is the same on each run:
  // confirmation ends at 1700001800 and the record itself at 1700086400.
  op.confirmation_expires_at = op.created_at.Add(std::chrono::minutes(30));
  op.expires_at = op.created_at.Add(std::chrono::hours(24));
  return op;
}

TEST(SubmitOperationTest, ValidityFollowsTheStageTable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*edit)(SubmitOperation&);
  };
  // Each entry breaks one rule and sets whatever else its stage needs, so the refusal comes from
  // the rule in its name. When a stage gains a required field, these edits have to set it as well,
  // or they go on failing for the wrong reason.
  const std::vector<Case> invalid{
      {"prepared with a key", [](SubmitOperation& o) { o.idempotency_key = "ck_x"; o.comment_mode = "submit_only"; }},
      {"confirmed without a key", [](SubmitOperation& o) { o.stage = "operation_confirmed"; }},
      {"pending with epoch 0",
       [](SubmitOperation& o) {
         o.stage = "submission_pending";
         o.idempotency_key = "ck_x";
         o.comment_mode = "submit_only";
         o.revision = 1;
         // Any UUID that is not nil will do for the workspace and the lease; the device's is at
         // hand. The epoch is left as it was, which is the point of this case.
         o.workspace_id = o.device_id;
         o.lease_id = o.device_id;
       }},
      {"submitted submit_only still live",
       [](SubmitOperation& o) {
         o.stage = "submitted";
         o.idempotency_key = "ck_x";
         o.comment_mode = "submit_only";
         o.revision = 1;
       }},
      {"comment stage on v2",
       [](SubmitOperation& o) {
         // The older schema goes without the two summary texts, so they are cleared first.
         // Otherwise they could be the reason for the refusal, and not the comment stage.
         o.schema_version = std::string(kLegacyOperationSchema);
         o.work_summary.clear();
         o.conclusion.clear();
         o.stage = "summary_comment_added";
         o.idempotency_key = "ck_x";
         o.terminal_status = "submitted";
         o.revision = 1;
       }},
      {"limit with count 2", [](SubmitOperation& o) { o.automatic_retry_count = 2; o.retry_limit_reached = true; }},
      {"count 4", [](SubmitOperation& o) { o.automatic_retry_count = 4; }},
      {"created at expiry", [](SubmitOperation& o) { o.expires_at = o.created_at; }},
      {"summary with the task id", [](SubmitOperation& o) { o.work_summary = "for t_AAAAAAAAAAAAAAAA"; }},
      {"summary with a drive path", [](SubmitOperation& o) { o.conclusion = "in D:\\work"; }},
      {"v2 with a mode",
       [](SubmitOperation& o) {
         o.schema_version = std::string(kLegacyOperationSchema);
         o.work_summary.clear();
         o.conclusion.clear();
         o.comment_mode = "submit_only";
       }},
      {"update without slug", [](SubmitOperation& o) { o.action = "update"; }},
  };
  // The unedited record has to pass first. Were it invalid, all the refusals below would succeed
  // without testing anything.
  EXPECT_TRUE(ValidOperation(ValidRecord()));
  for (const Case& c : invalid) {
    // Each case edits its own copy, so no edit carries over into the next.
    SubmitOperation op = ValidRecord();
    c.edit(op);
    EXPECT_FALSE(ValidOperation(op)) << c.name;
  }
}

class OperationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The operation directory is worked out from a root that sits inside a folder named like a
    // source set, so both levels are made here. The last segment must be exactly "root": "Root" is
    // refused in the test below.
    set_ = dir_.Join("pf_ABCDEFGHIJKLMNOPQRSTUVWX");
    support::MakeDir(set_);
    root_ = set_ + "/root";
    support::MakeDir(root_);
  }
  // Writes raw bytes as an owner-only operation file.
  void Plant(const std::string& name, const std::string& bytes) {
    ASSERT_OK_AND_ASSIGN(std::string dir, OperationDirectory(root_));
    // The strict reading test plants the same name again and again, so an earlier file is removed
    // first. The first time there is none, and that error is dropped on purpose.
    base::ConsumeError(platform::Remove(dir + "/" + name));
    support::WriteFile(dir + "/" + name, bytes);
    // The file gets the same protection as a real record, so a refusal comes from its name or
    // bytes and not from its permissions.
    ASSERT_OK(localpublish::SecureManagedPrivateFile(dir + "/" + name));
  }

  support::TempDir dir_;
  std::string set_;
  std::string root_;
};

TEST_F(OperationStoreTest, WritesOwnerOnlyRecordsAndReadsThemBackEqual) {
  SubmitOperation op = ValidRecord();
  ASSERT_OK(WriteOperation(root_, op));
  ASSERT_OK_AND_ASSIGN(std::string path, OperationPath(root_, op.confirmation_hash));
  EXPECT_TRUE(localpublish::ValidManagedPrivateFile(path));
  const std::string bytes = support::ReadFile(path);
  // An unset workspace is written out as the nil UUID, while an unset idempotency key is left out
  // altogether. Both habits are part of the stored format.
  EXPECT_NE(bytes.find(R"("workspace_id":"00000000-0000-0000-0000-000000000000")"), std::string::npos);
  EXPECT_EQ(bytes.find("idempotency_key"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(SubmitOperation back, ReadOperation(path));
  EXPECT_TRUE(OperationsEqual(back, op));
  // An upper-case hash names another file.
  ASSERT_OK_AND_ASSIGN(std::string upper, OperationPath(root_, std::string(64, 'A')));
  EXPECT_NE(upper, path);
  EXPECT_FALSE(OperationPath(root_, std::string(63, 'a')).ok());
  EXPECT_TRUE(OperationDirectory(set_ + "/Root").error().Is(kErrInvalidOperationRoot));
}

TEST_F(OperationStoreTest, ReadsStrictly) {
  ASSERT_OK_AND_ASSIGN(std::string good, EncodeOperation(ValidRecord()));
  // Cutting off the closing brace lets one more member be added. The second `stage` has the same
  // value as the first, so it is the repetition itself that must be refused.
  const std::string repeated = good.substr(0, good.size() - 1) + R"(,"stage":"source_prepared"})";
  const std::string undeclared = good.substr(0, good.size() - 1) + R"(,"extra":1})";
  for (const std::string& bytes : {good + "{}", good + "x", repeated, undeclared}) {
    Plant(std::string(64, '0') + ".json", bytes);
    ASSERT_OK_AND_ASSIGN(std::string dir, OperationDirectory(root_));
    // The message shows the last 20 bytes of the good record and what was added, which is where
    // the four inputs differ.
    EXPECT_FALSE(ReadOperation(dir + "/" + std::string(64, '0') + ".json").ok()) << bytes.substr(good.size() - 20);
  }
  // White space after the object is the one kind of trailing data accepted.
  Plant(std::string(64, '0') + ".json", good + " \n");
  EXPECT_OK(LoadOperations(root_));
}

TEST_F(OperationStoreTest, LoadSkipsTemporariesAndRefusesForeignEntriesAndTooMany) {
  // This is the name of a write that never finished: the final name, ".tmp-" and a UUID. Its
  // content is not JSON, so loading succeeds only if the file is passed over without being parsed.
  Plant(std::string(64, 'e') + ".json.tmp-123e4567-e89b-42d3-a456-426614174000", "partial");
  ASSERT_OK_AND_ASSIGN(std::vector<SubmitOperation> none, LoadOperations(root_));
  EXPECT_TRUE(none.empty());
  for (int i = 0; i < 32; ++i) {
    SubmitOperation op = ValidRecord();
    // The number is padded to two digits, so 7 gives "07" and each hash stays 64 characters long
    // and names a file of its own.
    op.confirmation_hash = std::string(62, 'a') + (i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_OK(WriteOperation(root_, op));
  }
  ASSERT_OK_AND_ASSIGN(std::vector<SubmitOperation> all, LoadOperations(root_));
  EXPECT_EQ(all.size(), 32u);
  // With 32 records allowed, this is the 33rd, and the whole load is refused rather than cut
  // short.
  Plant(std::string(64, 'f') + ".json", *EncodeOperation(ValidRecord()));
  EXPECT_TRUE(LoadOperations(root_).error().Is(kErrTooManyOperations));
  ASSERT_OK_AND_ASSIGN(std::string dir, OperationDirectory(root_));
  // Brings the count back to 32, so the next refusal is about the foreign name and not about too
  // many records.
  ASSERT_OK(platform::Remove(dir + "/" + std::string(64, 'f') + ".json"));
  Plant("notes.txt", "x");
  EXPECT_TRUE(LoadOperations(root_).error().Is(kErrInvalidOperationEntry));
}

// A name-based UUID depends on nothing but its input, so two processes that work on the same
// operation arrive at the same lock without talking to each other. The ids are pinned because a
// change in the text they are made from would let programs built before and after it hold
// different locks for the same work.
TEST(SubmitLocksTest, LockNamesAreVersionFiveUUIDsOfFixedNames) {
  // Computed independently of this code, from the standard definition of name-based UUIDs.
  EXPECT_EQ(OperationLockID(std::string(64, 'a')).String(), "ada6e36a-3b88-582b-b574-304c55f45700");
  const std::string identity(64, 'b');
  const std::string manifest(64, 'c');
  // The root is named in its cleaned form, so the name holds the system's own separators.
  struct Case {
    platform::PathFlavor flavor;
    const char* root;
    const char* other_spelling;
    const char* id;
  } cases[] = {
      {platform::PathFlavor::kPosix, "/work/site", "/work/./site/", "2e2ecdef-1924-556a-9fae-cf25b362bafc"},
      {platform::PathFlavor::kWindows, "C:\\work\\site", "C:/work/./site/", "39c96404-c452-5dd6-bb53-1269a657f161"},
  };
  for (const Case& c : cases) {
    // Cleaning a path follows the running system, so only the row for that system can be checked;
    // the other is passed over.
    if (c.flavor != platform::NativePolicy().flavor()) continue;
    EXPECT_EQ(SourceSetLockID("dudorazed", identity, c.root, manifest, "index.html").String(), c.id);
    EXPECT_EQ(SourceSetLockID("dudorazed", identity, c.other_spelling, manifest, "index.html"),
              SourceSetLockID("dudorazed", identity, c.root, manifest, "index.html"));
    // The entry path is part of the name, so two entries of the same source set take different
    // locks.
    EXPECT_NE(SourceSetLockID("dudorazed", identity, c.root, manifest, "a.html"),
              SourceSetLockID("dudorazed", identity, c.root, manifest, "index.html"));
  }
}

// A failure may pass when the service's answer is unknown or (a publish's word) this process ran
// out of descriptors for a request; a refusal does not.
TEST(SubmitRetryStatusTest, UnknownAnswersAndRunningOutOfDescriptorsMayPass) {
  // The words that may pass are listed one by one; an empty status counts as a refusal and not as
  // an unknown answer.
  const std::pair<const char*, bool> cases[] = {
      {"server_unavailable", true}, {"service_unavailable", true}, {"retryable", true},
      {"not_found", false},         {"recovery_required", false},  {"", false},
  };
  for (const auto& [status, passes] : cases) EXPECT_EQ(RetryStatus(status), passes) << status;
}

}  // namespace
}  // namespace mcpserver::submit
