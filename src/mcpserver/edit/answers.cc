/*
 * Turns words, a lease request or a journal into a request answer. Each form starts from the bare
 * one, which copies the status, failure code and next action and leaves the record's defaults in
 * the other fields. Expiry passes from service to journal as text, and from there to answers
 * unchanged.
 */
#include "mcpserver/edit/answers.h"

#include "mcpserver/edit/coordinator.h"

namespace mcpserver::edit {

RequestEditOutput Answer(Words words) {
  RequestEditOutput out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.next_action = std::string(words.next_action);
  return out;
}

RequestEditOutput FromRequest(const apiclient::LeaseRequest& request, Words words) {
  RequestEditOutput out = Answer(words);
  out.request_id = request.public_id;
  out.observed_epoch = request.observed_epoch;
  out.expires_at = EditTimeText(request.expires_at);
  return out;
}

RequestEditOutput FromJournal(const localsync::Journal& journal, Words words, bool new_key_required) {
  RequestEditOutput out = Answer(words);
  out.request_id = journal.request_public_id;
  out.observed_epoch = journal.observed_lease_epoch;
  out.expires_at = journal.expires_at;
  out.new_idempotency_key_required = new_key_required;
  return out;
}

void SetEditRequestResponse(localsync::Journal& journal, const apiclient::LeaseRequest& request) {
  journal.request_public_id = request.public_id;
  journal.observed_lease_epoch = request.observed_epoch;
  journal.expires_at = EditTimeText(request.expires_at);
}

// The journal keeps the expiry as text, so the service's time is formatted the same way before
// comparing. 10:00+02:00 and 08:00Z therefore count as equal.
bool EditRequestMatchesJournal(const apiclient::LeaseRequest& request, const localsync::Journal& journal) {
  return request.public_id == journal.request_public_id && request.observed_epoch == journal.observed_lease_epoch &&
         EditTimeText(request.expires_at) == journal.expires_at;
}

}  // namespace mcpserver::edit
