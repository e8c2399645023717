/*
 * Keeps artifacts, workspaces, pulls, leases and restores in memory and answers the client's calls
 * from them, so that pulls and restores can run without a network. An artifact with a revision and
 * a registered workspace must exist before a pull can begin; the pull then fixes one revision, and
 * the later pull calls find it by slug, id and token. The client's calls pass through TakeFault
 * first, so a test can make one fail before it changes anything or, for calls that change state,
 * after. A repeated idempotency key gets the stored outcome, which makes retries harmless. Save
 * and Load carry the state through a file, so one process can go on where another was killed.
 */
#include "fake_pull_service.h"

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "apiclient/errors.h"
#include "crypto/hash.h"
#include "localpublish/mime_type.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace localsync::testing {
namespace {

// Both lifetimes are added to Now(), so expiry follows the service's clock_ and not the time a
// test really takes.
constexpr auto kPullLifetime = std::chrono::minutes(15);
constexpr auto kLeaseLifetime = std::chrono::minutes(5);

// Pads n with zeros to a fixed width, as Numbered("pl_", 7, 4) gives "pl_0007". The number must
// not have more digits than the width: the subtraction is unsigned and would wrap to a huge count
// of zeros.
std::string Numbered(std::string_view prefix, int n, std::size_t width) {
  std::string digits = std::to_string(n);
  return std::string(prefix) + std::string(width - digits.size(), '0') + digits;
}

// The service's own label of a file, where it has one; else the type this program would give.
std::string TypeOf(const std::map<std::string, std::string>& labels, const std::string& path) {
  // Labels are tried in the map's key order and the first matching ending wins, not the longest:
  // with both ".gz" and ".tar.gz" present, "a.tar.gz" gets the label of ".gz".
  for (const auto& [extension, type] : labels) {
    if (path.ends_with(extension)) return type;
  }
  return std::string(localpublish::MimeType(path));
}

// The manifest of a revision as the client reads it from the service's answer: refused, as the
// client's own checks refuse it, when the files do not make a manifest (a device name, say).
base::Result<content::Manifest> Build(const std::map<std::string, std::string>& files,
                                      const std::map<std::string, std::string>& labels) {
  std::vector<content::File> list;
  for (const auto& [path, bytes] : files) {
    // Hash and size are worked out from the bytes each time, so a manifest cannot disagree with
    // the content DownloadPullBlob serves for it.
    list.push_back({path, crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), TypeOf(labels, path)});
  }
  return content::BuildManifest(list);
}

PullTransaction Transaction(const std::string& id, const FakePullService::Pull& p) {
  return {id, p.status, p.revision, p.manifest_hash, p.expires_at};
}

}  // namespace

// A constant count of seconds from the system clock's epoch, so that times built on it are the
// same in every run.
std::chrono::system_clock::time_point TestEpoch() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1786615200));
}

// A refusal given by the service itself, with its HTTP status and code. Answers the client could
// not make sense of are base::Error::New instead, so that the code under test meets both kinds of
// failure.
base::Error APIRefusal(int status, std::string code) { return apiclient::MakeAPIError(status, std::move(code)); }

// Time counts nanoseconds, whatever the system clock's own tick is; Save and Load rely on that
// unit when they write and read expiry times as plain numbers.
Time FakePullService::Now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now()); }

// Appends to the artifact, making it if the slug is new. A revision has no stored number: it is
// its place in the vector plus one, so revisions must not be removed or reordered. The permission
// belongs to the whole artifact, and the latest call sets it.
void FakePullService::AddRevision(const std::string& slug, const std::map<std::string, std::string>& files,
                                  Permission permission) {
  Artifact& a = artifacts_[slug];
  a.permission = permission;
  a.revisions.push_back(files);
}

void FakePullService::SetPermission(const std::string& slug, Permission permission) {
  // An unknown slug becomes an artifact with no revisions: GetArtifact reports it at revision 0,
  // while a pull of it is refused as not found.
  artifacts_[slug].permission = permission;
}

