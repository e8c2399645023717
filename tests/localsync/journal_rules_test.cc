// The journal's common rules and its rules by kind and phase, as tables of journals.
#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "localsync/journal.h"
#include "localsync/journal_validators.h"

namespace localsync {
namespace {

using testing::Hash;
using testing::SampleJournal;
using testing::SampleRestorePull;
using K = JournalKind;
using P = JournalPhase;

// The tables below rest on this test: a row that changes a sample proves something only if the
// unchanged sample passes. Each sample is also encoded, decoded and compared as a whole, so a
// field lost on the way shows up wherever the sample gives it a value other than its default.
TEST(JournalRules, EverySampleOfEveryKindAndPhaseIsValidAndRoundTrips) {
  auto all = testing::AllKindPhases();
  // Fatal, so that a pair missing from the list cannot shrink the loop unnoticed. A new phase
  // means changing this number along with the list.
  ASSERT_EQ(all.size(), 37u);
  for (const auto& [kind, phase] : all) {
    SCOPED_TRACE(std::string(KindText(kind)) + "/" + std::string(PhaseText(phase)));
    Journal j = SampleJournal(kind, phase);
    EXPECT_TRUE(ValidJournal(j));
    auto encoded = EncodeJournal(j);
    ASSERT_TRUE(encoded.ok());
    auto decoded = DecodeJournal(*encoded);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, j);
  }
  // A restore pull is not a kind of its own but a pull journal with extra lease data, so
  // AllKindPhases cannot express it and it needs its own loop. The bounds lean on the numbering of
  // JournalPhase: each value from 1 to kBackupInstalled must be a phase a restore pull may have.
  // An enumerator inserted or moved within that range changes what is tested without a compile
  // error.
  for (int p = 1; p <= static_cast<int>(P::kBackupInstalled); ++p) {
    SCOPED_TRACE(std::string("restore pull/") + std::string(PhaseText(static_cast<P>(p))));
    EXPECT_TRUE(ValidJournal(SampleRestorePull(static_cast<P>(p))));
  }
}

// DecodeJournal accepts a known phase under the wrong kind, so ValidJournal is the check that
// keeps the two together. Only the phase is changed; the other fields stay as the first kind's
// sample set them.
TEST(JournalRules, PhaseOfAnotherKindIsInvalid) {
  Journal j = SampleJournal(K::kPublish, P::kPublishPrepared);
  j.phase = P::kPullBegun;
  EXPECT_FALSE(ValidJournal(j));
  j = SampleJournal(K::kEdit, P::kEditAcquired);
  j.phase = P::kTaskSubmitRequested;
  EXPECT_FALSE(ValidJournal(j));
}

// `make` is a function rather than a finished journal, so initializing the table at program start
// builds no sample. SampleJournal is defined in another translation unit, whose own globals might
// not be initialized by then. Calling it inside the test avoids depending on that order.
struct RuleCase {
  const char* name;
  std::function<Journal()> make;
  bool valid;
};

// Takes the journal by value, so the change is made on a private copy and returned in the same
// expression. That lets a row state just its sample and its differences.
Journal With(Journal j, const std::function<void(Journal&)>& change) {
  change(j);
  return j;
}

// A false row starts from a sample that passes, so its refusal comes from the change it makes. The
// true rows mark where a rule stops. A publish_prepared journal may lack a lease when the id is
// nil and the epoch is 0 together, but a lease id with epoch 0 is refused. Likewise a registering
// pull accepts revision, hash and principal together, but not the revision alone. Where a row
// changes several fields, the combination is what is judged.
const RuleCase kRuleCases[] = {
    // common rules
    {"operation id too short", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.operation_id.pop_back(); }); }, false},
    {"nil device", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.device_id = kNilUUID; }); }, false},
    {"wrong schema", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.schema_version = "morvane.pending-operation/v2"; }); }, false},
    {"origin with trailing slash", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.server_origin += "/"; }); }, false},
    {"slug of a task", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.artifact_slug = "t_AAAAAAAAAAAAAAAA"; }); }, false},
    {"preserve index past the list", [] { return With(SampleJournal(K::kPull, P::kStagingReady), [](Journal& j) { j.preserve_index = 4; }); }, false},
    {"null preserve paths", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.preserve_paths_present = false; }); }, false},
    {"pull principal outside pull", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.pull_principal_user_id = testing::kUser; }); }, false},
    {"edit key outside edit", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.resume_action = "prepare_pull"; }); }, false},
    {"task key outside task_submit", [] { return With(SampleJournal(K::kWatch, P::kWatchPrepared), [](Journal& j) { j.task_generation = 1; }); }, false},
    {"backup destination of wrong form", [] { return With(SampleJournal(K::kPull, P::kStagingReady), [](Journal& j) { j.backup_destination = ".artifact/backup/20260813T100000Z-abcdEF_-"; }); }, false},
    // pull
    {"pull_begun with backup_name", [] { return With(SampleJournal(K::kPull, P::kPullBegun), [](Journal& j) { j.backup_name = "backup"; }); }, false},
    {"staging_ready with backup_name", [] { return SampleJournal(K::kPull, P::kStagingReady); }, true},
    {"force without dirty hash", [] { return With(SampleJournal(K::kPull, P::kPullBegun), [](Journal& j) { j.force = true; }); }, false},
    {"dirty hash without force", [] { return With(SampleJournal(K::kPull, P::kPullBegun), [](Journal& j) { j.dirty_manifest_hash = Hash('3'); }); }, false},
    {"lease epoch 1 makes a restore pull, invalid while registering", [] { return With(SampleJournal(K::kPull, P::kWorkspaceRegistering), [](Journal& j) { j.lease_epoch = 1; }); }, false},
    {"registering with half a target", [] { return With(SampleJournal(K::kPull, P::kWorkspaceRegistering), [](Journal& j) { j.target_revision = 2; }); }, false},
    {"registering with a full target", [] { return With(SampleJournal(K::kPull, P::kWorkspaceRegistering), [](Journal& j) { j.target_revision = 2; j.manifest_hash = Hash('2'); j.pull_principal_user_id = testing::kUser; }); }, true},
    {"state_written with backup name but no destination", [] { return With(SampleJournal(K::kPull, P::kStateWritten), [](Journal& j) { j.backup_destination.clear(); }); }, false},
    {"remote_completed with backup name but no destination", [] { return With(SampleJournal(K::kPull, P::kRemoteCompleted), [](Journal& j) { j.backup_destination.clear(); }); }, true},
    {"pull id of wrong form", [] { return With(SampleJournal(K::kPull, P::kPullBegun), [](Journal& j) { j.pull_id = "pl_short"; }); }, false},
    {"unsorted preserve paths", [] { return With(SampleJournal(K::kPull, P::kStagingReady), [](Journal& j) { j.preserve_paths = {"node_modules", ".git"}; }); }, false},
    {"nested preserve paths", [] { return With(SampleJournal(K::kPull, P::kStagingReady), [](Journal& j) { j.preserve_paths = {".git", ".git/config"}; }); }, false},
    {"unprotected preserve path", [] { return With(SampleJournal(K::kPull, P::kStagingReady), [](Journal& j) { j.preserve_paths = {"src"}; j.preserve_index = 0; }); }, false},
    {"backup alone", [] { return With(SampleJournal(K::kPull, P::kStagingReady), [](Journal& j) { j.preserve_paths = {".artifact/backup"}; j.preserve_index = 1; }); }, true},
    // restore pull
    {"restore pull two revisions ahead", [] { return With(SampleRestorePull(P::kPullBegun), [](Journal& j) { j.target_revision = 4; }); }, false},
    {"restore pull past the largest revision", [] { return With(SampleRestorePull(P::kPullBegun), [](Journal& j) { j.base_revision = std::numeric_limits<std::int64_t>::max(); j.target_revision = std::numeric_limits<std::int64_t>::min(); }); }, false},
    {"restore pull without force but with backup destination", [] { return With(SampleRestorePull(P::kStagingReady), [](Journal& j) { j.force = false; j.backup_name.clear(); }); }, false},
    {"restore pull with equal keys", [] { return With(SampleRestorePull(P::kPullBegun), [](Journal& j) { j.restore_idempotency_key = j.idempotency_key; }); }, false},
    {"restore pull without dirty hash", [] { return With(SampleRestorePull(P::kPullBegun), [](Journal& j) { j.dirty_manifest_hash.clear(); }); }, false},
    {"restore pull replay limit not UTC", [] { return With(SampleRestorePull(P::kPullBegun), [](Journal& j) { j.replay_not_after = "2026-08-14T18:00:00+08:00"; }); }, false},
    // restore
    {"restore with keys that differ", [] { return With(SampleJournal(K::kRestore, P::kRestoreCommitted), [](Journal& j) { j.restore_idempotency_key = "ck_other"; }); }, false},
    {"local confirmation with a hash", [] { return With(SampleJournal(K::kRestore, P::kRestoreLocalConfirmationRequired), [](Journal& j) { j.confirmation_hash = Hash('4'); }); }, false},
    {"requested without a hash", [] { return With(SampleJournal(K::kRestore, P::kRestoreRequested), [](Journal& j) { j.confirmation_hash.clear(); }); }, false},
    {"committed without a hash", [] { return With(SampleJournal(K::kRestore, P::kRestoreCommitted), [](Journal& j) { j.confirmation_hash.clear(); }); }, false},
    {"pull_confirmed without a hash", [] { return With(SampleJournal(K::kRestore, P::kRestorePullConfirmed), [](Journal& j) { j.confirmation_hash.clear(); }); }, false},
    {"restore with a staging name", [] { return With(SampleJournal(K::kRestore, P::kRestoreCommitted), [](Journal& j) { j.staging_name = "staging-root"; }); }, false},
    // publish
    {"publish_prepared with lease id but epoch 0", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.lease_epoch = 0; }); }, false},
    {"publish_prepared without a lease", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.lease_epoch = 0; j.lease_id = kNilUUID; }); }, true},
    {"publish_requested without a lease", [] { return With(SampleJournal(K::kPublish, P::kPublishRequested), [](Journal& j) { j.lease_epoch = 0; j.lease_id = kNilUUID; }); }, false},
    {"remote_committed at revision 0", [] { return With(SampleJournal(K::kPublish, P::kRemoteCommitted), [](Journal& j) { j.target_revision = 0; }); }, false},
    {"publish registering with a workspace", [] { return With(SampleJournal(K::kPublish, P::kWorkspaceRegistering), [](Journal& j) { j.workspace_id = testing::kWorkspace; }); }, false},
    // watch
    {"watch remote_committed two ahead", [] { return With(SampleJournal(K::kWatch, P::kRemoteCommitted), [](Journal& j) { j.target_revision = 4; }); }, false},
    {"watch remote_committed past the largest revision", [] { return With(SampleJournal(K::kWatch, P::kRemoteCommitted), [](Journal& j) { j.base_revision = std::numeric_limits<std::int64_t>::max(); j.target_revision = std::numeric_limits<std::int64_t>::min(); }); }, false},
    {"watch deletion with no paths", [] { return With(SampleJournal(K::kWatch, P::kWatchDeletionPending), [](Journal& j) { j.preserve_paths.clear(); }); }, false},
    {"watch deletion out of order", [] { return With(SampleJournal(K::kWatch, P::kWatchDeletionPending), [](Journal& j) { std::swap(j.preserve_paths[0], j.preserve_paths[1]); }); }, false},
    {"watch deletion hash of other paths", [] { return With(SampleJournal(K::kWatch, P::kWatchDeletionPending), [](Journal& j) { j.deletion_hash = Hash('9'); }); }, false},
    {"watch deletion of a protected path", [] { return With(SampleJournal(K::kWatch, P::kWatchDeletionPending), [](Journal& j) { j.preserve_paths = {".env"}; }); }, false},
    {"watch deletion of a duplicate", [] { return With(SampleJournal(K::kWatch, P::kWatchDeletionPending), [](Journal& j) { j.preserve_paths = {"a.txt", "a.txt"}; }); }, false},
    // edit
    {"edit_requested registering for publish", [] { return With(SampleJournal(K::kEdit, P::kEditRequested), [](Journal& j) { j.workspace_id = kNilUUID; j.durable_registration = true; }); }, false},
    {"edit_requested registering for pull", [] { return With(SampleJournal(K::kEdit, P::kEditRequested), [](Journal& j) { j.workspace_id = kNilUUID; j.durable_registration = true; j.resume_action = "prepare_pull"; }); }, true},
    {"edit_requested registering without durable registration", [] { return With(SampleJournal(K::kEdit, P::kEditRequested), [](Journal& j) { j.workspace_id = kNilUUID; j.resume_action = "prepare_pull"; }); }, false},
    {"request terminal released", [] { return With(SampleJournal(K::kEdit, P::kEditRequestTerminal), [](Journal& j) { j.edit_terminal_status = "released"; }); }, false},
    {"release terminal expired", [] { return With(SampleJournal(K::kEdit, P::kEditReleaseTerminal), [](Journal& j) { j.edit_terminal_status = "expired"; }); }, false},
    {"edit resume action unknown", [] { return With(SampleJournal(K::kEdit, P::kEditAcquired), [](Journal& j) { j.resume_action = "prepare_delete"; }); }, false},
    {"edit acquired without handle hash", [] { return With(SampleJournal(K::kEdit, P::kEditAcquired), [](Journal& j) { j.lease_handle_hash.clear(); }); }, false},
    // task_submit
    {"retry count 4", [] { return With(SampleJournal(K::kTaskSubmit, P::kTaskSubmitLeaseWait), [](Journal& j) { j.automatic_retry_count = 4; j.retry_limit_reached = false; }); }, false},
    {"retry count -1", [] { return With(SampleJournal(K::kTaskSubmit, P::kTaskSubmitLeaseWait), [](Journal& j) { j.automatic_retry_count = -1; j.retry_limit_reached = false; }); }, false},
    {"limit reached while requested", [] { return With(SampleJournal(K::kTaskSubmit, P::kTaskSubmitRequested), [](Journal& j) { j.automatic_retry_count = 3; j.retry_limit_reached = true; }); }, false},
    {"limit reached before 3", [] { return With(SampleJournal(K::kTaskSubmit, P::kTaskSubmitLeaseWait), [](Journal& j) { j.automatic_retry_count = 2; }); }, false},
    {"task key with NUL", [] { return With(SampleJournal(K::kTaskSubmit, P::kTaskSubmitRequested), [](Journal& j) { j.idempotency_key = std::string("a\0b", 3); }); }, false},
    {"task key non-ASCII", [] { return With(SampleJournal(K::kTaskSubmit, P::kTaskSubmitRequested), [](Journal& j) { j.idempotency_key = "ключ"; }); }, false},
    {"ck_ key on another kind required", [] { return With(SampleJournal(K::kPublish, P::kPublishPrepared), [](Journal& j) { j.idempotency_key = "task key 1"; }); }, false},
};

