/*
 * Builds the hashed records that tie a prepared task change to its commit, and translates service
 * failures into the words a tool answers with. A request record, the observed state, the
 * installation binding and a fresh nonce go into one JSON text whose SHA-256 is the confirmation
 * hash, later compared with what the caller sends back. On the failure side an error first becomes
 * a status word through TaskAPIStatus, and that word then selects the next action. The functions
 * keep no state between calls, so holding the hash and the binding is up to the caller.
 */
#include "mcpserver/task/confirmation.h"

#include <array>

#include "apiclient/errors.h"
#include "crypto/compare.h"
#include "crypto/hash.h"
#include "encoding/base64.h"
#include "encoding/hex.h"
#include "jsonio/write.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/task/validation.h"
#include "platform/error.h"

namespace mcpserver {
namespace {

using task::OptionalStringJSON;
using task::OptionalTimeJSON;
using task::OptionalUUIDJSON;
using task::TextJSON;
using task::UUIDJSON;

// A service error code the agent may be shown as a status word.
bool PlainStatusWord(std::string_view code) {
  // The empty test comes first because code[0] is read in the same condition. `not_found` passes;
  // `_x`, `Not_found` and a word of 65 characters do not.
  if (code.empty() || code.size() > 64 || code[0] < 'a' || code[0] > 'z') return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool IsCredentialWord(std::string_view status) {
  return status == "authentication_required" || status == "credential_invalid";
}

// A failure that may pass: the service did not answer for sure, or this process had no
// descriptor left for the request.
bool IsUnavailableWord(std::string_view status) {
  return status == "server_unavailable" || status == "service_unavailable" || status == kRetryable.status;
}

}  // namespace

jsonio::Value TaskInstallationBindingRecord(const TaskInstallationBinding& binding) {
  jsonio::Value digest = jsonio::Value::EmptyArray();
  for (std::uint8_t byte : binding.credential_digest) digest.Append(jsonio::Value::Int(byte));
  jsonio::Value v = jsonio::Value::EmptyObject();
  // Key names and their order are part of the hashed bytes, so renaming or moving one changes the
  // hash.
  v.Set("DeviceID", UUIDJSON(binding.device_id));
  v.Set("InstallationID", UUIDJSON(binding.installation_id));
  v.Set("UserID", UUIDJSON(binding.user_id));
  v.Set("CredentialDigest", std::move(digest));
  return v;
}

TaskInstallationBinding BindTaskInstallation(const credentialstore::Installation& installation) {
  TaskInstallationBinding binding;
  binding.device_id = installation.device_id;
  binding.installation_id = installation.installation_id;
  binding.user_id = installation.user_id;
  // Hashing the credential lets a later check notice that it was replaced even when all three ids
  // stayed the same, without the binding holding the credential.
  binding.credential_digest = crypto::Sha256(installation.credential);
  return binding;
}

bool SameTaskInstallation(const TaskInstallationBinding& left, const TaskInstallationBinding& right) {
  // Computed before the id comparisons so that the short-circuiting && below cannot skip it.
  const bool digests = crypto::ConstantTimeEqual(left.credential_digest, right.credential_digest);
  return left.device_id == right.device_id && left.installation_id == right.installation_id &&
         left.user_id == right.user_id && digests;
}

base::Result<std::string> TaskConfirmationRecord(std::string_view operation, std::string_view server_origin,
                                                 std::span<const std::uint8_t, 32> nonce,
                                                 const TaskInstallationBinding& binding,
                                                 const std::optional<jsonio::Value>& input,
                                                 const std::optional<jsonio::Value>& observed) {
  // The escaping mode affects the bytes that are hashed, so it belongs to the record format just
  // as the keys do.
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject();
  w.Key("Schema").String(kTaskConfirmationSchema);
  w.Key("Operation").String(operation);
  w.Key("ServerOrigin").String(server_origin);
  w.Key("Nonce").String(encoding::Base64Encode(nonce, encoding::Base64Variant::kStandard));
  w.Key("ServerInstallation").Write(TaskInstallationBindingRecord(binding));
  // An absent value still writes its key, with null, so the record has the same seven keys for
  // each operation.
  w.Key("Input").Write(input.value_or(jsonio::Value()));
  w.Key("Observed").Write(observed.value_or(jsonio::Value()));
  w.EndObject();
  return std::move(w).Finish();
}

base::Result<std::string> NewTaskConfirmationHash(crypto::RandomSource& random, std::string_view operation,
                                                  std::string_view server_origin,
                                                  const TaskInstallationBinding& binding,
                                                  const std::optional<jsonio::Value>& input,
                                                  const std::optional<jsonio::Value>& observed) {
  // The nonce is neither returned nor stored. Two calls with equal arguments therefore give
  // different hashes, and a commit cannot rebuild the hash from its inputs: the caller has to keep
  // the one returned here and compare against it.
  std::array<std::uint8_t, 32> nonce{};
  // A failed fill ends the call, so no hash is made over the zero-initialised nonce.
  RETURN_IF_ERROR(random.Fill(nonce));
  ASSIGN_OR_RETURN(std::string record, TaskConfirmationRecord(operation, server_origin, nonce, binding, input, observed));
  return crypto::Sha256Hex(record);
}

bool TaskConfirmationMatches(std::string_view expected, std::string_view actual) {
  // The form of `actual` is checked first. An empty `expected`, as when nothing was prepared, then
  // differs in length from the 64 digits and never matches.
  if (!ValidTaskConfirmationHash(actual) || expected.size() != actual.size()) return false;
  return crypto::ConstantTimeEqual(expected, actual);
}

jsonio::Value TaskCreateRecord(const task::TaskCreateInput& in) {
  // Ids are written in the order given, so the same participants in another order make a different
  // record. No participants gives an empty list, not null.
  jsonio::Value participants = jsonio::Value::EmptyArray();
  for (const uuid::UUID& id : in.participant_ids) participants.Append(UUIDJSON(id));
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("TeamID", UUIDJSON(in.team_id));
  v.Set("AppID", UUIDJSON(in.app_id));
  v.Set("Title", TextJSON(in.title));
  v.Set("Summary", TextJSON(in.summary));
  v.Set("Goal", TextJSON(in.goal));
  v.Set("DueAt", OptionalTimeJSON(in.due_at));
  v.Set("DueTimezone", OptionalStringJSON(in.due_timezone));
  v.Set("OwnerID", OptionalUUIDJSON(in.owner_id));
  v.Set("ParticipantIDs", std::move(participants));
  v.Set("IdempotencyKey", TextJSON(in.idempotency_key));
  return v;
}

jsonio::Value TaskStatusChangeRecord(const task::TaskStatusChangeInput& in) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("TeamID", UUIDJSON(in.team_id));
  v.Set("TaskPublicID", TextJSON(in.task_public_id));
  // Both statuses are hashed as their wire words, so the record does not depend on the enum's
  // numeric values.
  v.Set("ExpectedStatus", TextJSON(task::WireText(in.expected_status)));
  v.Set("NextStatus", TextJSON(task::WireText(in.next_status)));
  v.Set("IdempotencyKey", TextJSON(in.idempotency_key));
  return v;
}

jsonio::Value TaskOutputDecisionRecord(const task::TaskOutputDecisionInput& in) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("TeamID", UUIDJSON(in.team_id));
  v.Set("TaskPublicID", TextJSON(in.task_public_id));
  v.Set("ArtifactSlug", TextJSON(in.artifact_slug));
  // The generation ties the decision to one submission: the same slug and decision for another
  // generation give a different record.
  v.Set("SubmissionGeneration", jsonio::Value::Int(in.submission_generation));
  v.Set("Decision", TextJSON(task::WireText(in.decision)));
  v.Set("Reason", TextJSON(in.reason));
  v.Set("IdempotencyKey", TextJSON(in.idempotency_key));
  return v;
}

