/*
 * Turns a scanned snapshot into what a publish sends: distinct digests to negotiate, uploads of
 * the missing blobs, and the list of changes. The upload maps the negotiated digests back to
 * snapshot files, then runs uploads and optional re-checks as one indexed list of transfers. These
 * hold pointers into the snapshot's files, so that vector must not change while they run.
 */
#include "localsync/change_set.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "localsync/parallel_transfers.h"

namespace localsync {
namespace {

// A scanned file given to an upload as it is read again.
class ScannedFileBody final : public apiclient::BodySource {
 public:
  explicit ScannedFileBody(localpublish::ScannedFileReader file) : file_(std::move(file)) {}

  std::uint64_t size() const override { return file_.size(); }
  base::Result<std::size_t> Read(std::span<char> buffer) override { return file_.Read(buffer); }
  base::Status Rewind() override { return file_.Rewind(); }

 private:
  localpublish::ScannedFileReader file_;
};

// The buffer a file checked without being sent passes through.
constexpr std::size_t kCheckBufferBytes = 256 * 1024;

}  // namespace

std::vector<std::string> UniqueHashes(const std::vector<content::File>& files) {
  std::vector<std::string> hashes;
  hashes.reserve(files.size());
  for (const content::File& file : files) hashes.push_back(file.sha256);
  // `std::unique` drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b, b, then a, b.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

base::Status UploadMissingBlobs(const base::Context& ctx, const localpublish::Snapshot& snapshot,
                                const localpublish::WorkspaceScanner& scanner, const NegotiateBlobsFunc& negotiate,
                                const UploadBlobFunc& upload, UnsentFiles unsent) {
  std::vector<std::string> hashes = UniqueHashes(snapshot.manifest.files());
  if (hashes.empty()) return base::Ok();
  ASSIGN_OR_RETURN(std::vector<std::string> missing, negotiate(hashes));
  std::map<std::string, const localpublish::SnapshotFile*> by_digest;
  // `emplace` keeps the first entry for a digest, so with files in path order a.txt is chosen over
  // b.txt of the same content.
  for (const localpublish::SnapshotFile& file : snapshot.files) by_digest.emplace(file.file.sha256, &file);
  std::vector<const localpublish::SnapshotFile*> sources;
  std::set<const localpublish::SnapshotFile*> sent;
  sources.reserve(missing.size());
  for (const std::string& digest : missing) {
    auto found = by_digest.find(digest);
    if (found == by_digest.end()) return kErrBlobContentMissing;
    // A digest named twice in the answer is queued once.
    if (sent.insert(found->second).second) sources.push_back(found->second);
  }
  std::vector<const localpublish::SnapshotFile*> checked;
  if (unsent == UnsentFiles::kVerified) {
    for (const localpublish::SnapshotFile& file : snapshot.files) {
      // Compares files, not digests: a second file with an uploaded digest is still checked,
      // because the upload reads only its twin.
      if (!sent.contains(&file)) checked.push_back(&file);
    }
  }
  // The uploads first, then the checks, on the same threads: a check waits for no link.
  auto step = [&](const base::Context& transfer_ctx, std::size_t i) -> base::Status {
    // Indexes below `sources.size()` are uploads and the rest are checks: with 2 sources and 3
    // files to check, i = 3 is `checked[1]`.
    if (i < sources.size()) {
      const localpublish::SnapshotFile& source = *sources[i];
      ASSIGN_OR_RETURN(localpublish::ScannedFileReader file, scanner.Reopen(source));
      ScannedFileBody body(std::move(file));
      // `body` lives on this stack frame and is passed by address, so `upload` must be done with
      // it when it returns.
      return upload(transfer_ctx, {source.file.sha256, source.file.size, &body});
    }
    ASSIGN_OR_RETURN(localpublish::ScannedFileReader file, scanner.Reopen(*checked[i - sources.size()]));
    // Each check has its own buffer, since steps run on several threads at once.
    auto buffer = std::make_unique_for_overwrite<char[]>(kCheckBufferBytes);
    return localpublish::CheckScannedFile(file, std::span<char>(buffer.get(), kCheckBufferBytes));
  };
  return RunTransfers(ctx, sources.size() + checked.size(), kParallelTransfers, step);
}

std::vector<apiclient::Change> FullManifestChanges(const content::Manifest& manifest) {
  std::vector<apiclient::Change> changes;
  changes.reserve(manifest.files().size());
  for (const content::File& file : manifest.files()) {
    // Files with equal content each get their own change, unlike in the digest list, because a
    // change names a path.
    changes.push_back({file.path, apiclient::ChangeOp::kUpsert, file.sha256, file.size, file.mime_type});
  }
  return changes;
}

}  // namespace localsync
