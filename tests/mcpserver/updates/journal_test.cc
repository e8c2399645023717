// The task update operation journal: the record's rules, its owner-only files written and read
// back byte for byte, the clean-up (expiry, stale temporary files, limits, bad entries set aside
// rather than disabling the journal), the commit's lookup in memory and after a restart, and the
// per-operation lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <iostream>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "localpublish/managed_access.h"
#include "localsync/errors.h"
#include "localsync/child_process.h"
#include "localsync/lock.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/updates/operation.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/stepping_clock.h"
#include "support/temp_dir.h"

namespace mcpserver::updates {
namespace {

using timestamp::Timestamp;

constexpr char kJournalOrigin[] = "https://example.test";
const std::string kJournalSetID = "pf_ABCDEFGHIJKLMNOPQRSTUVWX";

// A token of 43 equal characters, the length the rules test expects from
// NewTaskUpdateOperationToken; different letters give different tokens of the same valid form.
std::string JournalToken(char c) { return std::string(43, c); }

// A prepared "progress" update without files, prepared at `at`.
TaskUpdateSubmitOperation JournalRecord(const std::string& hash = std::string(64, 'a'),
                                      Timestamp at = Timestamp::FromSystem(support::SteppingClock::kStart)) {
  // The record must pass every validity rule as built, since the tests below reach their cases by
  // small edits to it. The confirmation hash is a parameter because it selects the file, so
  // records with different hashes can lie side by side; the idempotency key is derived from it and
  // differs as well.
  TaskUpdateSubmitOperation r;
  r.token_hash = TaskUpdateOperationTokenHash(JournalToken('T'));
  r.confirmation_hash = hash;
  r.idempotency_key = "ck_" + hash;
  r.stage = std::string(update_stage::kPrepared);
  r.server_origin = kJournalOrigin;
  r.host = "dudorazed";
  r.workspace_identity = "workspace-one";
  r.device_id = uuid::Parse("11111111-1111-4111-8111-111111111111").value();
  r.installation_id = uuid::Parse("22222222-2222-4222-8222-222222222222").value();
  r.user_id = uuid::Parse("33333333-3333-4333-8333-333333333333").value();
  r.credential_digest = std::string(64, 'd');
  r.team_id = uuid::Parse("44444444-4444-4444-8444-444444444444").value();
  r.task_public_id = "t_AAAAAAAAAAAAAAAA";
  r.parent_update_public_id = "tu_BBBBBBBBBBBBBBBB";
  r.kind = "progress";
  r.title = "Landing page";
  r.body = "The first draft.";
  // The observed task must name the same team and task as the record itself, so both are copied
  // from the fields set above; a record whose observed task has another public id is refused.
  r.observed_task.team_id = r.team_id;
  r.observed_task.public_id = r.task_public_id;
  r.observed_task.title = "Build";
  r.observed_task.created_at = at.Add(-std::chrono::hours(1));
  r.observed_task.updated_at = at.Add(-std::chrono::hours(1));
  r.created_at = at;
  r.updated_at = at;
  // The two deadlines differ: the confirmation lapses 1,800 s after `at` and the whole operation
  // 86,400 s after it, as the clean-up test shows. A record whose confirmation deadline equals the
  // final one is invalid.
  r.confirmation_expires_at = at.Add(kTaskUpdateConfirmationLifetime);
  r.expires_at = at.Add(kTaskUpdateOperationLifetime);
  return r;
}

// The same with a staged file set.
TaskUpdateSubmitOperation JournalRecordWithSet(TaskUpdateSubmitOperation r) {
  // The set fields go together. With the set id present, an empty publish title, a target of
  // "existing" or a file count of 0 makes the record invalid; without a set, even a total of 1
  // byte does.
  r.source_set_id = kJournalSetID;
  r.manifest_hash = std::string(64, 'e');
  r.publish_target = "new";
  r.publish_title = "Task update";
  r.file_count = 2;
  r.total_bytes = 10;
  return r;
}

// Each case starts from a fresh valid record, with or without a file set, applies its edit and
// asks the validator. Cases that need a later stage also set the fields that go with it, so the
// tables show which combinations of stage, retry count, attempt flag, snapshot and result are
// accepted.
TEST(TaskUpdateOperationRulesTest, ValidityFollowsEachRuleAndTheStageTable) {
  using R = TaskUpdateSubmitOperation;
  struct Case {
    const char* name;
    bool with_set;
    // A plain function pointer, so the lambdas in the tables may not capture anything; whatever
    // they need must be a constant or have static storage.
    void (*edit)(R&);
  };
  const CommitSubmitTaskUpdateOutput published{"published", "tu_CCCCCCCCCCCCCCCC", "task_update_published", "ok"};
  // Static so that the captureless lambdas below can read it; the local `published` would need a
  // capture, which a function pointer cannot carry.
  static const CommitSubmitTaskUpdateOutput kResult = published;
  // The retry count is tied to the stage: 1 is accepted for "confirmed" and "terminal" here, while
  // the other table refuses 1 for "prepared", 0 for "terminal" and 2 even on an otherwise valid
  // record.
  const std::vector<Case> valid{
      {"prepared", false, [](R&) {}},
      {"goal with files", true, [](R& r) { r.kind = "goal"; }},
      {"branch", false, [](R& r) { r.kind = "branch"; r.branch_name = "b"; }},
      {"confirmed after the recovery", false, [](R& r) { r.stage = "confirmed"; r.retry_count = 1; }},
      {"snapshot published", true,
       [](R& r) { r.stage = "snapshot_published"; r.published_snapshot = {{"a_DDDDDDDDDDDDDDDD", 3}}; }},
      {"pending without files", false, [](R& r) { r.stage = "update_pending"; r.mutation_attempted = true; }},
      {"published", true,
       [](R& r) {
         // A published record with a file set carries all three traces of its path: the attempt
         // flag, the snapshot with its revision, and the result. The other table drops the result,
         // or the snapshot at the pending stage, and expects a refusal.
         r.stage = "published";
         r.mutation_attempted = true;
         r.published_snapshot = {{"a_DDDDDDDDDDDDDDDD", 3}};
         r.result = kResult;
       }},
      {"terminal", false, [](R& r) { r.stage = "terminal"; r.retry_count = 1; }},
  };
  // Some inputs need care to mean what their names say. The body with NUL passes the length 3
  // explicitly, because a string built from the bare literal would stop at "a" and be valid; the
  // non-ASCII key is the two UTF-8 bytes C3 A9 after "ck_".
  const std::vector<Case> invalid{
      {"other schema", false, [](R& r) { r.schema_version = "morvane.task-update-submit-operation/v2"; }},
      {"upper-case token hash", false, [](R& r) { r.token_hash = std::string(64, 'A'); }},
      {"empty key", false, [](R& r) { r.idempotency_key.clear(); }},
      {"key with a byte above 0x7f", false, [](R& r) { r.idempotency_key = "ck_\xC3\xA9"; }},
      {"other host", false, [](R& r) { r.host = "cursor"; }},
      {"nil user", false, [](R& r) { r.user_id = uuid::UUID(); }},
      {"short digest", false, [](R& r) { r.credential_digest.pop_back(); }},
      {"parent of another kind", false, [](R& r) { r.parent_update_public_id = "t_BBBBBBBBBBBBBBBB"; }},
      {"branch without a name", false, [](R& r) { r.kind = "branch"; }},
      {"progress with a branch name", false, [](R& r) { r.branch_name = "b"; }},
      {"goal without files", false, [](R& r) { r.kind = "goal"; }},
      {"title of 513 bytes", false, [](R& r) { r.title = std::string(513, 'x'); }},
      {"body with NUL", false, [](R& r) { r.body = std::string("a\0b", 3); }},
      {"observed task of another task", false, [](R& r) { r.observed_task.public_id = "t_ZZZZZZZZZZZZZZZZ"; }},
      {"retry count 2", false, [](R& r) { r.retry_count = 2; }},
      {"updated before created", false, [](R& r) { r.updated_at = r.created_at.Add(-std::chrono::seconds(1)); }},
      {"confirmation expiry at the end", false, [](R& r) { r.confirmation_expires_at = r.expires_at; }},
      {"origin not normalised", false, [](R& r) { r.server_origin = "https://EXAMPLE.test/"; }},
      {"set without a title", true, [](R& r) { r.publish_title.clear(); }},
      {"set for an existing artifact", true, [](R& r) { r.publish_target = "existing"; }},
      {"set without files", true, [](R& r) { r.file_count = 0; }},
      {"bytes without a set", false, [](R& r) { r.total_bytes = 1; }},
      {"snapshot of revision 0", true,
       [](R& r) { r.stage = "snapshot_published"; r.published_snapshot = {{"a_DDDDDDDDDDDDDDDD", 0}}; }},
      {"prepared after the recovery", false, [](R& r) { r.retry_count = 1; }},
      {"prepared and attempted", false, [](R& r) { r.mutation_attempted = true; }},
      {"snapshot published without a set", false,
       [](R& r) { r.stage = "snapshot_published"; r.published_snapshot = {{"a_DDDDDDDDDDDDDDDD", 3}}; }},
      {"pending with files but no snapshot", true, [](R& r) { r.stage = "update_pending"; r.mutation_attempted = true; }},
      {"published without a result", false, [](R& r) { r.stage = "published"; r.mutation_attempted = true; }},
      {"result with another action", false,
       [](R& r) {
         r.stage = "published";
         r.mutation_attempted = true;
         r.result = kResult;
         // The status, update id and message stay those of the accepted result, so what differs
         // from it is the next action, which has to agree with the "published" stage.
         r.result->next_action = "stop_terminal";
       }},
      {"terminal with retry count 0", false, [](R& r) { r.stage = "terminal"; }},
      {"unknown stage", false, [](R& r) { r.stage = "committed"; }},
  };
  for (const Case& c : valid) {
    // The record is rebuilt for each case, so an edit cannot leak into the next one.
    R r = c.with_set ? JournalRecordWithSet(JournalRecord()) : JournalRecord();
    c.edit(r);
    EXPECT_TRUE(ValidTaskUpdateSubmitOperation(r)) << c.name;
  }
  for (const Case& c : invalid) {
    R r = c.with_set ? JournalRecordWithSet(JournalRecord()) : JournalRecord();
    c.edit(r);
    EXPECT_FALSE(ValidTaskUpdateSubmitOperation(r)) << c.name;
  }
}

// An operation can know its token in two ways: as the raw token, when this process prepared it, or
// as a hash, when it was read from a file. Both must accept and refuse the same candidates.
TEST(TaskUpdateOperationRulesTest, TokensMatchOnlyInTheirOwnForm) {
  PreparedTaskUpdateSubmit held;
  held.token = JournalToken('T');
  PreparedTaskUpdateSubmit loaded;  // from its file: only the hash
  loaded.token_hash = TaskUpdateOperationTokenHash(JournalToken('T'));
  // Pins the stored form to the hex SHA-256 of the token text. Changing the hash would make the
  // records already on disk refuse their own tokens.
  EXPECT_EQ(loaded.token_hash, crypto::Sha256Hex(JournalToken('T')));
  for (const PreparedTaskUpdateSubmit* op : {&held, &loaded}) {
    EXPECT_TRUE(TaskUpdateOperationTokenMatches(op, JournalToken('T')));
    // The candidates cover a wrong token of the right form, one character too few (42), one too
    // many (44), and 43 characters ending in "+" or "/", which lie outside the URL-safe base64
    // alphabet.
    for (const std::string& bad : {JournalToken('U'), std::string(42, 'T'), std::string(44, 'T'),
                                   std::string(42, 'T') + "+", std::string(42, 'T') + "/"}) {
      EXPECT_FALSE(TaskUpdateOperationTokenMatches(op, bad)) << bad;
    }
  }
  EXPECT_FALSE(TaskUpdateOperationTokenMatches(nullptr, JournalToken('T')));
  PreparedTaskUpdateSubmit odd;  // a held token of another length never matches
  odd.token = "short";
  EXPECT_FALSE(TaskUpdateOperationTokenMatches(&odd, JournalToken('T')));

  crypto::SystemRandomSource random;
  // Ties the generator to the matcher: a freshly drawn token must have the length and the alphabet
  // that the matcher accepts, which the fixed tokens above cannot show.
  ASSERT_OK_AND_ASSIGN(std::string token, NewTaskUpdateOperationToken(random));
  EXPECT_EQ(token.size(), 43u);
  held.token = token;
  EXPECT_TRUE(TaskUpdateOperationTokenMatches(&held, token));
}

// The control root is found by cleaning the path first and taking the parent afterwards:
// "/app/x/../managed-publish/" becomes "/app/managed-publish" and then "/app". An empty result
// means there is no usable root.
TEST(TaskUpdateOperationRulesTest, ControlRootIsTheParentOfAnAbsoluteManagedRoot) {
  // Absolute in the system's own form; "/app" names no volume on Windows and is refused there.
  struct Case {
    platform::PathFlavor flavor;
    std::string_view managed_root;
    std::string_view control_root;
  } cases[] = {
      {platform::PathFlavor::kPosix, "/app/managed-publish", "/app"},
      {platform::PathFlavor::kPosix, "/app/x/../managed-publish/", "/app"},
      {platform::PathFlavor::kWindows, "C:\\app\\managed-publish", "C:\\app"},
      {platform::PathFlavor::kWindows, "C:/app/x/../managed-publish/", "C:\\app"},
      {platform::PathFlavor::kWindows, "/app/managed-publish", ""},
      {platform::PathFlavor::kWindows, "C:\\", ""},
  };
  for (const Case& c : cases) {
    // Paths are judged by the rules of the system the test runs on, so rows of the other flavor
    // are skipped: a POSIX run checks the first two rows, a Windows run the last four.
    if (c.flavor != platform::NativePolicy().flavor()) continue;
    EXPECT_EQ(TaskUpdateSubmitOperationControlRoot(c.managed_root), c.control_root) << c.managed_root;
  }
  // These are refused on both systems: an empty path, a relative one, and "/", which has no parent
  // on POSIX and names no volume on Windows.
  for (std::string_view bad : {"", "managed-publish", "/"}) {
    EXPECT_EQ(TaskUpdateSubmitOperationControlRoot(bad), "") << bad;
  }
}

class TaskUpdateJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("app");
    // The control root has to exist before a journal is built, as a journal on a missing directory
    // comes up disabled. The directory for the operations themselves is left for the code under
    // test to create.
    support::MakeDir(root_);
    // One lock manager serves all journals of a test, so two of them compete for the same lock as
    // two servers would. Its directory lies beside the control root, where its files do not show
    // up in listings of the journal.
    locks_ = localsync::NewLockManager(dir_.Join("locks")).value();
  }

