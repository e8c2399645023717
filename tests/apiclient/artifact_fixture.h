// Helpers of the artifact, lease and pull tests: a published artifact built through the real
// client (create, register, negotiate, upload, lease, commit).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "fixture.h"
#include "support/bytes_body.h"
#include "support/status.h"

namespace apiclient::testing {

struct SourceFile {
  std::string path;
  std::string content;
  std::string mime_type;

  content::File Entry() const { return {path, crypto::Sha256Hex(content), static_cast<std::int64_t>(content.size()), mime_type}; }
};

inline const std::vector<SourceFile> kSite = {
    {"index.html", "<h1>hello</h1>", "text/html"},
    {"js/app.js", "console.log(1);", "text/javascript"},
};

// An artifact of the fixture's user with one registered workspace.
struct Published {
  std::string slug;
  uuid::UUID workspace;
  Lease lease;
  std::int64_t revision = 0;
};

class ArtifactTest : public FakeServiceTest {
 protected:
  // Creates an artifact and registers a workspace on it.
  Published Create(const std::string& key = "ck_first") {
    Published p;
    auto artifact = client().CreateArtifact(ctx_, "Site");
    EXPECT_OK(artifact);
    if (!artifact.ok()) return p;
    p.slug = artifact->public_slug;
    auto ws = client().RegisterWorkspaceDurable(ctx_, p.slug, "laptop", key, WorkspaceRegistrationMode::kCreateOrReplay);
    EXPECT_OK(ws);
    if (ws.ok()) p.workspace = ws->id;
    return p;
  }

  // Uploads what the service lacks of `files`, takes the lease and commits them as the next
  // revision.
  void Commit(Published& p, const std::vector<SourceFile>& files, const std::string& key = "ck_commit1") {
    std::vector<std::string> hashes;
    for (const auto& f : files) hashes.push_back(f.Entry().sha256);
    auto missing = client().NegotiateBlobs(ctx_, p.slug, p.workspace, hashes);
    ASSERT_OK(missing);
    for (const auto& f : files) {
      if (std::find(missing->begin(), missing->end(), f.Entry().sha256) == missing->end()) continue;
      support::BytesBody body(f.content);
      BlobUpload blob{f.Entry().sha256, static_cast<std::int64_t>(f.content.size()), &body};
      ASSERT_EQ(Outcome(client().UploadBlob(ctx_, p.slug, p.workspace, blob)), "ok");
    }
    if (p.lease.epoch == 0) {
      auto lease = client().AcquireLease(ctx_, p.slug, p.workspace);
      ASSERT_OK(lease);
      p.lease = *lease;
    }
    auto result = client().CommitChangeSet(ctx_, Input(p, files, key));
    ASSERT_OK(result);
    p.revision = result->revision_number;
  }

  // The change set of `files` on top of p's revision, confirming the paths it leaves out.
  CommitInput Input(const Published& p, const std::vector<SourceFile>& files, const std::string& key) {
    CommitInput in;
    in.artifact_slug = p.slug;
    in.workspace_id = p.workspace;
    in.lease_id = p.lease.id;
    in.lease_epoch = p.lease.epoch;
    in.base_revision = p.revision;
    in.idempotency_key = key;
    for (const auto& f : files) {
      content::File e = f.Entry();
      in.changes.push_back({e.path, ChangeOp::kUpsert, e.sha256, e.size, e.mime_type});
    }
    in.change_summary = "update";
    if (p.revision > 0) {
      auto base = client().GetManifest(ctx_, p.slug, p.revision);
      EXPECT_OK(base) << Outcome(base);
      std::vector<std::string> deleted;
      for (const content::File& f : base.ok() ? base->manifest.files() : std::vector<content::File>()) {
        if (std::none_of(files.begin(), files.end(), [&](const SourceFile& s) { return s.path == f.path; })) {
          deleted.push_back(f.path);
        }
      }
      if (!deleted.empty()) in.confirmed_deletion_hash = content::DeletionHash(deleted)->hash;
    }
    return in;
  }

  LeaseCondition Condition(const Published& p) const { return {p.workspace, p.lease.id, p.lease.epoch}; }
};

}  // namespace apiclient::testing
