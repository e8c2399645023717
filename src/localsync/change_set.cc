#include "localsync/change_set.h"

#include <algorithm>
#include <map>
#include <set>

#include "localsync/parallel_transfers.h"

namespace localsync {

std::vector<std::string> UniqueHashes(const std::vector<content::File>& files) {
  std::vector<std::string> hashes;
  hashes.reserve(files.size());
  for (const content::File& file : files) hashes.push_back(file.sha256);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

base::Status UploadMissingBlobs(const base::Context& ctx, localpublish::Snapshot& snapshot,
                                const NegotiateBlobsFunc& negotiate, const UploadBlobFunc& upload) {
  std::vector<std::string> hashes = UniqueHashes(snapshot.manifest.files());
  if (hashes.empty()) return base::Ok();
  ASSIGN_OR_RETURN(std::vector<std::string> missing, negotiate(hashes));
  std::map<std::string, localpublish::SnapshotFile*> by_digest;
  for (localpublish::SnapshotFile& file : snapshot.files) by_digest.emplace(file.file.sha256, &file);
  std::vector<localpublish::SnapshotFile*> sources;
  std::set<const localpublish::SnapshotFile*> sent;
  sources.reserve(missing.size());
  for (const std::string& digest : missing) {
    auto found = by_digest.find(digest);
    if (found == by_digest.end()) return kErrBlobContentMissing;
    if (sent.insert(found->second).second) sources.push_back(found->second);
  }
  // What the service has, and the other files of a digest sent, need no bytes from here on.
  for (localpublish::SnapshotFile& file : snapshot.files) {
    if (!sent.contains(&file)) std::string().swap(file.content);
  }
  auto send = [&](const base::Context& transfer_ctx, std::size_t i) -> base::Status {
    localpublish::SnapshotFile& source = *sources[i];
    RETURN_IF_ERROR(upload(transfer_ctx, {source.file.sha256, source.file.size, source.content}));
    std::string().swap(source.content);  // each transfer touches only its own file
    return base::Ok();
  };
  return RunTransfers(ctx, sources.size(), kParallelTransfers, send);
}

std::vector<apiclient::Change> FullManifestChanges(const content::Manifest& manifest) {
  std::vector<apiclient::Change> changes;
  changes.reserve(manifest.files().size());
  for (const content::File& file : manifest.files()) {
    changes.push_back({file.path, apiclient::ChangeOp::kUpsert, file.sha256, file.size, file.mime_type});
  }
  return changes;
}

}  // namespace localsync
