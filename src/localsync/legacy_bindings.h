// Legacy bindings: the per-user file `workspace-bindings.json` that bound folders to artifacts
// before workspaces carried their own state. The program only reads it; a binding the service
// still confirms is migrated once into the workspace's `.artifact` state, after which the file is
// no longer consulted for that folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "localsync/lock.h"
#include "localsync/pull_api.h"
#include "localsync/state.h"
#include "platform/env.h"

namespace localsync {

inline constexpr base::Sentinel kErrBindingMissing{"workspace_binding_missing", "workspace binding is missing"};
inline constexpr base::Sentinel kErrBindingInvalid{"workspace_binding_invalid", "workspace binding is invalid"};

inline constexpr std::uint64_t kMaxBindingFileBytes = 1048576;
inline constexpr std::string_view kBindingFileName = "workspace-bindings.json";

// One entry of the file. JSON keys: artifact_slug, workspace_id, last_revision.
struct Binding {
  std::string artifact_slug;
  std::string workspace_id;
  std::int64_t last_revision = 0;

  bool operator==(const Binding&) const = default;
};

class BindingStore {
 public:
  virtual ~BindingStore() = default;
  // The binding of a workspace identity: kErrBindingMissing when the file or the entry is
  // absent, kErrBindingInvalid when the file is malformed anywhere.
  virtual base::Result<Binding> Load(const base::Context& ctx, std::string_view identity) = 0;
};

class FileBindingStore final : public BindingStore {
 public:
  // Reads the file again on every lookup; lookups are serialised.
  base::Result<Binding> Load(const base::Context& ctx, std::string_view identity) override;
  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<FileBindingStore>> NewFileBindingStore(std::string_view path);
  explicit FileBindingStore(std::string path) : path_(std::move(path)) {}
  std::mutex mutex_;
  std::string path_;
};

// A store on an absolute path (cleaned); kErrBindingInvalid for an empty or relative one.
base::Result<std::unique_ptr<FileBindingStore>> NewFileBindingStore(std::string_view path);
// The store at the user's local app data directory joined with `Morvane`.
base::Result<std::unique_ptr<FileBindingStore>> NewDefaultBindingStore(
    const platform::EnvLookup& env = platform::ProcessEnvLookup());

// Strict decoding of the whole file; every fault is kErrBindingInvalid.
base::Result<std::map<std::string, Binding>> DecodeBindings(std::string_view data);

struct BindingMigrationOptions {
  std::string server_origin;
  std::string root;      // normalised workspace root
  std::string identity;  // WorkspaceIdentity of root as the caller computed it
  std::string device_id;
  Binding binding;
  BindingMigrationAPI* api = nullptr;
  const LockManager* locks = nullptr;
};

// Turns a binding the service still confirms into the workspace's state and baseline, under the
// workspace lock. An existing state of the same artifact and workspace is returned unchanged; one
// that an interrupted migration of this binding left half-written is finished.
// `fault` is asked at each step of the state write.
base::Result<LocalBaseline> MigrateM2Binding(const base::Context& ctx, const BindingMigrationOptions& options,
                                             const FaultHook& fault = {});

}  // namespace localsync
