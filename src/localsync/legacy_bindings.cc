/*
 * Reads a JSON file that maps identity hashes to bindings, each an artifact slug, a workspace id
 * and a last revision, and turns one binding into a stored baseline of state and manifest.
 * FileBindingStore keeps a cleaned absolute path, and each Load reads and decodes the file anew
 * under the store's mutex before picking one entry. MigrateM2Binding receives its binding through
 * the options, compares it with what the API answers, and only then takes the workspace lock and
 * touches the root's local state. The bindings file itself is only read here.
 */
#include "localsync/legacy_bindings.h"

#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "localpublish/workspace_identity.h"
#include "localsync/errors.h"
#include "localsync/journal_validators.h"
#include "localsync/native_policy.h"
#include "platform/app_dirs.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "uuid/uuid.h"

namespace localsync {
namespace {

bool ValidWorkspaceID(std::string_view text) {
  auto id = uuid::ParseCanonical(text);
  return id.ok() && !id->IsNil();
}

// Revisions start at 1 here, so a binding still holding a zero revision is refused.
bool ValidBinding(const Binding& b) {
  return ValidPublicID(b.artifact_slug, "a_") && ValidWorkspaceID(b.workspace_id) && b.last_revision > 0;
}

base::Result<std::string> ReadBindingFile(const std::string& path) {
  auto info = platform::Lstat(path);
  // Only an absent file becomes kErrBindingMissing; other Lstat failures are passed on unchanged,
  // so a caller does not mistake an unreadable file for one that was never there.
  if (!info.ok()) return info.error().Is(platform::kNotExist) ? base::Error(kErrBindingMissing) : info.error();
  if (!platform::IsRegular(*info) || info->size > kMaxBindingFileBytes) return kErrBindingInvalid;
  // The file can change after Lstat, so the read applies the size limit and the refusal of links
  // again. One that has grown too large by then gets the same kErrBindingInvalid as one found too
  // large above.
  auto bytes = platform::ReadFileNoFollow(path, kMaxBindingFileBytes);
  if (!bytes.ok() && bytes.error().Is(platform::kTooLarge)) return kErrBindingInvalid;
  return bytes;
}

}  // namespace

base::Result<std::map<std::string, Binding>> DecodeBindings(std::string_view data) {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxBindingFileBytes;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  auto document = jsonio::Parse(data, options);
  if (!document.ok()) return kErrBindingInvalid;
  std::int64_t version = 0;
  std::map<std::string, Binding> bindings;
  // One bad entry makes the whole file invalid. The loop only notes it and goes on, and the final
  // check refuses the map, so the bad binding added to it is not returned.
  bool entries_ok = true;
  jsonio::ObjectReader reader(*document, jsonio::UndeclaredKeys::kRefuse);
  reader.Int64("version", version, jsonio::kRequired);
  reader.Field(
      "bindings",
      [&](const jsonio::Value& value) -> base::Status {
        if (!value.is_object()) return kErrBindingInvalid;
        for (const jsonio::Member& member : value.members()) {
          Binding binding;
          jsonio::ObjectReader entry(member.value, jsonio::UndeclaredKeys::kRefuse, member.key);
          entry.String("artifact_slug", binding.artifact_slug, jsonio::kRequired)
              .String("workspace_id", binding.workspace_id, jsonio::kRequired)
              .Int64("last_revision", binding.last_revision, jsonio::kRequired);
          if (!entry.Finish().ok() || !ValidHash(member.key) || !ValidBinding(binding)) entries_ok = false;
          bindings.emplace(member.key, binding);
        }
        return base::Ok();
      },
      jsonio::kRequired);
  if (!reader.Finish().ok() || !entries_ok || version != 1) return kErrBindingInvalid;
  return bindings;
}

base::Result<std::unique_ptr<FileBindingStore>> NewFileBindingStore(std::string_view path) {
  // A relative path would depend on the process's current directory, so it is refused.
  if (path.empty() || !Policy().IsAbsolute(path)) return kErrBindingInvalid;
  return std::unique_ptr<FileBindingStore>(new FileBindingStore(Policy().Clean(path)));
}

base::Result<std::unique_ptr<FileBindingStore>> NewDefaultBindingStore(const platform::EnvLookup& env) {
  auto base_dir = platform::LocalAppDataDir(env);
  if (!base_dir.ok()) return kErrLocalAppDataUnavailable;
  return NewFileBindingStore(Policy().Join({*base_dir, "Morvane", kBindingFileName}));
}

// A cancelled context or an identity that is not a hash returns before the file is touched. An
// absent file and a file without this identity both give kErrBindingMissing.
base::Result<Binding> FileBindingStore::Load(const base::Context& ctx, std::string_view identity) {
  if (auto err = ctx.Err()) return *err;
  if (!ValidHash(identity)) return kErrBindingInvalid;
  std::lock_guard guard(mutex_);
  ASSIGN_OR_RETURN(std::string bytes, ReadBindingFile(path_));
  ASSIGN_OR_RETURN(auto bindings, DecodeBindings(bytes));
  auto found = bindings.find(std::string(identity));
  if (found == bindings.end()) return kErrBindingMissing;
  return found->second;
}

base::Result<LocalBaseline> MigrateM2Binding(const base::Context& ctx, const BindingMigrationOptions& o,
                                             const FaultHook& fault) {
  // The identity is computed again from the root, so a binding looked up for one folder cannot be
  // applied to another.
  if (o.api == nullptr || o.locks == nullptr || !ValidWorkspaceID(o.device_id) || o.identity.empty() ||
      localpublish::WorkspaceIdentity(o.root) != o.identity) {
    return kErrBindingInvalid;
  }
  const Binding& b = o.binding;
  ASSIGN_OR_RETURN(ArtifactSummary artifact, o.api->GetArtifact(ctx, b.artifact_slug));
  // The answer must name the artifact that was asked for, and the user needs at least editor
  // permission on it.
  if (artifact.public_slug != b.artifact_slug || !AtLeast(artifact.permission, Permission::kEditor)) {
    return kErrBindingTargetUnavailable;
  }
  ASSIGN_OR_RETURN(Workspace workspace, o.api->GetWorkspace(ctx, b.artifact_slug, b.workspace_id));
  // The service must still record the binding's revision as the last one synced. With 7 in the
  // binding and 8 on the service, a baseline built from revision 7 would disagree with it, so the
  // migration stops.
  if (workspace.workspace_id != b.workspace_id || workspace.last_synced_revision != b.last_revision) {
    return kErrBindingTargetUnavailable;
  }
  ASSIGN_OR_RETURN(RevisionManifest manifest, o.api->GetManifest(ctx, b.artifact_slug, b.last_revision));
  if (manifest.revision != b.last_revision) return kErrBindingTargetUnavailable;
  // Taken after the remote checks and kept in a local until the function returns, so loading,
  // writing and reading back the local state all happen while it is held.
  ASSIGN_OR_RETURN(auto lock, o.locks->Acquire(o.server_origin, b.workspace_id));
  LocalBaseline baseline;
  baseline.state.server_origin = o.server_origin;
  baseline.state.artifact_slug = b.artifact_slug;
  baseline.state.workspace_id = b.workspace_id;
  baseline.state.device_id = o.device_id;
  baseline.state.baseline_revision = b.last_revision;
  // Hash and manifest come from the same answer, which keeps the two parts of the baseline in
  // agreement.
  baseline.state.manifest_hash = manifest.manifest.hash();
  baseline.manifest = manifest.manifest;
  auto existing = LoadBaseline(o.root);
  if (existing.ok()) {
    const State& s = existing->state;
    // A baseline already there for the same origin, artifact and workspace is returned as it
    // stands, whatever its revision, so repeating a finished migration does not set it back. One
    // for another target is left in place and reported as kErrStateInvalid.
    if (s.server_origin == o.server_origin && s.artifact_slug == b.artifact_slug && s.workspace_id == b.workspace_id) {
      return existing;
    }
    return kErrStateInvalid;
  }
  // A migration that stopped half-way left a `.artifact` that holds nothing but its own first
  // writes of this very baseline; writing the state again finishes it.
  if (!existing.error().Is(kErrStateMissing) && !InterruptedFirstWriteOf(o.root, baseline)) return kErrStateInvalid;
  RETURN_IF_ERROR(WriteBaseline(o.root, baseline, fault));
  // Reading it back gives the caller the baseline as stored, through the same loader as the early
  // return above.
  return LoadBaseline(o.root);
}

}  // namespace localsync
