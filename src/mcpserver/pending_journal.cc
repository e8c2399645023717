/*
 * Picks the answer words for a pending journal from the holder that localsync works out.
 */
#include "mcpserver/pending_journal.h"

#include "localsync/ended_edit.h"
#include "localsync/journal_holder.h"

namespace mcpserver {

Words PendingJournalAnswer(const localsync::Journal& journal, std::string_view server_origin,
                           const credentialstore::Installation& installation) {
  switch (localsync::HolderOf(journal, server_origin, installation)) {
    case localsync::JournalHolder::kOtherHost: return kWorkspaceBusy;
    case localsync::JournalHolder::kOtherService:
      // Only here does it matter whether the edit has ended; this installation's own journal asks
      // for recovery either way.
      return localsync::EndedEditJournal(journal) ? kLocalStateInvalid : kRecoveryRequired;
    case localsync::JournalHolder::kThisInstallation: break;
  }
  return kRecoveryRequired;
}

}  // namespace mcpserver