// Gives an empty manifest when the files do not make a valid one. A pull of such a revision can
// therefore still begin, and the failure shows later, when GetPullManifest reads it.
content::Manifest FakePullService::ManifestOf(const std::string& slug, std::int64_t revision) const {
  auto manifest = ReadManifest(slug, revision);
  return manifest.ok() ? std::move(manifest).value() : content::Manifest();
}

base::Result<content::Manifest> FakePullService::ReadManifest(const std::string& slug, std::int64_t revision) const {
  // Revision 1 is at index 0. Both at() calls throw for an unknown slug or a revision out of
  // range, so callers that take these from a client must check them first, as GetManifest does.
  return Build(artifacts_.at(slug).revisions.at(static_cast<std::size_t>(revision - 1)), labels_);
}

// Queues one failure for one later call of the operation; several for the same operation are used
// in the order they were added. With after_effect, a call that changes state does its work and
// then reports the error, like an answer lost on the way back. Lookups and the lease calls ignore
// the flag and fail at once.
void FakePullService::FailNext(const std::string& operation, base::Error error, bool after_effect) {
  faults_[operation].push_back({std::move(error), after_effect});
}

std::optional<FakePullService::Fault> FakePullService::TakeFault(const std::string& operation) {
  // The call is recorded before anything is decided, so calls_ also holds those that fail or are
  // refused.
  calls_.push_back(operation);
  auto found = faults_.find(operation);
  if (found == faults_.end() || found->second.empty()) return std::nullopt;
  // Copied before pop_front, which destroys the queued element. The fault is spent by this call
  // even if the call is then refused for another reason.
  Fault fault = found->second.front();
  found->second.pop_front();
  return fault;
}

// A test's direct look at the state: it skips TakeFault, so it neither counts as a call nor uses
// up a queued fault.
std::optional<Workspace> FakePullService::WorkspaceRecord(const std::string& id) const {
  auto found = workspaces_.find(id);
  if (found == workspaces_.end()) return std::nullopt;
  return Workspace{id, found->second.last_synced_revision};
}

// The common gate of calls on an existing pull. The result points at the stored pull, so a status
// set through it is kept.
base::Result<FakePullService::Pull*> FakePullService::PullFor(std::string_view slug, std::string_view pull_id,
                                                              std::string_view raw_token) {
  auto found = pulls_.find(std::string(pull_id));
  // A pull that belongs to another artifact gets the same answer as one that does not exist.
  if (found == pulls_.end() || found->second.slug != slug) return APIRefusal(404, "not_found");
  if (crypto::Sha256Hex(raw_token) != found->second.token_hash) return APIRefusal(401, "unauthenticated");
  Pull& p = found->second;
  // Nothing runs in the background to expire pulls; the status changes when a call next looks. The
  // end is inclusive: a pull begun at 10:00 with 15 minutes to live is expired at exactly 10:15.
  // Completed and cancelled pulls keep their status.
  if (p.status == kPullPending && Now() >= p.expires_at) p.status = "expired";
  return &p;
}

base::Result<PullTransaction> FakePullService::BeginPull(const base::Context& ctx, std::string_view slug,
                                                         std::string_view workspace_id,
                                                         std::string_view idempotency_key,
                                                         std::string_view token_hash) {
  // A target revision of 0 asks for the newest one.
  return BeginTargetPull(ctx, {std::string(slug), std::string(workspace_id), std::string(idempotency_key),
                               std::string(token_hash), 0, ""});
}

