// What every publish of a whole manifest does on the service, shared by the publish tools and the
// watch engine: send the blobs the service lacks, from the bytes a scan read, and describe the new
// revision as one "upsert" per file. Errors of the service calls pass through unchanged, so each
// caller maps them to its own words.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apiclient/artifact_records.h"
#include "base/context.h"
#include "base/result.h"
#include "content/content.h"
#include "localpublish/scanner.h"

namespace localsync {

// The service listed a digest that no scanned file has: nothing can be sent for it.
inline constexpr base::Sentinel kErrBlobContentMissing{"blob_content_missing", "blob content is missing"};

// The distinct digests of the files, ascending by bytes.
std::vector<std::string> UniqueHashes(const std::vector<content::File>& files);

using NegotiateBlobsFunc = std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>& hashes)>;
// Sends one blob under `ctx`; called from several threads at once.
using UploadBlobFunc = std::function<base::Status(const base::Context& ctx, const apiclient::BlobUpload& blob)>;

// One negotiation of every distinct digest of the snapshot (none when it has no file), then one
// upload per digest the service names as missing, started in its order, kParallelTransfers at a
// time, the first failure the answer; of several files with one digest the first in path order is
// sent. A missing digest no scanned file has (kErrBlobContentMissing) sends nothing. Each blob is
// sent from the snapshot's own bytes, and a file's bytes go once nothing is left to send from
// them (its upload done, or none needed): a publish of large files holds about one scan's bytes.
base::Status UploadMissingBlobs(const base::Context& ctx, localpublish::Snapshot& snapshot,
                                const NegotiateBlobsFunc& negotiate, const UploadBlobFunc& upload);

// One "upsert" change per file of the manifest, in manifest order: the full manifest of a revision.
std::vector<apiclient::Change> FullManifestChanges(const content::Manifest& manifest);

}  // namespace localsync
