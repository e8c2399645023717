// What every publish of a whole manifest does on the service, shared by the publish tools and the
// watch engine: send the blobs the service lacks, read again from the files a scan hashed, and
// describe the new revision as one "upsert" per file. Errors of the service calls pass through
// unchanged, so each caller maps them to its own words.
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

// What an upload makes of the snapshot's files it does not send (the service has their content):
// trusted as the scan saw them (a scan read them under the caller's lock just now), or read and
// hashed again beside the uploads, each of them, so that by the end every file is known to still
// hold what was scanned, as a fresh scan would tell, while each byte is read once.
enum class UnsentFiles { kTrusted, kVerified };

// One negotiation of every distinct digest of the snapshot (none when it has no file), then one
// upload per digest the service names as missing, started in its order, kParallelTransfers at a
// time, the first failure the answer; of several files with one digest the first in path order is
// sent. A missing digest no scanned file has (kErrBlobContentMissing) sends nothing. Each blob is
// read again through `scanner` (which made the snapshot) as it is sent, through the transfer's own
// small buffer, and hashed on the way: a file that is no longer what the scan saw ends its upload
// before the last byte with the scanner's error (localpublish::kErrFileChanged; kErrUnsafeFile,
// with kErrFileInUse when another program holds it), and so do the files checked for `unsent`.
// The snapshot's bytes, when it kept any, are not used: a publish holds no file whole.
base::Status UploadMissingBlobs(const base::Context& ctx, const localpublish::Snapshot& snapshot,
                                const localpublish::WorkspaceScanner& scanner, const NegotiateBlobsFunc& negotiate,
                                const UploadBlobFunc& upload, UnsentFiles unsent = UnsentFiles::kTrusted);

// One "upsert" change per file of the manifest, in manifest order: the full manifest of a revision.
std::vector<apiclient::Change> FullManifestChanges(const content::Manifest& manifest);

}  // namespace localsync