base::Result<PullTransaction> FakePullService::BeginTargetPull(const base::Context&, const BeginInput& in) {
  // Recorded as "BeginPull" whichever of the two ways the pull was begun, so faults for either are
  // queued under that name.
  auto fault = TakeFault("BeginPull");
  if (fault && !fault->after_effect) return fault->error;
  auto artifact = artifacts_.find(in.artifact_slug);
  if (artifact == artifacts_.end() || artifact->second.revisions.empty()) return APIRefusal(404, "not_found");
  auto workspace = workspaces_.find(in.workspace_id);
  if (workspace == workspaces_.end() || workspace->second.slug != in.artifact_slug) {
    return APIRefusal(422, "workspace_invalid");
  }
  // A repeat of a known key returns the pull made the first time, with the revision fixed then,
  // even if newer ones were added since. The token hash and workspace must be the same, or the key
  // is refused as a mismatch.
  for (auto& [id, p] : pulls_) {
    if (p.idempotency_key != in.idempotency_key) continue;
    if (p.token_hash != in.token_hash || p.workspace_id != in.workspace_id) return APIRefusal(409, "idempotency_mismatch");
    if (p.status == kPullPending && Now() >= p.expires_at) p.status = "expired";
    // The pull already exists here, so an after_effect fault hides it from this caller as well;
    // the next retry with the key can still find it.
    if (fault) return fault->error;
    return Transaction(id, p);
  }
  Pull p;
  p.slug = in.artifact_slug;
  p.workspace_id = in.workspace_id;
  p.idempotency_key = in.idempotency_key;
  p.token_hash = in.token_hash;
  p.status = std::string(kPullPending);
  // With three revisions, 0 becomes 3. Any other target must exist, since ManifestOf below throws
  // for a revision out of range.
  p.revision = in.target_revision != 0 ? in.target_revision
                                        : static_cast<std::int64_t>(artifact->second.revisions.size());
  p.manifest_hash = ManifestOf(in.artifact_slug, p.revision).hash();
  p.expires_at = Now() + kPullLifetime;
  // The counter is shared by pulls, workspaces and leases, so a number is not used twice among
  // them.
  std::string id = Numbered("pl_", next_id_++, 22);
  pulls_[id] = p;
  // Placed after the pull is stored: the caller sees an error, and a retry with the same key finds
  // this pull in the loop above and does not make a second one.
  if (fault) return fault->error;
  return Transaction(id, p);
}

base::Status FakePullService::CancelPull(const base::Context&, std::string_view slug, std::string_view pull_id,
                                         std::string_view raw_token) {
  auto fault = TakeFault("CancelPull");
  if (fault && !fault->after_effect) return fault->error;
  ASSIGN_OR_RETURN(Pull * p, PullFor(slug, pull_id, raw_token));
  // Completion is final. An expired or already cancelled pull can be cancelled again without
  // error, so a client may repeat its clean-up.
  if (p->status == "completed") return APIRefusal(409, "revision_conflict");
  p->status = "cancelled";
  if (fault) return fault->error;
  return base::Ok();
}

base::Result<PullTransaction> FakePullService::CompletePull(const base::Context&, std::string_view slug,
                                                            std::string_view pull_id, std::string_view raw_token) {
  auto fault = TakeFault("CompletePull");
  if (fault && !fault->after_effect) return fault->error;
  ASSIGN_OR_RETURN(Pull * p, PullFor(slug, pull_id, raw_token));
  // A completed pull may be completed again, so a client that lost the first answer can repeat the
  // call. Expired and cancelled pulls are refused and leave the workspace's revision as it was.
  if (p->status != kPullPending && p->status != "completed") return APIRefusal(409, "revision_conflict");
  p->status = "completed";
  workspaces_[p->workspace_id].last_synced_revision = p->revision;
  if (fault) return fault->error;
  return PullTransaction{std::string(pull_id), p->status, p->revision, p->manifest_hash, Time{}};
}

base::Status FakePullService::DownloadPullBlob(const base::Context&, std::string_view slug, std::string_view pull_id,
                                               std::string_view sha256, std::string_view raw_token, std::int64_t size,
                                               platform::File& destination) {
  // Held for the whole call, so parallel downloads are served one at a time; it guards the call
  // record, the fault queues and corrupt_next_blob_ between them.
  std::lock_guard lock(download_mu_);
  auto fault = TakeFault("DownloadPullBlob");
  if (fault && !fault->after_effect) return fault->error;
  ASSIGN_OR_RETURN(Pull * p, PullFor(slug, pull_id, raw_token));
  if (p->status != kPullPending) return APIRefusal(409, "revision_conflict");
  // Files come from the revision the pull fixed, not from the newest one.
  const auto& files = artifacts_[p->slug].revisions.at(static_cast<std::size_t>(p->revision - 1));
  for (const auto& [path, bytes] : files) {
    // Blobs are found by content, so two files with equal bytes are served by the first. The size
    // must match too: the right hash with a wrong size ends in not found.
    if (crypto::Sha256Hex(bytes) != sha256 || static_cast<std::int64_t>(bytes.size()) != size) continue;
    if (corrupt_next_blob_) {
      corrupt_next_blob_ = false;
      // Leaves wrong bytes of the right length in the destination and then reports an error, so a
      // caller cannot tell from the size that the content is bad. The flag is cleared first, so a
      // retry gets the real bytes.
      RETURN_IF_ERROR(destination.WriteAll(std::string(bytes.size(), 'x')));
      return base::Error::New("invalid pull blob response");
    }
    RETURN_IF_ERROR(destination.WriteAll(bytes));
    // The bytes are fully written before this error, so the caller is left with a complete file
    // and a failed call.
    if (fault) return fault->error;
    return base::Ok();
  }
  return APIRefusal(404, "not_found");
}

