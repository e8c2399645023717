#include "mcpserver/submit/locks.h"

#include "localsync/errors.h"
#include "platform/path_policy.h"

namespace mcpserver::submit {
namespace {

// The standard OID namespace.
const uuid::UUID& OIDNamespace() {
  static const uuid::UUID ns = uuid::Parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8").value();
  return ns;
}

// A fixed name, one NUL byte and the confirmation hash.
uuid::UUID NamedLockID(std::string_view fixed, std::string_view confirmation_hash) {
  std::string name(fixed);
  name.push_back('\0');
  name.append(confirmation_hash);
  return uuid::NewV5(OIDNamespace(), name);
}

}  // namespace

uuid::UUID OperationLockID(std::string_view confirmation_hash) {
  return NamedLockID("morvane/task-submit-operation/v3", confirmation_hash);
}

uuid::UUID TaskUpdateOperationLockID(std::string_view confirmation_hash) {
  return NamedLockID("morvane/task-update-submit-operation/v1", confirmation_hash);
}

uuid::UUID SourceSetLockID(std::string_view host, std::string_view workspace_identity, std::string_view root,
                           std::string_view manifest_hash, std::string_view entry_path) {
  std::string name("morvane/task-submit-source-set/v3");
  const std::string cleaned = platform::NativePolicy().Clean(root);
  for (std::string_view part : {host, workspace_identity, std::string_view(cleaned), manifest_hash, entry_path}) {
    name.push_back('\0');
    name.append(part);
  }
  return uuid::NewV5(OIDNamespace(), name);
}

base::Result<std::unique_ptr<localsync::WorkspaceLock>> AcquireSubmitLock(const base::Context& ctx,
                                                                          const localsync::LockManager& locks,
                                                                          const base::Clock& clock,
                                                                          std::string_view server_origin,
                                                                          const uuid::UUID& lock_id,
                                                                          std::chrono::nanoseconds wait) {
  const auto deadline = clock.Steady() + wait;
  const std::string id = lock_id.String();
  while (true) {
    base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock = locks.Acquire(server_origin, id);
    if (lock.ok() || !lock.error().Is(localsync::kErrWorkspaceBusy)) return lock;
    if (std::optional<base::Error> err = ctx.Err()) return *err;
    if (clock.Steady() >= deadline) return localsync::kErrWorkspaceBusy;
    if (!clock.Sleep(ctx, kLockPollPeriod)) {
      if (std::optional<base::Error> err = ctx.Err()) return *err;
    }
  }
}

}  // namespace mcpserver::submit
