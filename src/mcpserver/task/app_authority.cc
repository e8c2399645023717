/*
 * Keeps one verified snapshot in memory and turns it into publish grants. Withdraw empties the
 * object and opens a generation; Remember and RememberUpdate both end in RememberKind, which
 * stores a snapshot only if its generation is still current. Binding and BindingForTask compare
 * the caller's identity with the stored state, verify the snapshot on disk and hand out the
 * binding id. AuthorizeFiles verifies it again and pins the files to be published by identity,
 * size and hash.
 */
#include "mcpserver/task/app_authority.h"

#include <algorithm>

#include "content/content.h"
#include "crypto/hash.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "unicode/unicode.h"

namespace mcpserver {
namespace {

constexpr std::string_view kAppTaskSchema = "morvane.app-task/v1";

// The cleaned absolute form of `path`, relative ones taken from the working directory; empty when
// that cannot be had.
std::string AbsoluteClean(const std::string& path) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (path.empty()) return {};
  if (policy.IsAbsolute(path)) return policy.Clean(path);
  base::Result<std::string> cwd = platform::WorkingDirectory();
  if (!cwd.ok()) return {};
  std::string joined = policy.Join({*cwd, path});
  return policy.IsAbsolute(joined) ? joined : std::string();
}

std::string JoinSlashes(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

// Binding and BindingForTask look these values up by key, so a key renamed here must be renamed
// there too. The encoded record is also hashed into the binding id, so changing a key or value
// changes the id.
SnapshotState TaskAppState::Record() const {
  return SnapshotState{{{"schema_version", std::string(kAppTaskSchema)},
                        {"server_origin", server_origin},
                        {"team_id", team_id},
                        {"task_public_id", task_public_id},
                        {"user_id", user_id},
                        {"installation_id", installation_id},
                        {"app_id", app_id},
                        {"app_version_id", app_version_id},
                        {"manifest_hash", manifest_hash},
                        {"entry", entry}}};
}

// For example, "Src\.\Main.JS" becomes "Src/./Main.JS", then "Src/Main.JS", then "src/main.js". If
// lower-casing fails, the cleaned path is the key with its case kept.
std::string TaskAppPublishPathKey(std::string_view path) {
  std::string slashes(path);
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  std::string cleaned = platform::PosixPolicy().Clean(slashes);
  base::Result<std::string> lower = unicode::ToLower(cleaned);
  return lower.ok() ? *lower : cleaned;
}

std::uint64_t TaskAppPublishAuthority::Withdraw() {
  std::lock_guard lock(mu_);
  ClearLocked();
  // Answers the number after the increment: the first call gives 1, and a preparation still
  // carrying 0 is refused from then on.
  return ++generation_;
}

// Leaves generation_ alone, so after a clear from RememberKind the same generation can still
// remember a snapshot.
void TaskAppPublishAuthority::ClearLocked() {
  kind_ = Kind::kNone;
  control_root_.clear();
  root_.clear();
  state_ = {};
  manifest_ = {};
  binding_id_.clear();
  manifest_keys_.clear();
}

bool TaskAppPublishAuthority::Remember(std::uint64_t generation, const std::string& app_tasks_root,
                                       const std::string& root, const TaskAppState& state,
                                       const task::AppBundleManifest& manifest) {
  return RememberKind(generation, Kind::kApp, app_tasks_root, root, state.Record(), manifest);
}

bool TaskAppPublishAuthority::RememberUpdate(std::uint64_t generation, const std::string& update_sources_root,
                                             const std::string& root, const SnapshotState& state,
                                             const task::AppBundleManifest& manifest) {
  return RememberKind(generation, Kind::kUpdate, update_sources_root, root, state, manifest);
}

bool TaskAppPublishAuthority::RememberKind(std::uint64_t generation, Kind kind, const std::string& control_root,
                                           const std::string& root, const SnapshotState& state,
                                           const task::AppBundleManifest& manifest) {
  // Resolving paths, building keys and hashing use only the arguments, so they are done before the
  // lock is taken.
  std::string absolute_control = AbsoluteClean(control_root);
  std::string absolute_root = AbsoluteClean(root);
  std::set<std::string> keys;
  for (const task::AppBundleFile& file : manifest.files) keys.insert(TaskAppPublishPathKey(file.path));
  std::string material = state.Encode();
  // The zero byte marks where the record ends: without it, record "ab" with root "c" would hash
  // the same as "a" with "bc".
  material.push_back('\0');
  material += absolute_root;
  std::string binding_id = crypto::Sha256Hex(material);

  std::lock_guard lock(mu_);
  // Tested under the same lock as the change: a read that withdraws in between is either seen
  // here or withdraws this grant after it.
  if (generation != generation_) return false;
  // The earlier snapshot is dropped as well, so a later Binding finds root_ empty and grants
  // nothing.
  if (absolute_control.empty() || absolute_root.empty()) {
    ClearLocked();
    return true;
  }
  kind_ = kind;
  control_root_ = std::move(absolute_control);
  root_ = std::move(absolute_root);
  state_ = state;
  manifest_ = manifest;
  binding_id_ = std::move(binding_id);
  manifest_keys_ = std::move(keys);
  return true;
}

bool TaskAppPublishAuthority::ValidLocked() const {
  if (kind_ == Kind::kNone || control_root_.empty() || root_.empty()) return false;
  return ValidSnapshot(control_root_, root_, state_, manifest_.files);
}

// `host` is dereferenced without a test, so it must hold a value; both callers put it through
// IsDudoRazed first.
std::optional<localpublish::ManagedSourceSetBinding> TaskAppPublishAuthority::GrantLocked(OptionalHost host) const {
  if (!ValidLocked()) return std::nullopt;
  return localpublish::ManagedSourceSetBinding{std::string(credentialstore::ToString(*host)), binding_id_};
}

std::optional<localpublish::ManagedSourceSetBinding> TaskAppPublishAuthority::Binding(
    OptionalHost host, const credentialstore::Installation& installation) {
  if (!IsDudoRazed(host)) return std::nullopt;
  std::lock_guard lock(mu_);
  // These cheap comparisons come before GrantLocked, which reads the disk. They compare text, so
  // the record must hold the ids in the form String() gives.
  if (root_.empty() || binding_id_.empty() || installation.user_id.String() != state_.Field("user_id") ||
      installation.installation_id.String() != state_.Field("installation_id")) {
    return std::nullopt;
  }
  return GrantLocked(host);
}

std::optional<localpublish::ManagedSourceSetBinding> TaskAppPublishAuthority::BindingForTask(
    OptionalHost host, const credentialstore::Installation& installation, const task::TaskResource& task) {
  if (!IsDudoRazed(host)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (root_.empty() || binding_id_.empty() || installation.user_id.String() != state_.Field("user_id") ||
      installation.installation_id.String() != state_.Field("installation_id") ||
      task.team_id.String() != state_.Field("team_id") || task.public_id != state_.Field("task_public_id")) {
    return std::nullopt;
  }
  // Only an app snapshot is tied to an app version: a task that lacks either id or names another
  // version is refused. For an update, team and task are enough.
  if (kind_ == Kind::kApp && (!task.app_id || !task.app_version_id || task.app_id->String() != state_.Field("app_id") ||
                              task.app_version_id->String() != state_.Field("app_version_id"))) {
    return std::nullopt;
  }
  return GrantLocked(host);
}

std::optional<std::vector<localpublish::ManagedSourceExpectation>> TaskAppPublishAuthority::AuthorizeFiles(
    std::span<const publish::PreparePublishFile> files) {
  // An empty list is refused rather than answered with an empty list of pins, which would read as
  // a grant.
  if (files.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (root_.empty() || manifest_keys_.empty() || !ValidLocked()) return std::nullopt;
  base::Result<platform::Directory> root = platform::Directory::OpenNoFollow(root_);
  if (!root.ok()) return std::nullopt;
  std::vector<localpublish::ManagedSourceExpectation> pinned;
  for (const publish::PreparePublishFile& file : files) {
    // Tested before AbsoluteClean, which would otherwise resolve a relative path against the
    // server's working directory.
    if (!platform::NativePolicy().IsAbsolute(file.source_path)) return std::nullopt;
    std::optional<std::vector<std::string>> inside = SnapshotComponents(root_, AbsoluteClean(file.source_path));
    if (!inside) return std::nullopt;
    std::string relative = JoinSlashes(*inside);
    // The bundle's own files can't be published as the agent's work. With "index.html" in the
    // manifest, "Index.html" is refused too, and one such file refuses the whole call.
    if (manifest_keys_.count(TaskAppPublishPathKey(relative)) != 0) return std::nullopt;
    const auto cap = static_cast<std::uint64_t>(content::kMaxBlobBytes);
    base::Result<VerifiedFile> seen = HashSnapshotFile(*root, relative, cap);
    // The bytes hashed must equal the size reported for the file: 90 bytes read of a reported 100
    // would pin a hash that doesn't match the size.
    if (!seen.ok() || seen->bytes_read > cap || seen->bytes_read != seen->info.size) return std::nullopt;
    // Pins follow the order of `files`, and since each failure leaves the function, a returned
    // list has one pin per file.
    pinned.push_back({seen->info.identity, seen->bytes_read, seen->sha256});
  }
  return pinned;
}

}  // namespace mcpserver
