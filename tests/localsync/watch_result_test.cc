// The watch record as a JSON line, its vocabulary and the failure mappings.
#include "localsync/watch_result.h"

#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "content/content.h"
#include "crypto/hash.h"
#include "localsync/errors.h"
#include "localsync/watch_steps.h"

namespace localsync {
namespace {

// Pins the watch record from three sides: its exact JSON text, the next action paired with each
// status word, and the status chosen for a given error. Records are built from a bare status, from
// a local baseline, from an error or from a parked deletion, and are then checked field by field
// or as encoded text. The tests share no state, so they can run in any order. The expected words
// are spelled out as literals, so a renamed status or action fails here.
TEST(WatchResult, EveryKeyInOrderEvenForAFailure) {
  // The whole text is compared, so a key that is moved, dropped or renamed fails, as does an added
  // space. Fields without a value are still written, as "", 0 or [].
  EXPECT_EQ(EncodeWatchResult(NewWatchResult(WatchStatus::kServerUnavailable)),
            R"({"schema_version":"morvane.watch-result/v1","status":"server_unavailable","artifact_slug":"",)"
            R"("revision":0,"file_count":0,"total_bytes":0,"deletion_count":0,"deletion_paths":[],)"
            R"("deletion_hash":"","next_action":"retry_recovery"})");

  LocalBaseline local;
  local.state.artifact_slug = "a_AAAAAAAAAAAAAAAA";
  local.state.baseline_revision = 7;
  // The encoded counts derive from these entries: three files, and 1000 + 150 + 50 = 1200 bytes.
  // The slug and revision come from the state instead.
  const std::vector<content::File> files = {{"a.html", crypto::Sha256Hex("a"), 1000, "text/html"},
                                            {"b.css", crypto::Sha256Hex("b"), 150, "text/css"},
                                            {"c.js", crypto::Sha256Hex("c"), 50, "text/javascript"}};
  local.manifest = content::BuildManifest(files).value();
  EXPECT_EQ(EncodeWatchResult(ResultFromLocal(WatchStatus::kWatching, local)),
            R"({"schema_version":"morvane.watch-result/v1","status":"watching","artifact_slug":"a_AAAAAAAAAAAAAAAA",)"
            R"("revision":7,"file_count":3,"total_bytes":1200,"deletion_count":0,"deletion_paths":[],)"
            R"("deletion_hash":"","next_action":"wait_for_changes"})");
}

TEST(WatchResult, NextActionsOfTheVocabulary) {
  // The lookup takes the status as text, so it must also cope with words outside the vocabulary:
  // the last two rows expect an empty action for an unknown word and for an empty one.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"watching", "wait_for_changes"},
      {"notify_only", "wait_for_edit_or_pull"},
      {"published", "continue_watching"},
      {"pull_required", "pull_latest"},
      {"deletion_confirmation_required", "prepare_publish"},
      {"baseline_stale", "pull_or_restore"},
      {"lease_lost", "request_edit_or_pull"},
      {"local_state_invalid", "repair_local_state"},
      {"workspace_busy", "retry_later"},
      {"authentication_required", "begin_login"},
      {"target_unavailable", "choose_artifact"},
      {"server_unavailable", "retry_recovery"},
      {"recovery_required", "recover_workspace"},
      {"workspace_control_unavailable", "choose_safe_workspace"},
      {"stopped", "done"},
      {"something_else", ""},
      {"", ""},
  };
  for (const auto& [status, action] : table) EXPECT_EQ(WatchNextAction(status), action) << status;
  // A stop that leaves the watch's own publish for the next watch says so in its next action.
  WatchResult pending = NewWatchResult(WatchStatus::kStoppedPublishPending);
  // Both kinds of stop carry the status word "stopped", so looking the word up would give "done".
  // The action has to come from the enum value, and Is(kStopped) holds for this one too.
  EXPECT_EQ(pending.status + " " + pending.next_action, "stopped continue_watching");
  EXPECT_TRUE(pending.Is(WatchStatus::kStopped));
}

TEST(WatchResult, FailureMappings) {
  auto status = [](const WatchResult& r) { return r.status; };
  EXPECT_EQ(status(WatchAPIFailure(apiclient::MakeAPIError(401, "unauthenticated"))), "authentication_required");
  EXPECT_EQ(status(WatchAPIFailure(apiclient::MakeAPIError(404, "not_found"))), "target_unavailable");
  EXPECT_EQ(status(WatchAPIFailure(apiclient::MakeAPIError(409, "revision_conflict"))), "pull_required");
  EXPECT_EQ(status(WatchAPIFailure(apiclient::MakeAPIError(409, "lease_lost"))), "lease_lost");
  // Only the code counts: a refused lease is not a status of its own here, and neither is the
  // HTTP status of a known code.
  EXPECT_EQ(status(WatchAPIFailure(apiclient::MakeAPIError(409, "lease_unavailable"))), "server_unavailable");
  EXPECT_EQ(status(WatchAPIFailure(apiclient::MakeAPIError(500, "not_found"))), "target_unavailable");
  // An error that carries no API code falls back to the same status as an unrecognised code.
  EXPECT_EQ(status(WatchAPIFailure(base::Error::New("connection reset"))), "server_unavailable");

  // The busy error is joined with another one, so the mapping has to find it inside the
  // combination; comparing only the outer error would miss it.
  EXPECT_EQ(status(WatchLockFailure(base::Error::Join(kErrWorkspaceBusy, base::Error::New("other")))),
            "workspace_busy");
  EXPECT_EQ(status(WatchLockFailure(kErrControlUnavailable)), "workspace_control_unavailable");
  EXPECT_EQ(status(WatchControlFailure(kErrRecoveryRequired)), "recovery_required");
  // Two different control errors share one status here, so the record alone does not tell them
  // apart.
  EXPECT_EQ(status(WatchControlFailure(kErrJournalInvalid)), "recovery_required");
  EXPECT_EQ(status(WatchControlFailure(kErrControlUnavailable)), "workspace_control_unavailable");
}

TEST(WatchResult, ParkedDeletionListsTheFirstTwentyAndHashesAll) {
  std::vector<std::string> deleted;
  // Paths are made in descending order, f24 down to f00. The zero padding makes text order match
  // number order; without it "f10" would sort before "f2".
  for (int i = 24; i >= 0; --i) deleted.push_back("f" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  content::Manifest base =
      content::BuildManifest([&] {
        std::vector<content::File> files;
        for (const std::string& path : deleted) files.push_back({path, crypto::Sha256Hex(path), 1, "text/plain"});
        // Present in both manifests with the same hash, so it must not be reported: 26 base files
        // less this one leave 25 deletions.
        files.push_back({"kept", crypto::Sha256Hex("kept"), 1, "text/plain"});
        return files;
      }())
          .value();
  const std::vector<content::File> kept = {{"kept", crypto::Sha256Hex("kept"), 1, "text/plain"}};
  content::Manifest current = content::BuildManifest(kept).value();
  std::vector<std::string> found = DeletedPaths(base, current);
  // Must stop the test on a mismatch, because begin() + 20 below needs at least 20 elements.
  ASSERT_EQ(found.size(), 25u);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));

  // Taken over all 25 paths, before the list is cut.
  const std::string hash = content::DeletionHash(found)->hash;
  WatchResult parked = ParkedDeletion("a_AAAAAAAAAAAAAAAA", 3, found, hash);
  EXPECT_EQ(parked.status, "deletion_confirmation_required");
  // The count keeps the full total while the list stops at f19, so f20 to f24 show only in the
  // count and the hash.
  EXPECT_EQ(parked.deletion_count, 25);
  EXPECT_EQ(parked.deletion_paths, std::vector<std::string>(found.begin(), found.begin() + 20));
  EXPECT_EQ(parked.deletion_paths.front(), "f00");
  EXPECT_EQ(parked.deletion_hash, hash);
  EXPECT_EQ(parked.revision, 3);
}

}  // namespace
}  // namespace localsync