  std::string Dir() const { return platform::NativePolicy().Join({root_, kTaskUpdateSubmitOperationDirectoryName}); }
  // A sibling of the operations directory, not a child of it, so entries moved here no longer
  // appear in Dir() or count towards its limits.
  std::string Aside() const { return platform::NativePolicy().Join({root_, kTaskUpdateSetAsideDirectoryName}); }
  Timestamp Now() const { return Timestamp::FromSystem(clock_.Now()); }

  // A journal on the test's control root, as a process with `workspace` current would build it.
  std::unique_ptr<TaskUpdateJournal> NewJournal(const std::string& workspace = "workspace-one") {
    publish::PublishOptions publish;
    publish.server_url = kJournalOrigin;
    publish.locks = locks_;
    // The name is captured by value because the callback is moved into the coordinator and is used
    // after this function has returned, when the parameter no longer exists.
    publish.workspace_identity = [workspace] { return workspace; };
    TaskUpdateJournalOptions options;
    options.control_root = root_;
    options.server_origin = kJournalOrigin;
    options.host = "dudorazed";
    options.publish = std::make_shared<publish::PublishCoordinator>(std::move(publish));
    options.clock = &clock_;
    // The journal works with the fixture's mutex and clock, so it must not outlive the fixture;
    // the tests keep their journals in local variables, which end before it does.
    return std::make_unique<TaskUpdateJournal>(mu_, std::move(options));
  }