base::Result<ArtifactSummary> FakePullService::GetArtifact(const base::Context&, std::string_view slug) {
  auto fault = TakeFault("GetArtifact");
  if (fault) return fault->error;
  auto found = artifacts_.find(std::string(slug));
  if (found == artifacts_.end()) return APIRefusal(404, "not_found");
  return ArtifactSummary{std::string(slug), found->second.permission,
                         static_cast<std::int64_t>(found->second.revisions.size())};
}

base::Result<LeaseStatus> FakePullService::GetLeaseStatus(const base::Context&, std::string_view slug,
                                                          std::string_view workspace_id) {
  if (auto fault = TakeFault("GetLeaseStatus")) return fault->error;
  for (const auto& [holder, lease] : leases_) {
    auto workspace = workspaces_.find(holder);
    // Leases are kept by workspace, so the artifact is found through the workspace's slug. The
    // first lease on the artifact decides the answer; its expiry is passed on without being
    // compared with the clock.
    if (workspace == workspaces_.end() || workspace->second.slug != slug) continue;
    return LeaseStatus{holder == workspace_id ? "held" : "held_elsewhere", lease.epoch, lease.expires_at};
  }
  return LeaseStatus{"idle", 0, std::nullopt};
}

base::Result<RevisionManifest> FakePullService::GetManifest(const base::Context&, std::string_view slug,
                                                            std::int64_t revision) {
  if (auto fault = TakeFault("GetManifest")) return fault->error;
  auto found = artifacts_.find(std::string(slug));
  // Checked here because ReadManifest throws for a revision out of range, where the service would
  // answer not found.
  if (found == artifacts_.end() || revision < 1 ||
      revision > static_cast<std::int64_t>(found->second.revisions.size())) {
    return APIRefusal(404, "not_found");
  }
  auto manifest = ReadManifest(std::string(slug), revision);
  if (!manifest.ok()) return base::Error::New("invalid manifest response");
  return RevisionManifest{revision, std::move(manifest).value()};
}

base::Result<PullManifest> FakePullService::GetPullManifest(const base::Context&, std::string_view slug,
                                                            std::string_view pull_id, std::string_view raw_token) {
  if (auto fault = TakeFault("GetPullManifest")) return fault->error;
  ASSIGN_OR_RETURN(Pull * p, PullFor(slug, pull_id, raw_token));
  if (p->status != kPullPending) return APIRefusal(409, "revision_conflict");
  // Reads the revision stored in the pull, so the manifest stays the same when a revision is added
  // while the pull is under way.
  auto manifest = ReadManifest(p->slug, p->revision);
  if (!manifest.ok()) return base::Error::New("invalid pull manifest response");
  return PullManifest{std::string(pull_id), p->revision, std::move(manifest).value()};
}

base::Result<Workspace> FakePullService::GetWorkspace(const base::Context&, std::string_view slug,
                                                      std::string_view workspace_id) {
  if (auto fault = TakeFault("GetWorkspace")) return fault->error;
  auto found = workspaces_.find(std::string(workspace_id));
  if (found == workspaces_.end() || found->second.slug != slug) return APIRefusal(404, "not_found");
  return Workspace{std::string(workspace_id), found->second.last_synced_revision};
}

