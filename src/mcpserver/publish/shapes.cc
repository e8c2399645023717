// The summary answer and the prepared target.
#include "mcpserver/publish/shapes.h"

namespace mcpserver::publish {

// Shapes scan results into answers: a snapshot gives the hash, counts, paths and ignored paths,
// while the caller or a failed step gives the words. Both failure overloads repack the failed
// answer's status, next action and failure code into Words and hand over to the matching builder.
// TargetOf works apart from these, on an artifact record alone.
std::vector<std::string> ManifestPaths(const content::Manifest& manifest) {
  std::vector<std::string> paths;
  paths.reserve(manifest.files().size());
  for (const content::File& file : manifest.files()) paths.push_back(file.path);
  return paths;
}

PreparePublishOutput Summary(const localpublish::Snapshot& snapshot, Words words) {
  PreparePublishOutput out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.manifest_hash = snapshot.manifest.hash();
  out.file_count = snapshot.manifest.file_count();
  out.total_bytes = snapshot.manifest.total_bytes();
  out.paths = ManifestPaths(snapshot.manifest);
  // Left unset when nothing was ignored, so the answer carries null rather than an empty list.
  if (!snapshot.ignored.empty()) out.ignored = snapshot.ignored;
  out.next_action = std::string(words.next_action);
  return out;
}

PreparePublishOutput Summary(const localpublish::Snapshot& snapshot, const CommitPublishOutput& failure) {
  return Summary(snapshot, Words{failure.status, failure.next_action, failure.failure_code});
}

PreparePublishOutput EmptyPrepareOf(const CommitPublishOutput& failure) {
  return EmptyPrepare(Words{failure.status, failure.next_action, failure.failure_code});
}

PublishTargetOutput TargetOf(const std::string& status, const apiclient::ArtifactSummary& artifact) {
  PublishTargetOutput target;
  target.status = status;
  target.artifact_slug = artifact.public_slug;
  target.title = artifact.title;
  // The exact text "new" forces 0 whatever the record holds; under another status, an artifact at
  // revision 7 gives 7.
  target.base_revision = status == "new" ? 0 : artifact.current_revision;
  target.room_url = artifact.room_url;
  return target;
}

}  // namespace mcpserver::publish
