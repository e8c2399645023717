// The words a workspace tool answers for a pending journal in the folder that it may not take
// over or go on with, by whose it is (localsync/journal_holder.h): another host's or account's
// operation keeps the folder busy; an edit intent of another service that is over makes the folder
// one of that service, as its state would; anything else asks for the recovery of its operation.
#pragma once

#include <string_view>

#include "credentialstore/store.h"
#include "localsync/journal.h"
#include "mcpserver/answer_words.h"

namespace mcpserver {

Words PendingJournalAnswer(const localsync::Journal& journal, std::string_view server_origin,
                           const credentialstore::Installation& installation);

}  // namespace mcpserver
