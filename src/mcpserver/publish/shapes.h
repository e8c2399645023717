// The answer shapes of a prepare that has scanned: the summary answer (the manifest's hash,
// counts and paths with a status of the prepare's own) and the target an answer names.
#pragma once

#include <string>
#include <vector>

#include "apiclient/artifact_records.h"
#include "localpublish/scanner.h"
#include "mcpserver/publish/failures.h"
#include "mcpserver/publish/records.h"

namespace mcpserver::publish {

// The manifest's paths in manifest order.
std::vector<std::string> ManifestPaths(const content::Manifest& manifest);

// The summary answer: the snapshot's hash, counts and paths ([] without files), its ignored
// paths (null without any), deletions null, target "unbound".
PreparePublishOutput Summary(const localpublish::Snapshot& snapshot, Words words);
// The same with the words of a failed step's commit-shaped answer.
PreparePublishOutput Summary(const localpublish::Snapshot& snapshot, const CommitPublishOutput& failure);
// The bare answer with the words of a failed step's commit-shaped answer.
PreparePublishOutput EmptyPrepareOf(const CommitPublishOutput& failure);

// The target of a prepared answer: the artifact's slug, title, room and current revision (0 for
// a new artifact).
PublishTargetOutput TargetOf(const std::string& status, const apiclient::ArtifactSummary& artifact);

}  // namespace mcpserver::publish