base::Result<Workspace> FakePullService::RegisterWorkspaceDurable(const base::Context&, std::string_view slug,
                                                                  std::string_view, std::string_view idempotency_key,
                                                                  std::string_view mode) {
  auto fault = TakeFault("RegisterWorkspaceDurable");
  if (fault && !fault->after_effect) return fault->error;
  if (artifacts_.find(std::string(slug)) == artifacts_.end()) return APIRefusal(404, "not_found");
  std::string id;
  // A known key gives back its workspace in either mode. Replay-only refuses to make a new one, so
  // a client can ask whether an earlier registration went through without causing a second.
  if (auto known = registrations_.find(std::string(idempotency_key)); known != registrations_.end()) {
    id = known->second;
  } else if (mode == kRegisterReplayOnly) {
    return APIRefusal(409, "workspace_registration_unprovable");
  } else {
    id = Numbered("aaaaaaaa-0000-4000-8000-", next_id_++, 12);
    registrations_[std::string(idempotency_key)] = id;
    // No synced revision yet; CompletePull sets the first one.
    workspaces_[id] = {std::string(slug), std::nullopt};
  }
  // The registration is already stored, so after this error even a replay-only repeat with the
  // same key succeeds.
  if (fault) return fault->error;
  return Workspace{id, workspaces_[id].last_synced_revision};
}

// Gives the workspace a new lease in place of any it had; a condition from before then fails with
// lease_lost. The workspace id must be a canonical UUID, since the parse result is used unchecked.
apiclient::LeaseCondition FakePullService::GrantLease(const std::string& workspace_id) {
  // Epochs are kept apart from the leases, so they go on rising after a release: grant, release,
  // grant gives 1 and then 2, not 1 twice.
  std::int64_t epoch = ++lease_epochs_[workspace_id];
  std::string id = "33333333-3333-4333-8333-" + Numbered("", next_id_++, 12);
  leases_[workspace_id] = {id, epoch, Now() + kLeaseLifetime};
  return {*uuid::ParseCanonical(workspace_id), *uuid::ParseCanonical(id), epoch};
}

std::optional<apiclient::LeaseCondition> FakePullService::LeaseOf(const std::string& workspace_id) const {
  auto found = leases_.find(workspace_id);
  if (found == leases_.end()) return std::nullopt;
  return apiclient::LeaseCondition{*uuid::ParseCanonical(workspace_id), *uuid::ParseCanonical(found->second.id),
                                   found->second.epoch};
}

base::Result<apiclient::Lease> FakePullService::HeartbeatLease(const base::Context&, std::string_view,
                                                               const apiclient::LeaseCondition& condition) {
  auto fault = TakeFault("HeartbeatLease");
  if (fault) return fault->error;
  auto found = leases_.find(condition.workspace_id.String());
  // The id and the epoch must both match the current lease, so a holder that was replaced cannot
  // extend its successor's.
  if (found == leases_.end() || found->second.id != condition.lease_id.String() ||
      found->second.epoch != condition.lease_epoch) {
    return APIRefusal(409, "lease_lost");
  }
  // Counted from now, not added to the old expiry: with a five-minute lifetime, a heartbeat four
  // minutes after the grant moves the end to nine minutes after it.
  found->second.expires_at = Now() + kLeaseLifetime;
  apiclient::Lease lease;
  lease.id = condition.lease_id;
  lease.workspace_id = condition.workspace_id;
  lease.epoch = condition.lease_epoch;
  // Time has nanoseconds, but the system clock's own duration may be coarser, so the value is cast
  // to it, dropping any finer part.
  lease.expires_at = timestamp::Timestamp::FromSystem(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(found->second.expires_at));
  return lease;
}

base::Status FakePullService::ReleaseLease(const base::Context&, std::string_view,
                                           const apiclient::LeaseCondition& condition) {
  auto fault = TakeFault("ReleaseLease");
  if (fault) return fault->error;
  auto found = leases_.find(condition.workspace_id.String());
  if (found == leases_.end() || found->second.id != condition.lease_id.String() ||
      found->second.epoch != condition.lease_epoch) {
    return APIRefusal(409, "lease_lost");
  }
  leases_.erase(found);
  // Counts releases that took effect; a second release of the same lease is refused above and not
  // counted.
  ++release_count_;
  return base::Ok();
}