base::Result<task::TaskContextPage> ReadTaskContext(const base::Context& ctx, const apiclient::Client& client,
                                                    const uuid::UUID& team_id, const std::string& task_public_id) {
  // No cursor is set, which makes this the first page. Errors come back unmapped, leaving the
  // caller to pass them through TaskAPIStatus.
  task::TaskContextQuery query;
  query.team_id = team_id;
  query.task_public_id = task_public_id;
  query.purpose = task::TaskContextPurpose::kAgent;
  query.limit = kTaskContextPageLimit;
  return client.GetTaskContext(ctx, query);
}

std::string TaskAPIStatus(const base::Error& error) {
  // Tested before the APIError lookup, since a request that failed has no service answer to map.
  // Running out of a local resource gets the retryable word instead of blaming the server.
  if (error.Is(apiclient::kRequestFailed)) {
    return error.Is(platform::kExhausted) ? std::string(kRetryable.status) : "server_unavailable";
  }
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  if (api == nullptr) return "service_unavailable";
  switch (api->status_code) {
    case 400:
    case 404:
    case 409:
    case 413:
    case 429:
      // Only the five status codes above may pass on the service's own word. A 409 with code
      // `status_conflict` yields `status_conflict`; with `Status-Conflict` it yields
      // `service_unavailable`, as does a 403 with whatever code.
      if (api->code != apiclient::kUnknownErrorCode && PlainStatusWord(api->code)) return api->code;
      return "service_unavailable";
    case 401:
      return "authentication_required";
    default:
      return "service_unavailable";
  }
}

