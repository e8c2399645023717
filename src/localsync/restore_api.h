// What a restore needs of the service beyond a pull: renewing and giving back the edit lease, and
// the server restore that creates the next revision from a retained one. The engine finds it on
// its service at run time; a service without it can pull but not restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/lease_records.h"
#include "apiclient/pull_records.h"
#include "base/context.h"
#include "base/result.h"
#include "content/content.h"
#include "localsync/journal.h"
#include "localsync/pull_api.h"

namespace localsync {

class RestoreAPI {
 public:
  virtual ~RestoreAPI() = default;
  virtual base::Result<apiclient::Lease> HeartbeatLease(const base::Context& ctx, std::string_view slug,
                                                        const apiclient::LeaseCondition& condition) = 0;
  virtual base::Status ReleaseLease(const base::Context& ctx, std::string_view slug,
                                    const apiclient::LeaseCondition& condition) = 0;
  virtual base::Result<apiclient::RestoreResult> RestoreRevision(const base::Context& ctx,
                                                                 const apiclient::RestoreInput& input) = 0;
};

// What the prepare step of a restore saw; the engine refuses when anything differs.
struct RestoreExpectation {
  std::string workspace_identity;
  std::string device_id;
  std::string principal_user_id;
  Permission permission = Permission::kViewer;
  Workspace workspace;
  std::int64_t local_revision = 0;
  std::string local_manifest_hash;
  content::Manifest snapshot;
  RevisionManifest current;
  RevisionManifest source;
  std::optional<Journal> edit_journal;
};

struct RestoreCommitRequest {
  std::string workspace_root;
  std::int64_t source_revision = 0;
  std::string source_manifest_hash;
  std::string snapshot_manifest_hash;
  std::string confirmation_hash;
  std::string restore_idempotency_key;
  std::string lease_id{kNilUUID};
  std::int64_t lease_epoch = 0;
  bool force = false;  // the workspace differs from its baseline; its changes are backed up
  // Absent when the caller resumes an operation that is already journaled.
  std::optional<RestoreExpectation> expectation;
};

// How long after the lease's expiry a journaled restore may still be replayed: six days.
inline constexpr std::int64_t kRestoreReplaySeconds = 518400;

}  // namespace localsync