base::Result<apiclient::RestoreResult> FakePullService::RestoreRevision(const base::Context&,
                                                                        const apiclient::RestoreInput& in) {
  auto fault = TakeFault("RestoreRevision");
  if (fault && !fault->after_effect) return fault->error;
  auto deadline = in.replay_not_after.ToSystem();
  // The deadline must be readable and given in UTC; otherwise the request is refused before any
  // state is looked at.
  if (!deadline.ok() || !in.replay_not_after.utc()) return APIRefusal(400, "invalid_request");
  // The last field, the revision made, is 0 until the restore has happened.
  RestoreRow asked{in.artifact_slug, in.workspace_id.String(), in.lease_id.String(), in.source_revision,
                   in.base_revision,  in.lease_epoch,          0};
  // Builds the answer from the stored row, so a replay gets the same revision and counts as the
  // first call. An after_effect fault is applied here, once the new revision has been recorded.
  auto answer = [&](const RestoreRow& row) -> base::Result<apiclient::RestoreResult> {
    if (fault) return fault->error;
    content::Manifest manifest = ManifestOf(row.slug, row.revision);
    apiclient::RestoreResult result;
    result.artifact_slug = row.slug;
    result.revision_id = *uuid::ParseCanonical("55555555-5555-4555-8555-" + Numbered("", static_cast<int>(row.revision), 12));
    result.revision_number = row.revision;
    result.manifest_hash = manifest.hash();
    result.event_seq = row.revision;
    result.file_count = static_cast<int>(manifest.file_count());
    result.total_bytes = manifest.total_bytes();
    result.restored_from_revision = row.source;
    return result;
  };
  // Comes before the lookup of the key, so even a restore that succeeded is not replayed after the
  // deadline. The deadline itself is still in time.
  if (clock_->Now() > *deadline) return APIRefusal(410, "replay_window_expired");
  // Replays are answered before the lease and base checks, which they could fail because of the
  // first call's own success: a restore on base 2 makes revision 3, and its repeat, still naming
  // base 2, would be refused as a conflict.
  if (auto seen = restores_.find(in.idempotency_key); seen != restores_.end()) {
    RestoreRow known = seen->second;
    known.revision = 0;
    if (!(known.slug == asked.slug && known.workspace_id == asked.workspace_id && known.lease_id == asked.lease_id &&
          known.source == asked.source && known.base == asked.base && known.epoch == asked.epoch)) {
      return APIRefusal(409, "idempotency_mismatch");
    }
    return answer(seen->second);
  }
  auto artifact = artifacts_.find(in.artifact_slug);
  if (artifact == artifacts_.end()) return APIRefusal(404, "not_found");
  auto lease = leases_.find(asked.workspace_id);
  if (lease == leases_.end() || lease->second.id != asked.lease_id || lease->second.epoch != asked.epoch) {
    return APIRefusal(409, "lease_lost");
  }
  auto& revisions = artifact->second.revisions;
  // The caller must have seen the newest revision, so a restore cannot bury one it does not know
  // of.
  if (in.base_revision != static_cast<std::int64_t>(revisions.size())) return APIRefusal(409, "revision_conflict");
  if (in.source_revision < 1 || in.source_revision > static_cast<std::int64_t>(revisions.size())) {
    return APIRefusal(404, "not_found");
  }
  // History is kept: restoring revision 1 of three appends a copy of it as revision 4. The
  // argument lies in the same vector, which push_back handles even when it has to reallocate.
  revisions.push_back(revisions.at(static_cast<std::size_t>(in.source_revision - 1)));
  asked.revision = static_cast<std::int64_t>(revisions.size());
  restores_[in.idempotency_key] = asked;
  return answer(asked);
}

