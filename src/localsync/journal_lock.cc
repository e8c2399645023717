// The lock that guards a pending journal, learnt from the journal as written or from the folder.
#include "localsync/journal_lock.h"

#include "localsync/metadata_file.h"
#include "localsync/pull_api.h"
#include "localsync/state.h"
#include "uuid/uuid.h"

namespace localsync {

std::optional<Journal> PeekJournal(const Control& control) {
  if (!CheckControlOwner(control.path).ok()) return std::nullopt;
  auto bytes = ReadMetadataFile(ControlEntry(control, kJournalFileName), kMaxJournalBytes);
  // A missing, oversized or undecodable file all end as nothing, which sends GuardingWorkspace to
  // the folder's own state.
  if (!bytes.ok()) return std::nullopt;
  auto journal = DecodeJournal(*bytes);
  if (!journal.ok()) return std::nullopt;
  return *journal;
}

std::string WorkspaceOfFolder(const Control& control, std::string_view origin) {
  // The old tree is read only from a control directory of the user's own.
  const bool own_control = CheckControlOwner(control.path).ok();
  // The root is asked first; the old tree counts only when the root names no workspace for this
  // origin.
  for (const std::string& root : {control.root, ControlEntry(control, kOldRootName)}) {
    if (root != control.root && !own_control) break;
    auto local = LoadBaseline(root);
    if (local.ok() && local->state.server_origin == origin) return local->state.workspace_id;
  }
  return {};
}

std::string FolderLockID(const Control& control, std::string_view origin) {
  std::string workspace = WorkspaceOfFolder(control, origin);
  if (!workspace.empty()) return workspace;
  // A V5 id is computed from its name alone, so calls that see the same control identity reach the
  // same lock. Changing this text would give them different locks.
  std::string name("morvane/unbound-control-directory/v1");
  name.push_back('\0');
  name.append(control.identity);
  return uuid::NewV5(uuid::kNamespaceOID, name).String();
}

std::string GuardingWorkspace(const Control& control, std::string_view origin) {
  std::optional<Journal> named = PeekJournal(control);
  if (!named) return WorkspaceOfFolder(control, origin);
  // A journal that reads but names another origin or no workspace ends here with empty, without
  // falling back on the folder.
  if (named->server_origin != origin || NoWorkspaceID(named->workspace_id)) return {};
  return named->workspace_id;
}

base::Result<std::unique_ptr<WorkspaceLock>> LockNamedWorkspace(const LockManager& locks, std::string_view origin,
                                                                std::string_view workspace_id) {
  // Success with a null pointer: an ok result alone does not mean that a lock is held.
  if (NoWorkspaceID(workspace_id)) return std::unique_ptr<WorkspaceLock>();
  return locks.Acquire(origin, workspace_id);
}

}  // namespace localsync