  // Each poll of a busy lock moves the clock a second on besides its own wait, so a refusal takes
  // some thirty tries of the lock rather than thousands (each of them many file operations).
  void SteppingLockWaits() {
    clock_.OnWait([this](int) { clock_.Advance(std::chrono::seconds(1)); });
  }

  std::string FileOf(const std::string& hash) const {
    // The file is named after the SHA-256 of the confirmation hash, not after the hash itself: 64
    // hex digits and ".json", 69 characters in all. Computing the name here independently also
    // checks the path that the code builds.
    return platform::NativePolicy().Join({Dir(), crypto::Sha256Hex(hash) + ".json"});
  }

  support::TempDir dir_;
  std::string root_;
  std::optional<localsync::LockManager> locks_;
  // Still unless a test moves it, and every wait of a lock poll moves it on.
  support::SteppingClock clock_;
  // Shared by all journals of a test. It is separate from the per-operation lock, which works
  // through files and reaches across processes.
  std::mutex mu_;
};

// Fills in every optional part of the record, so a field that the encoder or the decoder forgets
// shows up when the copy read back is compared with the original.
TEST_F(TaskUpdateJournalTest, WritesOwnerOnlyRecordsThatReadBackByteForByte) {
  TaskUpdateSubmitOperation op = JournalRecordWithSet(JournalRecord());
  op.kind = "branch";
  op.branch_name = "experiment";
  op.stage = "published";
  op.mutation_attempted = true;
  op.published_snapshot = task::TaskUpdateSnapshotInput{"a_DDDDDDDDDDDDDDDD", 3};
  // The message is non-ASCII on purpose: its UTF-8 bytes have to survive the encoding, the file
  // and the strict reading unchanged.
  op.result = CommitSubmitTaskUpdateOutput{"published", "tu_CCCCCCCCCCCCCCCC", "task_update_published", "已发布"};
  // 1,500 ns is .0000015 s, so the text must keep more than microseconds and drop trailing zeros;
  // the expected "10:00:00.0000015Z" below checks both.
  op.updated_at = op.created_at.Add(std::chrono::nanoseconds(1500));
  // The third argument selects between creating and replacing. With true an existing file is an
  // error, as the second write below shows; with false a missing file is one, as the end of the
  // test shows.
  ASSERT_OK(WriteTaskUpdateSubmitOperation(root_, op, true, Now()));

  const std::string path = FileOf(op.confirmation_hash);
  ASSERT_OK_AND_ASSIGN(std::string expected, EncodeTaskUpdateSubmitOperation(op));
  EXPECT_EQ(support::ReadFile(path), expected);
  EXPECT_TRUE(localpublish::ValidManagedPrivateFile(path));
  EXPECT_TRUE(localpublish::ValidManagedPrivateDirectory(Dir()));
  // rfind with position 0 compares at the start of the text only, so this checks that the schema
  // version is the first key and the token hash the second.
  EXPECT_EQ(expected.rfind(R"({"schema_version":"morvane.task-update-submit-operation/v1","token_hash":")", 0), 0u);
  EXPECT_NE(expected.find(R"("updated_at":"2026-08-13T10:00:00.0000015Z")"), std::string::npos);
  EXPECT_NE(expected.find(R"("result":{"schema_version":"morvane.task-update-submit-commit/v1","status":"published")"),
            std::string::npos);
  ASSERT_OK_AND_ASSIGN(TaskUpdateSubmitOperation back, ReadTaskUpdateSubmitOperation(root_, op.confirmation_hash));
  EXPECT_TRUE(EqualTaskUpdateSubmitOperations(back, op));
  // Creating is refused although the bytes would be the same: what counts is that the file exists,
  // not whether its contents differ.
  EXPECT_TRUE(WriteTaskUpdateSubmitOperation(root_, op, true, Now()).error().Is(kErrUpdateOperationExists));

  // Without files the four set keys and the absent records are left out; the branch name is null.
  const TaskUpdateSubmitOperation plain = JournalRecord(std::string(64, 'b'));
  ASSERT_OK_AND_ASSIGN(std::string bytes, EncodeTaskUpdateSubmitOperation(plain));
  for (std::string_view key : {"source_set_id", "manifest_hash", "publish_target", "publish_title",
                               "published_snapshot", "result"}) {
    EXPECT_EQ(bytes.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  }
  EXPECT_NE(bytes.find(R"("branch_name":null)"), std::string::npos);
  // Zero counts and a false flag are written out rather than left out. The reader depends on it,
  // since it refuses a record without its retry count.
  EXPECT_NE(bytes.find(R"("file_count":0,"total_bytes":0,"mutation_attempted":false,"retry_count":0)"),
            std::string::npos);
  EXPECT_TRUE(WriteTaskUpdateSubmitOperation(root_, plain, false, Now()).error().Is(kErrUpdateOperationMissing));
}

// Two kinds of refusal are kept apart: the file error for what the file is (its mode, size or
// number of links) and the JSON error for what it says. A caller or test that tells them apart
// relies on this split.
TEST_F(TaskUpdateJournalTest, ReadsOnlyStrictPrivateSingleLinkFiles) {
  const TaskUpdateSubmitOperation op = JournalRecord();
  ASSERT_OK_AND_ASSIGN(std::string good, EncodeTaskUpdateSubmitOperation(op));
  const std::string path = FileOf(op.confirmation_hash);
  struct Case {
    const char* name;
    std::string bytes;
    platform::Mode mode;
    // A null pointer marks the case that must be read successfully.
    const base::Sentinel* want;
  };
  // The bad contents are cut from the good ones, so a single thing is wrong in each. The extra key
  // replaces the closing brace and adds it again; the 16 characters removed are exactly
  // `,"retry_count":0`. The oversized file is padded with spaces, which JSON allows after a value,
  // so its size alone is at fault and the file error is expected.
  const std::vector<Case> cases{
      {"good", good, 0600, nullptr},
      {"second value", good + "{}", 0600, &kErrUpdateOperationJSON},
      {"undeclared key", good.substr(0, good.size() - 1) + R"(,"extra":1})", 0600, &kErrUpdateOperationJSON},
      {"missing retry count", std::string(good).replace(good.find(R"(,"retry_count":0)"), 16, ""), 0600,
       &kErrUpdateOperationJSON},
      {"readable by others", good, 0644, &kErrUpdateOperationFile},
      {"too large", good + std::string(kMaxTaskUpdateOperationBytes, ' '), 0600, &kErrUpdateOperationFile},
  };
  // The directory must be there, with its owner-only rights, before the test puts files into it by
  // hand.
  ASSERT_OK(TaskUpdateSubmitOperationDirectory(root_));
  for (const Case& c : cases) {
    // Each case gets a newly made file with its own mode instead of writing over the previous one.
    // On the first pass there is nothing to remove, so the error is dropped.
    base::ConsumeError(platform::Remove(path));
    support::WriteFile(path, c.bytes, c.mode);
    base::Result<TaskUpdateSubmitOperation> read = ReadTaskUpdateSubmitOperation(root_, op.confirmation_hash);
    if (c.want == nullptr) {
      EXPECT_OK(read);
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_TRUE(read.error().Is(*c.want)) << c.name << ": " << read.error().message();
    }
  }
  // A second name for the file.
  base::ConsumeError(platform::Remove(path));
  support::WriteFile(path, good);
  // Reading succeeds before the link is made, which proves that the refusal after it comes from
  // the second name alone.
  ASSERT_OK(ReadTaskUpdateSubmitOperation(root_, op.confirmation_hash));
  ASSERT_OK(platform::CreateHardLink(path, Dir() + "/other"));
  EXPECT_TRUE(ReadTaskUpdateSubmitOperation(root_, op.confirmation_hash).error().Is(kErrUpdateOperationFile));
  // The file of one hash does not answer for another.
  ASSERT_OK(platform::Remove(Dir() + "/other"));
  // The bytes still hold the hash of 64 "a" while the name now belongs to 64 "b". The reader
  // compares the two, so moving or copying a file cannot make one operation pass for another.
  ASSERT_OK(platform::Rename(path, FileOf(std::string(64, 'b'))));
  EXPECT_TRUE(ReadTaskUpdateSubmitOperation(root_, std::string(64, 'b')).error().Is(kErrUpdateOperationJSON));
}

TEST_F(TaskUpdateJournalTest, AnUpperCaseHashIsRefusedBeforeTheDirectoryIsMade) {
  // Getting the path also creates the directory, so the order matters: the hash is checked first,
  // and a refused call leaves nothing behind on disk.
  EXPECT_TRUE(TaskUpdateSubmitOperationPath(root_, std::string(64, 'A')).error().Is(kErrUpdateConfirmationHash));
  EXPECT_FALSE(support::Exists(Dir()));
  // The root is taken only as an absolute path in its normal form; a trailing slash is refused
  // rather than trimmed, and so is a relative path.
  EXPECT_TRUE(TaskUpdateSubmitOperationPath(root_ + "/", std::string(64, 'a')).error().Is(kErrUpdateOperationControlRoot));
  EXPECT_TRUE(TaskUpdateSubmitOperationPath("app", std::string(64, 'a')).error().Is(kErrUpdateOperationControlRoot));
  ASSERT_OK_AND_ASSIGN(std::string path, TaskUpdateSubmitOperationPath(root_, std::string(64, 'a')));
  EXPECT_EQ(path, FileOf(std::string(64, 'a')));
  ASSERT_OK(platform::Chmod(Dir(), 0755));  // secured again on every use
  ASSERT_OK(TaskUpdateSubmitOperationDirectory(root_));
  EXPECT_TRUE(localpublish::ValidManagedPrivateDirectory(Dir()));
}

// Walks a made-up "now" forward over one prepared record, one confirmed record and one temporary
// file. Each deadline is tried one second before and exactly at its limit: 1,800 s unconfirmed,
// 3,600 s for temporary files, 86,400 s for the confirmed record.
TEST_F(TaskUpdateJournalTest, CleanupDeletesWhatLapsedAndKeepsTheRest) {
  // Temporary files age by their real modification time, so this test runs on real time.
  const Timestamp start = Timestamp::FromSystem(std::chrono::system_clock::now());
  TaskUpdateSubmitOperation prepared = JournalRecord(std::string(64, 'a'), start);
  TaskUpdateSubmitOperation confirmed = JournalRecord(std::string(64, 'b'), start);
  confirmed.stage = "confirmed";
  ASSERT_OK(WriteTaskUpdateSubmitOperation(root_, prepared, true, start));
  ASSERT_OK(WriteTaskUpdateSubmitOperation(root_, confirmed, true, start));
  // A leftover of an interrupted write has the name of the final file followed by ".tmp-" and a
  // UUID. The clean-up recognises this form and ages the file; other unknown names are set aside
  // instead.
  const std::string temp = Dir() + "/" + std::string(64, 'c') + ".json.tmp-" + uuid::NewV4().value().String();
  // The exact modification time is unknown, so it is bracketed by readings before and after the
  // write. Counting 3,599 s from the earlier one gives an age still under the limit, and 3,600 s
  // from the later one an age that has reached it.
  const Timestamp before = Timestamp::FromSystem(std::chrono::system_clock::now());
  support::WriteFile(temp, "partial");

  ASSERT_OK(CleanupTaskUpdateSubmitOperations(root_, start.Add(std::chrono::seconds(1799))));
  EXPECT_TRUE(support::Exists(FileOf(prepared.confirmation_hash)));
  // This one call checks two rules: the temporary file is still too young, while the prepared
  // record, now at least 3,599 s old, is well past its 1,800 s.
  ASSERT_OK(CleanupTaskUpdateSubmitOperations(root_, before.Add(std::chrono::seconds(3599))));
  EXPECT_TRUE(support::Exists(temp));
  EXPECT_FALSE(support::Exists(FileOf(prepared.confirmation_hash)));  // unconfirmed after 1,800 s
  EXPECT_TRUE(support::Exists(FileOf(confirmed.confirmation_hash)));
  const Timestamp after = Timestamp::FromSystem(std::chrono::system_clock::now());
  ASSERT_OK(CleanupTaskUpdateSubmitOperations(root_, after.Add(std::chrono::seconds(3600))));
  EXPECT_FALSE(support::Exists(temp));
  ASSERT_OK(CleanupTaskUpdateSubmitOperations(root_, start.Add(std::chrono::seconds(86399))));
  EXPECT_TRUE(support::Exists(FileOf(confirmed.confirmation_hash)));
  // The limit itself counts as lapsed: kept at 86,399 s, deleted at 86,400 s. Confirming an
  // operation lengthens its life but does not make it permanent.
  ASSERT_OK(CleanupTaskUpdateSubmitOperations(root_, start.Add(std::chrono::seconds(86400))));
  EXPECT_EQ(support::List(Dir()), std::vector<std::string>{});
}

TEST_F(TaskUpdateJournalTest, BadEntriesAreSetAsideAndTheJournalStaysEnabled) {
  // The one good entry among four bad ones; it must still be in place after the clean-up.
  ASSERT_OK(WriteTaskUpdateSubmitOperation(root_, JournalRecord(), true, Now()));
  support::MakeDir(Dir() + "/folder");
  support::WriteFile(Dir() + "/notes.txt", "mine");
  // The name has the right form, 64 hex digits and ".json", so this entry is rejected for its
  // contents, unlike the text file and the folder.
  support::WriteFile(Dir() + "/" + std::string(64, '0') + ".json", "{not json", 0600);
  support::WriteFile(Dir() + "/open.json", "{}", 0644);

  // Building the journal runs the clean-up, so the bad entries are already moved by the time the
  // constructor returns.
  std::unique_ptr<TaskUpdateJournal> journal = NewJournal();
  ASSERT_TRUE(journal->enabled());
  EXPECT_EQ(journal->root(), root_);
  EXPECT_EQ(support::List(Dir()), std::vector<std::string>{crypto::Sha256Hex(std::string(64, 'a')) + ".json"});
  // Kept for inspection, owner-only, under their own names.
  const std::vector<std::string> aside = support::List(Aside());
  ASSERT_EQ(aside.size(), 4u);
  EXPECT_TRUE(localpublish::ValidManagedPrivateDirectory(Aside()));
  // Only the start of each name is compared, because a suffix that the test cannot predict follows
  // the original name. The indexes rely on the listing being in name order: zeros, folder,
  // notes.txt, open.json.
  EXPECT_EQ(aside[0].rfind(std::string(64, '0') + ".json.", 0), 0u);
  EXPECT_EQ(aside[1].rfind("folder.", 0), 0u);
  EXPECT_EQ(aside[2].rfind("notes.txt.", 0), 0u);
  EXPECT_EQ(support::ReadFile(Aside() + "/" + aside[2]), "mine");
  // A later write is not stopped by a newcomer either.
  support::WriteFile(Dir() + "/late.txt", "x");
  // The write cleans the directory first, so a stray entry that arrived after the journal was
  // built is dealt with here instead of making the write fail.
  EXPECT_OK(WriteTaskUpdateSubmitOperation(root_, JournalRecord(std::string(64, 'b')), true, Now()));
}

// Covers two separate limits: 96 entries of any kind in the directory, checked before the clean-up
// changes anything, and 32 live operations, checked after lapsed ones have been dropped.
TEST_F(TaskUpdateJournalTest, LimitsOfTheDirectoryAndOfLiveOperations) {
  // 97 entries fail before any is touched; 96 are processed.
  ASSERT_OK(TaskUpdateSubmitOperationDirectory(root_));
  for (int i = 0; i < 97; ++i) {
    support::WriteFile(Dir() + "/" + std::string(64, 'c') + ".json.tmp-" + uuid::NewV4().value().String(), "");
  }
  support::WriteFile(Dir() + "/stray.txt", "x");
  // 97 temporary files and the stray one make 98, so one has to go. The first in name order begins
  // with "c" and is a temporary file, which leaves the stray file in place as the witness.
  ASSERT_OK(platform::Remove(Dir() + "/" + support::List(Dir())[0]));  // 97 with the stray file
  EXPECT_TRUE(CleanupTaskUpdateSubmitOperations(root_, Now()).error().Is(kErrTooManyUpdateDirectoryEntries));
  // The stray file would have been moved by a clean-up that had started, so its presence shows
  // that the count is taken before any entry is processed.
  EXPECT_TRUE(support::Exists(Dir() + "/stray.txt"));
  // Leaves 96 entries, the largest number accepted; the stray file is now moved away as usual.
  ASSERT_OK(platform::Remove(Dir() + "/" + support::List(Dir())[0]));
  EXPECT_OK(CleanupTaskUpdateSubmitOperations(root_, Now()));
  EXPECT_FALSE(support::Exists(Dir() + "/stray.txt"));
  ASSERT_OK(platform::RemoveAll(Dir()));

  // 32 live operations refuse a 33rd until one of them lapses.
  const Timestamp old = Now().Add(-kTaskUpdateConfirmationLifetime);
  // The first record is the only one prepared at `old`. Hashing the counter gives 32 different
  // confirmation hashes in the required form of 64 lower-case hex digits.
  ASSERT_OK(WriteTaskUpdateSubmitOperation(root_, JournalRecord(encoding::HexEncode(crypto::Sha256("0")), old), true, old));
  for (int i = 1; i < 32; ++i) {
    ASSERT_OK(WriteTaskUpdateSubmitOperation(
        root_, JournalRecord(encoding::HexEncode(crypto::Sha256(std::to_string(i)))), true, old));
  }
  const TaskUpdateSubmitOperation extra = JournalRecord(std::string(64, 'f'));
  EXPECT_TRUE(WriteTaskUpdateSubmitOperation(root_, extra, true, old).error().Is(kErrTooManyUpdateOperations));
  // The same write that failed at `old` succeeds at Now(): the first record has reached its 1,800
  // s and is deleted before the count, so 31 remain and the new one makes 32 again.
  EXPECT_OK(WriteTaskUpdateSubmitOperation(root_, extra, true, Now()));
  EXPECT_EQ(support::List(Dir()).size(), 32u);
}

// Follows one operation through the process that prepared it, a restarted one, one with another
// workspace, and two that meet it after the confirmation window. All of them share the same files,
// clock and locks, so a new journal object stands for a new process.
TEST_F(TaskUpdateJournalTest, CommitsFindTheirOperationInMemoryAndAfterARestart) {
  std::unique_ptr<TaskUpdateJournal> journal = NewJournal();
  auto prepared = PreparedTaskUpdateSubmitFromOperation(JournalRecord()).value();
  // The raw token lives in memory alone; the record carries its hash. That is why the operation
  // adopted from the file further down has an empty token and still accepts the right one.
  prepared->token = JournalToken('T');
  const std::string hash = prepared->hash;
  const std::string key = prepared->idempotency_key;
  ASSERT_OK(WriteTaskUpdateSubmitOperation(root_, *TaskUpdateSubmitOperationFromPrepared(prepared.get()), true, Now()));
  journal->Track(prepared);
  ASSERT_OK_AND_ASSIGN(auto found, journal->Resolve(JournalToken('T'), hash, key));
  // The pointers are compared, not the contents: the lookup must return the tracked object itself,
  // so that later changes to it are seen by everyone holding it.
  EXPECT_EQ(found, prepared);
  // The two errors keep the causes apart: a wrong token does not identify the operation, while the
  // right token with another idempotency key does but contradicts what was prepared.
  EXPECT_TRUE(journal->Resolve(JournalToken('U'), hash, key).error().Is(kErrUpdateOperation));
  EXPECT_TRUE(journal->Resolve(JournalToken('T'), hash, key + "x").error().Is(kErrUpdateBindingMismatch));

  // A new process: adopted from the file, once, with no token of its own.
  std::unique_ptr<TaskUpdateJournal> restarted = NewJournal();
  ASSERT_OK_AND_ASSIGN(auto adopted, restarted->Resolve(JournalToken('T'), hash, key));
  EXPECT_NE(adopted, prepared);
  EXPECT_TRUE(adopted->token.empty());
  EXPECT_FALSE(adopted->confirmed);
  EXPECT_EQ(adopted->input.idempotency_key, key);
  ASSERT_OK_AND_ASSIGN(auto again, restarted->Resolve(JournalToken('T'), hash, key));
  // The second lookup returns the object adopted by the first, so the file is turned into a
  // tracked operation once and both callers share its state.
  EXPECT_EQ(again, adopted);
  ASSERT_OK_AND_ASSIGN(auto reloaded, restarted->Reload(JournalToken('T'), hash, key));
  // Reload differs from Resolve here: it builds a new object from the file even though one is
  // already tracked, so it shows what is on disk now.
  EXPECT_NE(reloaded, adopted);
  EXPECT_TRUE(restarted->Reload(JournalToken('U'), hash, key).error().Is(kErrUpdateOperation));

  // Another workspace current: not this one's operation, and its file stays.
  EXPECT_TRUE(NewJournal("workspace-two")->Resolve(JournalToken('T'), hash, key).error().Is(kErrUpdateBindingMismatch));
  // The refusal must not delete anything, because the operation still belongs to the first
  // workspace and can be committed from there.
  EXPECT_TRUE(support::Exists(FileOf(hash)));

  // Persist stamps the time of the write.
  clock_.Advance(std::chrono::seconds(5));
  // Persist writes whatever the object holds, so the stage is changed in memory first. The clock
  // has moved by 5 s, which lets the check below tell the time of the write from the time of
  // preparation.
  adopted->stage = "confirmed";
  ASSERT_OK(restarted->Persist(adopted));
  ASSERT_OK_AND_ASSIGN(TaskUpdateSubmitOperation written, ReadTaskUpdateSubmitOperation(root_, hash));
  EXPECT_EQ(written.stage, "confirmed");
  EXPECT_EQ(written.updated_at, Now());

  // A confirmed operation outlives the confirmation window; an unconfirmed one is deleted by the
  // lookup of a process that has not cleaned up since.
  std::unique_ptr<TaskUpdateJournal> later = NewJournal();
  std::unique_ptr<TaskUpdateJournal> later_still = NewJournal();
  // The clock now stands 1,805 s after the preparation, counting the 5 s from before: past the
  // 1,800 s for unconfirmed operations and far from the end of the operation itself.
  clock_.Advance(kTaskUpdateConfirmationLifetime);
  EXPECT_OK(later->Resolve(JournalToken('T'), hash, key));
  // Puts the file back to the unconfirmed stage, so the same age that was acceptable a moment ago
  // now means expired.
  adopted->stage = "prepared";
  ASSERT_OK(restarted->Persist(adopted));
  EXPECT_TRUE(later_still->Resolve(JournalToken('T'), hash, key).error().Is(kErrUpdateOperationExpired));
  EXPECT_FALSE(support::Exists(FileOf(hash)));
}

// The limit of 32 also applies to the operations tracked in memory; none is written to disk here.
// At Now() all 32 are live and a new one is refused; one confirmation lifetime later all have
// lapsed and no longer count.
TEST_F(TaskUpdateJournalTest, TrackingDropsLapsedOperationsBeforeCounting) {
  std::unique_ptr<TaskUpdateJournal> journal = NewJournal();
  for (int i = 0; i < 32; ++i) {
    auto op = PreparedTaskUpdateSubmitFromOperation(JournalRecord(encoding::HexEncode(crypto::Sha256(std::to_string(i)))))
                  .value();
    journal->Track(op);
  }
  EXPECT_FALSE(journal->CanTrackNew(Now()));
  EXPECT_TRUE(journal->CanTrackNew(Now().Add(kTaskUpdateConfirmationLifetime)));
}

TEST_F(TaskUpdateJournalTest, WithoutAUsableRootTheJournalIsDisabled) {
  for (const std::string& bad : {std::string(), std::string("relative/app"), dir_.Join("missing/app")}) {
    // NewJournal reads root_, so the fixture's root is replaced before each build. The cases are
    // an empty, a relative and a missing directory; each leaves a journal object that exists but
    // answers lookups with the unavailable error instead of failing to construct.
    root_ = bad;
    std::unique_ptr<TaskUpdateJournal> journal = NewJournal();
    EXPECT_FALSE(journal->enabled()) << bad;
    EXPECT_TRUE(journal->Resolve(JournalToken('T'), std::string(64, 'a'), "ck_x").error().Is(kErrUpdateJournalUnavailable));
  }
}

// Both journals live in one process here, so the lock must also exclude a second holder within the
// same process; the test with a child covers the other case.
TEST_F(TaskUpdateJournalTest, OneCommitAtATimeHoldsAnOperation) {
  SteppingLockWaits();
  std::unique_ptr<TaskUpdateJournal> journal = NewJournal();
  ASSERT_OK_AND_ASSIGN(auto held, journal->AcquireLock(base::Context::Background(), std::string(64, 'a')));
  std::unique_ptr<TaskUpdateJournal> other = NewJournal();
  base::Result<std::unique_ptr<localsync::WorkspaceLock>> busy =
      other->AcquireLock(base::Context::Background(), std::string(64, 'a'));
  // The result must be known to have failed before its error is read, hence an assertion that
  // stops the test.
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().Is(localsync::kErrWorkspaceBusy));
  // The lock is per operation: while "a…a" is held, another hash can be locked at once, so
  // unrelated commits do not wait for each other.
  EXPECT_OK(other->AcquireLock(base::Context::Background(), std::string(64, 'b')));
  // Closing the lock is enough to free it; the journal that took it stays alive, and the next
  // attempt succeeds.
  ASSERT_OK(held->Close());
  EXPECT_OK(other->AcquireLock(base::Context::Background(), std::string(64, 'a')));
}

// Child side: holds the lock of operation "a…a" in the lock directory named by its argument until
// its standard input closes.
TEST_F(TaskUpdateJournalTest, ChildHoldsTheOperationLock) {
  // The test is part of the normal run as well, where it has no parent to talk to and would hold a
  // lock for nobody, so it skips itself unless started in this role.
  if (localsync::testing::ChildRole() != "hold-update-lock") GTEST_SKIP() << "runs only as a child process";
  // SetUp has given the child a lock manager in its own temporary directory. It is replaced by one
  // on the parent's directory; otherwise the two would lock different files and never meet.
  locks_ = localsync::NewLockManager(localsync::testing::ChildArg()).value();
  // The journal is a temporary that is gone after this statement; `held` owns the lock and keeps
  // it until the test body ends.
  ASSERT_OK_AND_ASSIGN(auto held, NewJournal()->AcquireLock(base::Context::Background(), std::string(64, 'a')));
  // std::endl flushes, which matters because the output goes to a pipe: without it the line could
  // stay in the buffer while the parent waits for it.
  std::cout << "LOCKED" << std::endl;
  std::string ignored;
  // Blocks until the parent closes the pipe. The end of input makes getline return, the body ends
  // and the lock is released.
  std::getline(std::cin, ignored);
}

TEST_F(TaskUpdateJournalTest, AnotherProcessHoldingTheLockKeepsACommitOut) {
  // The test is named by its full name as a string, so renaming ChildHoldsTheOperationLock means
  // changing it here too.
  platform::Child child = localsync::testing::StartChild("TaskUpdateJournalTest.ChildHoldsTheOperationLock",
                                                         "hold-update-lock", dir_.Join("locks"));
  // Waiting for the line makes sure that the child has the lock before this process tries for it;
  // otherwise the parent could win the race and the refusal would not occur.
  ASSERT_TRUE(localsync::testing::WaitForLine(child, "LOCKED"));
  SteppingLockWaits();
  std::unique_ptr<TaskUpdateJournal> journal = NewJournal();
  EXPECT_TRUE(journal->AcquireLock(base::Context::Background(), std::string(64, 'a'))
                  .error()
                  .Is(localsync::kErrWorkspaceBusy));
  ASSERT_OK(child.stdin_pipe().Close());
  // The child is waited for before the lock is tried again, so it has certainly let go by then;
  // its exit status also carries any failure of the assertions on its side.
  ASSERT_OK_AND_ASSIGN(platform::ExitStatus status, child.Wait());
  EXPECT_TRUE(status.success());
  EXPECT_OK(journal->AcquireLock(base::Context::Background(), std::string(64, 'a')));
}

}  // namespace
}  // namespace mcpserver::updates