// Queued faults, the call record and corrupt_next_blob_ are not written, so they do not pass to
// the process that loads the file.
void FakePullService::Save(const std::string& path) const {
  nlohmann::json j;
  for (const auto& [slug, a] : artifacts_) {
    j["artifacts"][slug] = {{"permission", static_cast<int>(a.permission)}, {"revisions", a.revisions}};
  }
  for (const auto& [id, w] : workspaces_) {
    // 0 stands for a workspace that has not synced. Revision numbers start at 1, so it cannot be
    // mistaken for one, and Load turns it back into nullopt.
    j["workspaces"][id] = {{"slug", w.slug}, {"last", w.last_synced_revision.value_or(0)}};
  }
  j["registrations"] = registrations_;
  for (const auto& [id, p] : pulls_) {
    j["pulls"][id] = {{"slug", p.slug},     {"workspace_id", p.workspace_id}, {"key", p.idempotency_key},
                      {"hash", p.token_hash}, {"status", p.status},         {"manifest_hash", p.manifest_hash},
                      {"revision", p.revision}, {"expires", p.expires_at.time_since_epoch().count()}};
  }
  for (const auto& [id, l] : leases_) {
    j["leases"][id] = {{"id", l.id}, {"epoch", l.epoch}, {"expires", l.expires_at.time_since_epoch().count()}};
  }
  j["lease_epochs"] = lease_epochs_;
  for (const auto& [key, r] : restores_) {
    j["restores"][key] = {{"slug", r.slug},     {"workspace_id", r.workspace_id}, {"lease_id", r.lease_id},
                          {"source", r.source}, {"base", r.base},                 {"epoch", r.epoch},
                          {"revision", r.revision}};
  }
  j["labels"] = labels_;
  j["releases"] = release_count_;
  j["next_id"] = next_id_;
  // The temporary stream is closed at the end of this statement, so the data has left the process
  // before Save returns. The crash child needs this: it kills itself right after saving, with no
  // chance to flush.
  std::ofstream(path) << j.dump();
}

void FakePullService::Load(const std::string& path) {
  nlohmann::json j = nlohmann::json::parse(std::ifstream(path));
  artifacts_.clear();
  workspaces_.clear();
  pulls_.clear();
  // A map that was empty when saved has no key in the file. Indexing then gives null, whose
  // items() is an empty range, so the loops here need no check.
  for (const auto& [slug, a] : j["artifacts"].items()) {
    artifacts_[slug] = {static_cast<Permission>(a["permission"].get<int>()),
                        a["revisions"].get<std::vector<std::map<std::string, std::string>>>()};
  }
  for (const auto& [id, w] : j["workspaces"].items()) {
    std::int64_t last = w["last"].get<std::int64_t>();
    workspaces_[id] = {w["slug"].get<std::string>(), last == 0 ? std::nullopt : std::optional<std::int64_t>(last)};
  }
  registrations_ = j["registrations"].get<std::map<std::string, std::string>>();
  for (const auto& [id, p] : j["pulls"].items()) {
    // The fields are set by position, so their order must follow the declaration of Pull. The
    // expiry is read back as nanoseconds, the unit Save wrote.
    pulls_[id] = {p["slug"], p["workspace_id"], p["key"], p["hash"], p["status"], p["manifest_hash"],
                  p["revision"].get<std::int64_t>(), Time(std::chrono::nanoseconds(p["expires"].get<std::int64_t>()))};
  }
  leases_.clear();
  restores_.clear();
  // Leases, epochs and restores may be absent from the file, as the first and last are when none
  // were made; the maps cleared above then stay empty.
  if (j.contains("leases")) {
    for (const auto& [id, l] : j["leases"].items()) {
      leases_[id] = {l["id"], l["epoch"].get<std::int64_t>(),
                     Time(std::chrono::nanoseconds(l.value("expires", std::int64_t{0})))};
    }
  }
  if (j.contains("lease_epochs")) lease_epochs_ = j["lease_epochs"].get<std::map<std::string, std::int64_t>>();
  if (j.contains("restores")) {
    for (const auto& [key, r] : j["restores"].items()) {
      restores_[key] = {r["slug"], r["workspace_id"], r["lease_id"], r["source"].get<std::int64_t>(),
                        r["base"].get<std::int64_t>(), r["epoch"].get<std::int64_t>(), r["revision"].get<std::int64_t>()};
    }
  }
  labels_ = j.value("labels", std::map<std::string, std::string>{});
  release_count_ = j.value("releases", 0);
  // Restored so that ids made after loading go on from the saved ones and do not repeat them.
  next_id_ = j["next_id"].get<int>();
}

}  // namespace localsync::testing
