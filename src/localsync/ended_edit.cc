// Removing the journal of an edit intent that is over, so that it never blocks the folder.
#include "localsync/ended_edit.h"

#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/journal_lock.h"

namespace localsync {

bool EndedEditJournal(const Journal& journal) {
  return journal.kind == JournalKind::kEdit &&
         (journal.phase == JournalPhase::kEditReleaseTerminal || journal.phase == JournalPhase::kEditRequestTerminal ||
          journal.phase == JournalPhase::kEditWorkspaceInvalid);
}

base::Result<bool> RemoveEndedEditJournal(const LockManager& locks, std::string_view server_origin,
                                          std::string_view root) {
  base::Result<Control> control = ExistingControl(root);
  if (!control.ok()) return false;
  base::Result<Journal> journal = LoadJournal(*control);
  if (!journal.ok() || !EndedEditJournal(*journal) || journal->server_origin != server_origin) return false;
  ASSIGN_OR_RETURN(std::unique_ptr<WorkspaceLock> lock,
                   LockNamedWorkspace(locks, server_origin, journal->workspace_id));
  // A call with a new edit key may have begun a new intent over the ended one meanwhile.
  base::Result<Journal> again = LoadJournal(*control);
  if (!again.ok() || !(*again == *journal)) return false;
  // Under its lock a journal write's leftovers are of a write that never finished.
  if (!RemoveStaleJournalTemporaries(*control).ok() || !RemoveJournal(*control).ok()) return kErrRecoveryRequired;
  return true;
}

}  // namespace localsync
