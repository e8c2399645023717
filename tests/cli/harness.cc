/*
 * Publishes the given files as the first revision of a new artifact and returns its slug. The
 * order of calls matters: the workspace needs the slug, the lease needs the workspace, and the
 * commit names both along with the blobs uploaded before it.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "support/bytes_body.h"
#include "support/status.h"

namespace cli::testing {

std::string PublishFirstRevision(const apiclient::Client& client, const std::vector<SourceFile>& files) {
  const base::Context ctx = base::Context::Background();
  auto artifact = client.CreateArtifact(ctx, "Site");
  EXPECT_OK(artifact);
  // An empty slug tells the caller that setup failed; ASSERT macros cannot be used in a function
  // that returns a value.
  if (!artifact.ok()) return "";
  const std::string& slug = artifact->public_slug;
  auto workspace = client.RegisterWorkspaceDurable(ctx, slug, "laptop", "ck_publisher",
                                                   apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
  EXPECT_TRUE(workspace.ok());
  if (!workspace.ok()) return "";
  auto lease = client.AcquireLease(ctx, slug, workspace->id);
  EXPECT_TRUE(lease.ok());
  if (!lease.ok()) return "";
  apiclient::CommitInput commit;
  commit.artifact_slug = slug;
  commit.workspace_id = workspace->id;
  commit.lease_id = lease->id;
  commit.lease_epoch = lease->epoch;
  commit.idempotency_key = "ck_first";
  commit.change_summary = "first";
  for (const SourceFile& f : files) {
    support::BytesBody body(f.content);
    // The upload holds a pointer to body, which must therefore outlive the call.
    apiclient::BlobUpload blob{crypto::Sha256Hex(f.content), static_cast<std::int64_t>(f.content.size()), &body};
    EXPECT_TRUE(client.UploadBlob(ctx, slug, workspace->id, blob).ok());
    // Reuses the uploaded hash and size so the change refers to exactly that blob.
    commit.changes.push_back({f.path, apiclient::ChangeOp::kUpsert, blob.sha256, blob.size, f.mime_type});
  }
  EXPECT_TRUE(client.CommitChangeSet(ctx, commit).ok());
  EXPECT_TRUE(client.ReleaseLease(ctx, slug, {workspace->id, lease->id, lease->epoch}).ok());
  return slug;
}

}  // namespace cli::testing
