#include "localsync/change_set.h"

#include <algorithm>
#include <map>

namespace localsync {

std::vector<std::string> UniqueHashes(const std::vector<content::File>& files) {
  std::vector<std::string> hashes;
  hashes.reserve(files.size());
  for (const content::File& file : files) hashes.push_back(file.sha256);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

base::Status UploadMissingBlobs(const localpublish::Snapshot& snapshot, const NegotiateBlobsFunc& negotiate,
                                const UploadBlobFunc& upload) {
  std::vector<std::string> hashes = UniqueHashes(snapshot.manifest.files());
  if (hashes.empty()) return base::Ok();
  ASSIGN_OR_RETURN(std::vector<std::string> missing, negotiate(hashes));
  std::map<std::string, const localpublish::SnapshotFile*> by_digest;
  for (const localpublish::SnapshotFile& file : snapshot.files) by_digest.emplace(file.file.sha256, &file);
  for (const std::string& digest : missing) {
    auto found = by_digest.find(digest);
    if (found == by_digest.end()) return kErrBlobContentMissing;
    RETURN_IF_ERROR(upload({digest, found->second->file.size, found->second->content}));
  }
  return base::Ok();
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
