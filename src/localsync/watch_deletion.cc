// Parking a change that deletes files. The engine never publishes a deletion: once the service
// confirms that it still holds the baseline revision and that the folder is no older revision put
// back, it writes a watch journal in phase "watch_deletion_pending" naming the deleted paths and
// their deletion hash, and stops.
// A person settles it through a publish (which takes the journal over) or a forced pull.
#include <algorithm>
#include <set>

#include "content/content.h"
#include "localsync/watch_steps.h"

namespace localsync {

std::vector<std::string> DeletedPaths(const content::Manifest& base, const content::Manifest& current) {
  std::set<std::string> present;
  for (const content::File& file : current.files()) present.insert(file.path);
  std::vector<std::string> deleted;
  for (const content::File& file : base.files()) {
    if (!present.contains(file.path)) deleted.push_back(file.path);
  }
  std::sort(deleted.begin(), deleted.end());
  return deleted;
}

WatchResult ParkedDeletion(const std::string& slug, std::int64_t revision, const std::vector<std::string>& deleted,
                           const std::string& deletion_hash) {
  WatchResult parked = NewWatchResult(WatchStatus::kDeletionConfirmationRequired);
  parked.artifact_slug = slug;
  parked.revision = revision;
  parked.deletion_count = static_cast<int>(deleted.size());
  parked.deletion_hash = deletion_hash;
  parked.deletion_paths.assign(deleted.begin(), deleted.begin() + std::min(deleted.size(), kListedDeletionPaths));
  return parked;
}

base::Result<WatchResult> WatchSteps::MatchHistory(const base::Context& ctx, const LocalBaseline& local,
                                                  const content::Manifest& current) const {
  if (content::SameContent(current, local.manifest)) return WatchResult{};
  // Asked about the whole folder: the changed files alone may equal a small older revision
  // although the folder holds files no older revision had. Beyond "stale", the service still
  // holds the baseline as its current revision, so a lower match, or none, is an ordinary edit
  // (of every file, or beside a deletion) to publish or park.
  const State& state = local.state;
  ASSIGN_OR_RETURN(apiclient::HistoryMatchResult match,
                   api().HistoryMatch(ctx, state.artifact_slug, UUIDOf(state.workspace_id), current.files()));
  if (match.stale) return ResultFromLocal(WatchStatus::kBaselineStale, local);
  if (match.matched_revision && *match.matched_revision > state.baseline_revision) {
    return ResultFromLocal(WatchStatus::kPullRequired, local);
  }
  return WatchResult{};
}

WatchResult WatchSteps::PrepareWatchDeletion(const base::Context& ctx, const credentialstore::Installation& installation,
                                             const LocalBaseline& local, const localpublish::Snapshot& snapshot,
                                             const std::vector<std::string>& deleted) const {
  const State& state = local.state;
  auto loaded = LoadBaseline(snapshot.root);
  if (!loaded.ok() || !(loaded->state == state) || loaded->manifest.hash() != local.manifest.hash()) {
    return NewWatchResult(WatchStatus::kLocalStateInvalid);
  }
  // A service ahead of the baseline asks for a pull; only one still at it is asked about the rest.
  auto summary = api().GetArtifact(ctx, state.artifact_slug);
  if (!summary.ok()) return WatchAPIFailure(summary.error());
  if (WatchResult r = ValidateRemoteBaseline(ctx, *summary, *loaded); !r.empty()) return r;
  auto matched = MatchHistory(ctx, local, snapshot.manifest);
  if (!matched.ok()) return WatchAPIFailure(matched.error());
  if (!matched->empty()) return *matched;
  auto digest = content::DeletionHash(deleted);
  if (!digest.ok()) return NewWatchResult(WatchStatus::kLocalStateInvalid);
  auto operation = NewWatchOperation();
  if (!operation.ok()) return NewWatchResult(WatchStatus::kServerUnavailable);
  // An existing control directory refuses the creation, so a parked change is never overwritten.
  auto control = CreateControl(snapshot.root);
  if (!control.ok()) return WatchControlFailure(control.error(), snapshot.root);

  Journal journal;
  journal.operation_id = operation->first;
  journal.kind = JournalKind::kWatch;
  journal.server_origin = origin();
  journal.artifact_slug = state.artifact_slug;
  journal.workspace_id = state.workspace_id;
  journal.device_id = installation.device_id.String();
  journal.idempotency_key = operation->second;
  journal.base_revision = state.baseline_revision;
  journal.manifest_hash = snapshot.manifest.hash();
  journal.phase = JournalPhase::kWatchDeletionPending;
  journal.preserve_paths = deleted;
  journal.deletion_hash = digest->hash;
  if (!WriteJournal(*control, journal).ok()) return NewWatchResult(WatchStatus::kRecoveryRequired);
  if (Stopped("watch_deletion_pending")) return NewWatchResult(WatchStatus::kServerUnavailable);

  WatchResult parked = ParkedDeletion(state.artifact_slug, state.baseline_revision, deleted, digest->hash);
  parked.file_count = local.manifest.file_count();
  parked.total_bytes = local.manifest.total_bytes();
  return parked;
}

}  // namespace localsync
