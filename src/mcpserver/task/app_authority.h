// The task app publish authority: the one object of a server that remembers at most one verified
// task snapshot (a task app, or a task update's source) and, while that snapshot still verifies
// on disk, lets the publish coordinators stage and publish what the agent made inside its root
// without a workspace authorization. It lives in memory only; a restart forgets it, and the same
// snapshot at the same path gives the same binding id again.
//
// `mu_` guards every field and is held for each whole verification (every bundle file is hashed
// again on every call); nothing else is locked while it is held.
//
// Every task context read withdraws what is remembered and opens a new grant generation. A
// preparation remembers its snapshot under the generation of the trusted context it copied, and
// one copied before a newer read is refused: a preparation still running when another task's
// context is read can never grant its files afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "mcpserver/publish/task_app_authority.h"
#include "mcpserver/task/app_snapshot.h"

namespace mcpserver {

// The state record of a task app snapshot, `morvane.app-task/v1`; UUIDs as canonical lower-case
// text. Written as the `state.json` of the snapshot, keys in this order.
struct TaskAppState {
  std::string server_origin;
  std::string team_id;
  std::string task_public_id;
  std::string user_id;
  std::string installation_id;
  std::string app_id;
  std::string app_version_id;
  std::string manifest_hash;
  std::string entry;

  SnapshotState Record() const;
};

class TaskAppPublishAuthority final : public publish::TaskAppPublishAuthority {
 public:
  enum class Kind { kNone, kApp, kUpdate };

  // Forgets what is remembered and opens a new grant generation, which it answers: the trusted
  // context a task context read establishes carries it.
  std::uint64_t Withdraw();
  // Remembers a snapshot just materialized or verified: `control_root` is the `app-tasks` (or the
  // update sources') directory, `root` the snapshot's root, `generation` that of the trusted
  // context the preparation worked from. False, changing nothing, when a context read withdrew
  // the grants since that generation was opened; otherwise true, and roots that cannot be made
  // absolute empty the authority instead.
  bool Remember(std::uint64_t generation, const std::string& app_tasks_root, const std::string& root,
                const TaskAppState& state, const task::AppBundleManifest& manifest);
  bool RememberUpdate(std::uint64_t generation, const std::string& update_sources_root, const std::string& root,
                      const SnapshotState& state, const task::AppBundleManifest& manifest);

  std::optional<localpublish::ManagedSourceSetBinding> Binding(OptionalHost host,
                                                              const credentialstore::Installation& installation) override;
  std::optional<localpublish::ManagedSourceSetBinding> BindingForTask(OptionalHost host,
                                                                     const credentialstore::Installation& installation,
                                                                     const task::TaskResource& task) override;
  std::optional<std::vector<localpublish::ManagedSourceExpectation>> AuthorizeFiles(
      std::span<const publish::PreparePublishFile> files) override;

 private:
  bool RememberKind(std::uint64_t generation, Kind kind, const std::string& control_root, const std::string& root,
                    const SnapshotState& state, const task::AppBundleManifest& manifest);
  // The caller holds mu_.
  void ClearLocked();
  bool ValidLocked() const;
  std::optional<localpublish::ManagedSourceSetBinding> GrantLocked(OptionalHost host) const;

  std::mutex mu_;
  std::uint64_t generation_ = 0;
  Kind kind_ = Kind::kNone;
  std::string control_root_;
  std::string root_;
  SnapshotState state_;
  task::AppBundleManifest manifest_;
  std::string binding_id_;
  std::set<std::string> manifest_keys_;
};

// The key under which a relative path is compared with the bundle's paths: "\" read as "/",
// cleaned lexically, lower-cased.
std::string TaskAppPublishPathKey(std::string_view path);

}  // namespace mcpserver