// The two rows named "past the largest revision" guard the comparison of the target with base plus
// one. Base 9223372036854775807 and target -9223372036854775808 are the pair a wrapping addition
// would call consecutive. Signed overflow is undefined in C++, so a validator must not reach its
// answer through that addition.
TEST(JournalRules, SingleChangesAgainstTheKindTables) {
  // The field preserve_paths is held to different rules by kind. A pull accepts .artifact/backup
  // but refuses src, and its preserve_index may equal the length of the list, as in the row with
  // one path and index 1. A pending watch deletion ties the list to deletion_hash, so changing
  // either without the other is refused.
  for (const RuleCase& c : kRuleCases) {
    // Not fatal, so one run reports each row that disagrees, and the name tells them apart because
    // they all fail at this one place.
    EXPECT_EQ(ValidJournal(c.make()), c.valid) << c.name;
  }
}

// In these rows the two time checks part only over the offset: 18:00 at +08:00 is 10:00 in UTC,
// which is a valid time but not a UTC one. UTC itself has to be written as Z, since +00:00 fails
// both.
TEST(JournalValidators, TimesAndKeys) {
  // A fraction has one to nine digits and may not end in zero, so .123456789 passes while .50,
  // .000 and the ten-digit one fail. Dates are checked against the calendar: 29 February exists in
  // 2024 but not in 2026, and hour 24 is refused. The row ending in a newline shows that the whole
  // text must match, not just its first line.
  struct {
    const char* text;
    bool time, utc;
  } times[] = {
      {"2026-08-13T10:00:00Z", true, true},
      {"2026-08-13T10:00:00.000Z", false, false},
      {"2026-08-13T10:00:00+00:00", false, false},
      {"2026-08-13T18:00:00+08:00", true, false},
      {"2026-08-13T10:00:00.123456789Z", true, true},
      {"2026-08-13T10:00:00.1234567891Z", false, false},
      {"2026-08-13T10:00:00.50Z", false, false},
      {"2026-02-29T10:00:00Z", false, false},
      {"2024-02-29T10:00:00Z", true, true},
      {"2026-08-13T24:00:00Z", false, false},
      {"2026-08-13t10:00:00Z", false, false},
      {"2026-08-13T10:00:00Z\n", false, false},
      {"", false, false},
  };
  // Both functions see each row, since a text refused as a time must be refused as a UTC time too.
  for (const auto& t : times) {
    EXPECT_EQ(ValidTime(t.text), t.time) << t.text;
    EXPECT_EQ(ValidUTCTime(t.text), t.utc) << t.text;
  }
  // The text is a std::string because two keys are built around the length limit: "ck_" plus 125
  // characters makes 128, which is accepted, and one more makes 129, which is not. At least one
  // character must follow the prefix, the prefix is case-sensitive, and a dot or a newline is
  // refused.
  struct {
    std::string text;
    bool valid;
  } keys[] = {{"ck_a", true}, {"ck_", false}, {"ck_" + std::string(125, 'x'), true},
              {"ck_" + std::string(126, 'x'), false}, {"ck_a.b", false}, {"ck_a\n", false}, {"CK_a", false}};
  for (const auto& k : keys) EXPECT_EQ(ValidKey(k.text), k.valid) << k.text;
  // A hash is 64 lower-case hexadecimal digits. The two refusals below change one property each:
  // first the case with the length kept, then the length, 63 digits, with the case kept.
  EXPECT_TRUE(ValidHash(Hash('a')));
  EXPECT_FALSE(ValidHash(Hash('A')));
  EXPECT_FALSE(ValidHash(Hash('a').substr(1)));
}

}  // namespace
}  // namespace localsync
