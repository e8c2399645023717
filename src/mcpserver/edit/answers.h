// The answers of artifact_request_edit: a bare answer for a failure, and the two forms that
// carry a lease request's public fields, from the service's answer or from the journal.
#pragma once

#include <string_view>

#include "apiclient/lease_records.h"
#include "localsync/journal.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/edit/records.h"

namespace mcpserver::edit {

// Only schema_version, status and next_action.
RequestEditOutput Answer(Words words);
// With request_id, observed_epoch and expires_at of the service's lease request.
RequestEditOutput FromRequest(const apiclient::LeaseRequest& request, Words words);
// With the lease request fields the journal recorded (empty or 0 when it has none).
RequestEditOutput FromJournal(const localsync::Journal& journal, Words words, bool new_key_required);

// Records the service's lease request in the journal.
void SetEditRequestResponse(localsync::Journal& journal, const apiclient::LeaseRequest& request);
// The lease request is the one the journal recorded: same id, observed epoch and expiry text.
bool EditRequestMatchesJournal(const apiclient::LeaseRequest& request, const localsync::Journal& journal);

}  // namespace mcpserver::edit