bool TaskRetryableMutationError(const base::Error& error) {
  if (error.Is(apiclient::kRequestFailed)) return true;
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  // An error that is not an APIError counts as unanswered, and a status of 500 or more leaves the
  // outcome open. So 503 gives true, while 409 and 429 give false.
  return api == nullptr || api->status_code >= 500;
}

bool TaskResendMayPass(const base::Error& error) {
  if (TaskRetryableMutationError(error)) return true;
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  // `api` cannot be null here: TaskRetryableMutationError has already returned true for an error
  // without an APIError.
  return api->status_code == 429;
}

std::string TaskNextAction(std::string_view status, std::string_view retry) {
  if (IsCredentialWord(status)) return "begin_login";
  if (status == "credential_store_unavailable") return "retry_credential_store";
  // With retry `get_task_context`, `server_unavailable` gives `retry_get_task_context`,
  // `not_found` gives `select_task`, and a word with no case of its own gives plain
  // `get_task_context`.
  if (IsUnavailableWord(status)) return "retry_" + std::string(retry);
  if (status == "not_found") return "select_task";
  return std::string(retry);
}

std::string TaskMutationNextAction(std::string_view status, std::string_view retry, std::string_view prepare) {
  if (IsUnavailableWord(status)) return "retry_" + std::string(retry);
  if (IsCredentialWord(status)) return "begin_login";
  if (status == "credential_store_unavailable") return "retry_credential_store";
  // Any definite refusal, `not_found` included, lands here and sends the agent back to the prepare
  // step, because repeating the same mutation would not help.
  return std::string(prepare);
}

bool EqualTaskResource(const task::TaskResource& left, const task::TaskResource& right) {
  // Comparing the written JSON covers whatever ToJSON emits without a field list to maintain here;
  // a field that ToJSON leaves out cannot make two records differ.
  return jsonio::Write(task::ToJSON(left), jsonio::Escaping::kHtmlSafe) ==
         jsonio::Write(task::ToJSON(right), jsonio::Escaping::kHtmlSafe);
}

bool EqualTaskOutput(const task::TaskOutputResource& left, const task::TaskOutputResource& right) {
  return jsonio::Write(task::ToJSON(left), jsonio::Escaping::kHtmlSafe) ==
         jsonio::Write(task::ToJSON(right), jsonio::Escaping::kHtmlSafe);
}

}  // namespace mcpserver
