/*
 * Keeps a journal of prepared task update submissions on disk, one JSON file per operation, in an
 * owner-only directory under the control root. A prepared operation is flattened into a record,
 * checked as a whole, encoded, put in place through a temporary file and read back for comparison;
 * loading goes the other way and ends in a new prepared operation. Cleanup runs when the journal
 * is constructed and before a record is written: it removes lapsed records and old temporary files
 * and moves foreign or damaged entries aside. TaskUpdateJournal adds a map of operations in
 * memory, guarded by a mutex that its owner passes in, and reads the files without holding that
 * mutex. The caller takes the per-operation lock, since Persist and Remove do not take it
 * themselves.
 */
#include "mcpserver/updates/operation.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "crypto/compare.h"
#include "crypto/hash.h"
#include "encoding/base64.h"
#include "encoding/hex.h"
#include "jsonio/record_fields.h"
#include "localpublish/managed_access.h"
#include "localpublish/managed_source_set.h"
#include "localsync/record_json.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/submit/locks.h"
#include "mcpserver/task/validation.h"
#include "mcpserver/updates/validation.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "serverurl/serverurl.h"
#include "task/record_json.h"
#include "task/wire.h"

namespace mcpserver::updates {
namespace {

using jsonio::Value;
using OpRecord = TaskUpdateSubmitOperation;
using OperationField = jsonio::RecordField<OpRecord>;
namespace rj = localsync::recordjson;

// The ending ".json" of a record's file plus the ".tmp-" that WriteTaskUpdateSubmitOperation
// appends. It is 10 characters long, and OperationTemporaryName counts on that length.
constexpr std::string_view kOperationTemporaryMarker = ".json.tmp-";
// Inclusive: a record with 1000 files passes, one with 1001 is refused.
constexpr std::int64_t kMaxOperationFileCount = 1000;
// 100 MiB (100 * 1024 * 1024), also inclusive.
constexpr std::int64_t kMaxOperationTotalBytes = 104'857'600;

// ---- The record's JSON form -------------------------------------------------------------------

template <uuid::UUID OpRecord::*M>
OperationField OperationUUID(std::string_view key) {
  // Parsing accepts whatever uuid::Parse does; nil ids are turned away later, by
  // ValidTaskUpdateSubmitOperation.
  return {key, [](const OpRecord& r) { return Value::String((r.*M).String()); },
          [](OpRecord& r, const Value& v) -> base::Status {
            if (!v.is_string()) return jsonio::kWrongType;
            ASSIGN_OR_RETURN(r.*M, uuid::Parse(v.string_value()));
            return base::Ok();
          }};
}

// The record's own times, always written in UTC.
template <timestamp::Timestamp OpRecord::*M>
OperationField OperationTime(std::string_view key) {
  // Formatting in one zone matters beyond looks: EqualTaskUpdateSubmitOperations compares encoded
  // text, so one instant held in two zones must come out as the same string.
  return {key, [](const OpRecord& r) { return Value::String((r.*M).InUTC().Format()); },
          [](OpRecord& r, const Value& v) -> base::Status {
            if (!v.is_string()) return jsonio::kWrongType;
            ASSIGN_OR_RETURN(r.*M, timestamp::Timestamp::Parse(v.string_value(), timestamp::ExtraDigits::kRefuse));
            return base::Ok();
          }};
}

// The cached commit result: the commit answer's own keys, its schema fixed.
using CachedResult = CommitSubmitTaskUpdateOutput;
// The table for the nested "result" object. Its schema version has no member behind it: writing
// emits the constant, and reading checks the text and stores nothing, so a result with another
// schema makes the whole record unreadable.
const std::array<jsonio::RecordField<CachedResult>, 5>& CachedResultFields() {
  static const std::array<jsonio::RecordField<CachedResult>, 5> fields{{
      {"schema_version", [](const CachedResult&) { return Value::String(kCommitSchema); },
       [](CachedResult&, const Value& v) -> base::Status {
         if (!v.is_string() || v.string_value() != kCommitSchema) return jsonio::kWrongType;
         return base::Ok();
       }},
      rj::TextField<&CachedResult::status>("status"),
      rj::TextField<&CachedResult::update_public_id>("update_public_id"),
      rj::TextField<&CachedResult::next_action>("next_action"),
      rj::TextField<&CachedResult::message>("message"),
  }};
  return fields;
}

using SnapshotRecord = task::TaskUpdateSnapshotInput;
// The snapshot is stored as just its slug and revision; their values are checked in
// ValidTaskUpdateSubmitOperation, not here.
const std::array<jsonio::RecordField<SnapshotRecord>, 2>& PublishedSnapshotFields() {
  static const std::array<jsonio::RecordField<SnapshotRecord>, 2> fields{{
      rj::TextField<&SnapshotRecord::artifact_slug>("artifact_slug"),
      rj::IntField<&SnapshotRecord::revision>("revision"),
  }};
  return fields;
}

// An optional nested record: null when absent, else an object read through its table with every
// key present.
template <class T, std::size_t N>
base::Status ReadNested(const Value& v, std::optional<T>& out, const std::array<jsonio::RecordField<T>, N>& fields) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  // Reads into a local first, so that a failure halfway leaves the caller's optional as it was.
  T value;
  RETURN_IF_ERROR(jsonio::ReadRecord(v, value, std::span<const jsonio::RecordField<T>>(fields),
                                     jsonio::UndeclaredKeys::kRefuse, jsonio::AbsentKeys::kRefuse));
  out = std::move(value);
  return base::Ok();
}

// An absent value becomes null, which OperationJSON then drops for the keys that may be omitted.
template <class T, std::size_t N>
Value WriteNested(const std::optional<T>& value, const std::array<jsonio::RecordField<T>, N>& fields) {
  if (!value) return Value();
  return jsonio::WriteRecord(*value, std::span<const jsonio::RecordField<T>>(fields));
}

// The one list of what is stored, used for writing and reading alike. A new member needs an entry
// here, a matching array size and a line in both conversion functions. Because the check after a
// write compares encoded records, a member missing from this table would be lost without that
// check noticing.
const std::array<OperationField, 34>& OperationFields() {
  static const std::array<OperationField, 34> fields{{
      rj::TextField<&OpRecord::schema_version>("schema_version"),
      rj::TextField<&OpRecord::token_hash>("token_hash"),
      rj::TextField<&OpRecord::confirmation_hash>("confirmation_hash"),
      rj::TextField<&OpRecord::idempotency_key>("idempotency_key"),
      rj::TextField<&OpRecord::stage>("stage"),
      rj::TextField<&OpRecord::server_origin>("server_origin"),
      rj::TextField<&OpRecord::host>("host"),
      rj::TextField<&OpRecord::workspace_identity>("workspace_identity"),
      OperationUUID<&OpRecord::device_id>("device_id"),
      OperationUUID<&OpRecord::installation_id>("installation_id"),
      OperationUUID<&OpRecord::user_id>("user_id"),
      rj::TextField<&OpRecord::credential_digest>("credential_digest"),
      OperationUUID<&OpRecord::team_id>("team_id"),
      rj::TextField<&OpRecord::task_public_id>("task_public_id"),
      rj::TextField<&OpRecord::parent_update_public_id>("parent_update_public_id"),
      rj::TextField<&OpRecord::kind>("kind"),
      {"branch_name", [](const OpRecord& r) { return task::OptionalStringJSON(r.branch_name); },
       [](OpRecord& r, const Value& v) -> base::Status {
         // Null and a string are different answers here: null means that the update has no branch
         // name, which validity allows for kinds other than "branch".
         if (v.is_null()) {
           r.branch_name.reset();
           return base::Ok();
         }
         if (!v.is_string()) return jsonio::kWrongType;
         r.branch_name = v.string_value();
         return base::Ok();
       }},
      rj::TextField<&OpRecord::title>("title"),
      rj::TextField<&OpRecord::body>("body"),
      {"observed_task", [](const OpRecord& r) { return task::ToJSON(r.observed_task); },
       [](OpRecord& r, const Value& v) { return task::ReadWireRecord(v, r.observed_task, task::TaskResourceFields()); }},
      rj::TextField<&OpRecord::source_set_id>("source_set_id"),
      rj::TextField<&OpRecord::manifest_hash>("manifest_hash"),
      rj::TextField<&OpRecord::publish_target>("publish_target"),
      rj::TextField<&OpRecord::publish_title>("publish_title"),
      rj::IntField<&OpRecord::file_count>("file_count"),
      rj::IntField<&OpRecord::total_bytes>("total_bytes"),
      {"published_snapshot", [](const OpRecord& r) { return WriteNested(r.published_snapshot, PublishedSnapshotFields()); },
       [](OpRecord& r, const Value& v) { return ReadNested(v, r.published_snapshot, PublishedSnapshotFields()); }},
      {"mutation_attempted", [](const OpRecord& r) { return Value::Bool(r.mutation_attempted); },
       [](OpRecord& r, const Value& v) -> base::Status {
         if (!v.is_bool()) return jsonio::kWrongType;
         r.mutation_attempted = v.bool_value();
         return base::Ok();
       }},
      {"retry_count", [](const OpRecord& r) { return Value::Int(r.retry_count); },
       [](OpRecord& r, const Value& v) { return rj::ReadInt64(v, r.retry_count); }},
      {"result", [](const OpRecord& r) { return WriteNested(r.result, CachedResultFields()); },
       [](OpRecord& r, const Value& v) { return ReadNested(v, r.result, CachedResultFields()); }},
      OperationTime<&OpRecord::created_at>("created_at"),
      OperationTime<&OpRecord::updated_at>("updated_at"),
      OperationTime<&OpRecord::confirmation_expires_at>("confirmation_expires_at"),
      OperationTime<&OpRecord::expires_at>("expires_at"),
  }};
  return fields;
}

// The keys left out when empty or absent; every other key is always written (a null branch name
// included).
bool OperationKeyOmittedWhenEmpty(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kKeys{"source_set_id",  "manifest_hash",      "publish_target",
                                                         "publish_title", "published_snapshot", "result"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// Builds the object in table order, so equal records give equal text. An update without files, for
// example, has no "source_set_id" key at all, whereas an empty title would still be written as "".
Value OperationJSON(const OpRecord& record) {
  Value object = Value::EmptyObject();
  for (const OperationField& field : OperationFields()) {
    Value value = field.write(record);
    if (OperationKeyOmittedWhenEmpty(field.key) && (value.is_null() || (value.is_string() && value.string_value().empty()))) {
      continue;
    }
    object.Set(std::string(field.key), std::move(value));
  }
  return object;
}

// Checks form, not meaning: size limit, JSON syntax and field types. Callers must still run
// ValidTaskUpdateSubmitOperation on what comes back.
base::Result<OpRecord> DecodeOperationRecord(std::string_view bytes) {
  ASSIGN_OR_RETURN(Value object, rj::ParseObject(bytes, kMaxTaskUpdateOperationBytes, kErrUpdateOperationJSON));
  OpRecord record;
  RETURN_IF_ERROR(rj::DecodeInto(object, record, std::span<const OperationField>(OperationFields()), kErrUpdateOperationJSON));
  return record;
}

// ---- Validity ---------------------------------------------------------------------------------

bool ValidUpdateText(std::string_view text, std::size_t max_bytes) { return ValidTaskToolText(text, max_bytes, false); }

// The length is tested first, so a text of another size is refused whatever the shared check would
// say.
bool ValidSourceSetIDText(std::string_view id) { return id.size() == 27 && localpublish::ValidSourceSetID(id); }

// A result is cached for a published update and nothing else, so status and next action have one
// permitted value each. The message is free text and is not checked.
bool ValidCachedResult(const CachedResult& result) {
  return result.status == update_stage::kPublished && task::ValidTaskAPIPublicID("tu_", result.update_public_id) &&
         result.next_action == "task_update_published";
}

// The stage table: what each stage says of the attempt, the snapshot, the result and the retry.
bool StageAgreesWithRecord(const OpRecord& r, bool has_set) {
  // has_set tells whether the update carries files. It decides whether a snapshot is required,
  // because an update without files goes to the pending stage with nothing published before it.
  const bool snapshot = r.published_snapshot.has_value();
  const bool result = r.result.has_value();
  if (r.stage == update_stage::kPrepared) {
    // Nothing has happened yet in this stage, so even a retry count of 1 is refused. The confirmed
    // stage below has the same conditions except that one: it may carry a count of 0 or 1.
    return !r.mutation_attempted && !snapshot && !result && r.retry_count == 0;
  }
  if (r.stage == update_stage::kConfirmed) return !r.mutation_attempted && !snapshot && !result;
  if (r.stage == update_stage::kSnapshotPublished) return !r.mutation_attempted && snapshot && has_set && !result;
  // With files, the snapshot must exist before the update request is attempted; without files the
  // snapshot is not asked for. A record with files, mutation_attempted set and no snapshot is
  // therefore invalid.
  if (r.stage == update_stage::kUpdatePending) return r.mutation_attempted && (snapshot || !has_set) && !result;
  if (r.stage == update_stage::kPublished) return r.mutation_attempted && (snapshot || !has_set) && result;
  // Terminal leaves the attempt flag and the snapshot open. The flag is what later separates an
  // operation that ended with its outcome unknown from one that ended before the request.
  if (r.stage == update_stage::kTerminal) return !result && r.retry_count == 1;
  // A stage text outside the table makes the record invalid.
  return false;
}

// Both deadlines are exclusive: a record has lapsed at the very instant of its deadline. The
// confirmation deadline counts in the prepared stage alone. With confirmation due at 10:10 and
// expiry at 11:00, a prepared record lapses at 10:10, while a confirmed one lives until 11:00.
bool OperationLapsed(std::string_view stage, const timestamp::Timestamp& confirmation_expires,
             const timestamp::Timestamp& expires_at, const timestamp::Timestamp& now) {
  return !(now < expires_at) || (stage == update_stage::kPrepared && !(now < confirmation_expires));
}

// Whether a record goes: once it has lapsed, unless its update request's outcome is still unknown
// (a commit settles it), and one that ended with that outcome unknown only as long again after,
// so that a commit meanwhile learns that the update may be published.
bool RecordGoes(const OpRecord& r, const timestamp::Timestamp& now) {
  if (!OperationLapsed(r.stage, r.confirmation_expires_at, r.expires_at, now)) return false;
  // Such a record stays on disk however old it is, until a later stage is written or it is removed
  // by name. Dropping it would lose the trace of a request that may have gone through.
  if (TaskUpdateOutcomeUnknown(r.stage, r.result.has_value())) return false;
  if (r.stage == update_stage::kTerminal && r.mutation_attempted && !r.result) {
    // The extra time runs from expires_at, not from the moment the operation ended. With an expiry
    // at 11:00 and a lifetime of L, the record goes at 11:00 + L.
    return !(now < r.expires_at.Add(kTaskUpdateOperationLifetime));
  }
  return true;
}

// ---- Files ------------------------------------------------------------------------------------

const platform::PathPolicy& JournalPaths() { return platform::NativePolicy(); }

// Recognises <64 hex digits>.json.tmp-<uuid>. The marker must first occur at index 64, and 64 + 10
// = 74 is where the UUID starts; the size test makes sure that something follows. Names that fail
// here are treated by cleanup as records or foreign entries, so the layout must stay in step with
// the writer.
bool OperationTemporaryName(std::string_view name) {
  return name.find(kOperationTemporaryMarker) == 64 && name.size() > 74 && encoding::HexDecode(name.substr(0, 64)).ok() &&
         uuid::Parse(name.substr(74)).ok();
}

// Moves a bad entry of the journal directory into the set-aside directory beside it, under its
// own name and a fresh UUID, where it is kept (owner-only) for someone to look at; the journal
// goes on without it.
base::Status SetAsideJournalEntry(const std::string& directory, const std::string& name) {
  // The parent of the journal directory is the control root, and Damaged builds the same path from
  // root_. Both must name the same place, or set-aside records could not be found again.
  const std::string aside = JournalPaths().Join({JournalPaths().Dir(directory), kTaskUpdateSetAsideDirectoryName});
  base::Result<std::string> moved = localpublish::MoveIntoPrivateAside(directory, name, aside, kErrUpdateOperationDirectory,
                                                                       kErrUpdateOperationDirectoryPermissions);
  if (!moved.ok()) return moved.error();
  return base::Ok();
}

// Whether a read failure says the file is no operation record of this journal (rather than that
// the file system failed).
bool UnreadableOperation(const base::Error& error) {
  // The distinction decides what cleanup does: these errors send the entry aside, while other
  // errors stop the cleanup and leave the file where it is.
  return error.Is(kErrUpdateOperationFile) || error.Is(kErrUpdateOperationJSON) || error.Is(kErrUpdateOperation);
}

// A file that is already gone counts as removed, so repeated removals, or two processes cleaning
// the same directory, do not fail for that reason.
base::Status RemoveJournalFile(const std::string& path) {
  base::Status removed = platform::Remove(path);
  if (!removed.ok() && removed.error().Is(platform::kNotExist)) return base::Ok();
  return removed;
}

}  // namespace

// ---- Expiry and tokens ------------------------------------------------------------------------

bool TaskUpdateOperationExpired(std::string_view stage, const timestamp::Timestamp& confirmation_expires,
                                const timestamp::Timestamp& expires_at, const timestamp::Timestamp& now) {
  return OperationLapsed(stage, confirmation_expires, expires_at, now);
}

// The same rule for an operation in memory; sharing OperationLapsed keeps the two forms from
// drifting apart.
bool TaskUpdateOperationExpired(const PreparedTaskUpdateSubmit& op, const timestamp::Timestamp& now) {
  return OperationLapsed(op.stage, op.confirmation_expires, op.expires_at, now);
}

// The request has been marked as attempted but no answer was recorded, so it may or may not have
// taken effect. RecordGoes relies on this to keep the file past its expiry.
bool TaskUpdateOutcomeUnknown(std::string_view stage, bool has_result) {
  return stage == update_stage::kUpdatePending && !has_result;
}

bool TaskUpdateOutcomeUnknown(const PreparedTaskUpdateSubmit& op) {
  return TaskUpdateOutcomeUnknown(op.stage, op.result.has_value());
}

// Differs from TaskUpdateOutcomeUnknown by stage: here the operation is closed, yet its request
// was attempted and no result was stored.
bool TaskUpdateEndedUnknown(const PreparedTaskUpdateSubmit& op) {
  return op.stage == update_stage::kTerminal && op.mutation_attempted && !op.result;
}

// One digest format serves confirmation hashes, token hashes, manifest hashes and credential
// digests.
bool ValidTaskUpdateHexDigest(std::string_view text) { return ValidTaskConfirmationHash(text); }

// This hash is what goes into the record; the token itself is not written to disk.
std::string TaskUpdateOperationTokenHash(std::string_view token) { return crypto::Sha256Hex(token); }

// An operation loaded from a record has no token, only its hash, so the offered token is hashed
// and the hashes are compared. One that still holds its token of 43 characters is compared
// directly; another length matches nothing. The constant-time comparison keeps its duration from
// showing where two texts first differ.
bool TaskUpdateOperationTokenMatches(const PreparedTaskUpdateSubmit* op, std::string_view token) {
  if (op == nullptr || !ValidTaskUpdateOperationToken(token)) return false;
  if (op->token.empty()) return crypto::ConstantTimeEqual(TaskUpdateOperationTokenHash(token), op->token_hash);
  if (op->token.size() == 43) return crypto::ConstantTimeEqual(op->token, token);
  return false;
}

// 32 random bytes are 256 bits, and at 6 bits per character without padding that gives 43
// characters, the length TaskUpdateOperationTokenMatches expects. If the random source fails, its
// error is returned and no token is made.
base::Result<std::string> NewTaskUpdateOperationToken(crypto::RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  RETURN_IF_ERROR(random.Fill(bytes));
  return encoding::Base64Encode(bytes, encoding::Base64Variant::kURLSafeUnpadded);
}

// ---- Conversions ------------------------------------------------------------------------------

std::optional<TaskUpdateSubmitOperation> TaskUpdateSubmitOperationFromPrepared(const PreparedTaskUpdateSubmit* op) {
  // Copies an operation into its stored form without judging it; the write does that. The raw
  // token, the confirmed flag and the active attempt have no place in the record, and
  // schema_version keeps the value the record type starts with.
  if (op == nullptr) return std::nullopt;
  OpRecord r;
  r.token_hash = op->token_hash;
  r.confirmation_hash = op->hash;
  r.idempotency_key = op->idempotency_key;
  r.stage = op->stage;
  r.server_origin = op->server_origin;
  r.host = op->host;
  r.workspace_identity = op->workspace_identity;
  r.device_id = op->installation.device_id;
  r.installation_id = op->installation.installation_id;
  r.user_id = op->installation.user_id;
  // The digest is raw bytes in memory and hex in the record: 32 bytes become 64 characters.
  r.credential_digest = encoding::HexEncode(op->installation.credential_digest);
  r.team_id = op->input.team_id;
  r.task_public_id = op->input.task_public_id;
  r.parent_update_public_id = op->input.parent_public_id;
  r.kind = std::string(task::WireText(op->input.kind));
  r.branch_name = op->input.branch_name;
  r.title = op->input.title;
  r.body = op->input.body;
  r.observed_task = op->observed_task;
  r.source_set_id = op->source_set_id;
  r.manifest_hash = op->manifest_hash;
  r.publish_target = op->publish_target;
  r.publish_title = op->publish_title;
  r.file_count = op->file_count;
  r.total_bytes = op->total_bytes;
  r.published_snapshot = op->published_snapshot;
  r.mutation_attempted = op->mutation_attempted;
  r.retry_count = op->retry_count;
  r.result = op->result;
  r.created_at = op->created_at;
  r.updated_at = op->updated_at;
  r.confirmation_expires_at = op->confirmation_expires;
  r.expires_at = op->expires_at;
  return r;
}

base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> PreparedTaskUpdateSubmitFromOperation(
    const TaskUpdateSubmitOperation& r) {
  // The whole record is checked before anything is built, so the code below can copy fields
  // without testing them one by one.
  if (!ValidTaskUpdateSubmitOperation(r)) return kErrUpdateOperation;
  base::Result<encoding::Bytes> digest = encoding::HexDecode(r.credential_digest);
  // The size must be settled here, because std::copy below writes into the installation's digest
  // without a bounds check of its own.
  if (!digest.ok() || digest->size() != 32) return kErrUpdateOperationCredentialBinding;
  std::optional<task::TaskUpdateKind> kind = task::ParseWire(task::kTaskUpdateKindWire, r.kind);
  if (!kind) return kErrUpdateOperation;
  auto op = std::make_shared<PreparedTaskUpdateSubmit>();
  op->token_hash = r.token_hash;
  op->hash = r.confirmation_hash;
  op->idempotency_key = r.idempotency_key;
  op->server_origin = r.server_origin;
  op->host = r.host;
  op->workspace_identity = r.workspace_identity;
  op->installation.device_id = r.device_id;
  op->installation.installation_id = r.installation_id;
  op->installation.user_id = r.user_id;
  std::copy(digest->begin(), digest->end(), op->installation.credential_digest.begin());
  op->input.team_id = r.team_id;
  op->input.task_public_id = r.task_public_id;
  op->input.parent_public_id = r.parent_update_public_id;
  op->input.kind = *kind;
  op->input.branch_name = r.branch_name;
  op->input.title = r.title;
  op->input.body = r.body;
  // The key lives both in the operation and in its input; the record stores it once, so loading
  // has to fill both.
  op->input.idempotency_key = r.idempotency_key;
  op->observed_task = r.observed_task;
  op->source_set_id = r.source_set_id;
  op->manifest_hash = r.manifest_hash;
  op->publish_target = r.publish_target;
  op->publish_title = r.publish_title;
  op->file_count = r.file_count;
  op->total_bytes = r.total_bytes;
  // Derived, since the record has no such field: an attempt or a retry shows that confirmation was
  // given. A record with no attempt and retry_count 0 loads with confirmed false, even in the
  // confirmed stage; the stage itself is restored separately.
  op->confirmed = r.mutation_attempted || r.retry_count > 0;
  op->retry_count = r.retry_count;
  op->mutation_attempted = r.mutation_attempted;
  op->published_snapshot = r.published_snapshot;
  op->result = r.result;
  op->stage = r.stage;
  op->created_at = r.created_at;
  op->updated_at = r.updated_at;
  op->confirmation_expires = r.confirmation_expires_at;
  op->expires_at = r.expires_at;
  // The token stays empty in the returned object, which is what makes
  // TaskUpdateOperationTokenMatches go by the hash.
  return op;
}

// ---- Validity and encoding --------------------------------------------------------------------

bool ValidTaskUpdateSubmitOperation(const TaskUpdateSubmitOperation& r) {
  // Identity of the record and of who prepared it.
  if (r.schema_version != kTaskUpdateSubmitOperationSchema || !ValidTaskUpdateHexDigest(r.token_hash) ||
      !ValidTaskUpdateHexDigest(r.confirmation_hash) || !ValidTaskToolIdempotencyKey(r.idempotency_key)) {
    return false;
  }
  // Workspace identity may not be empty, and CurrentWorkspaceIdentity returns an empty text when
  // there is no publish coordinator; a stored record therefore cannot be bound to such a journal.
  if (r.server_origin.empty() || r.workspace_identity.empty() || (r.host != "dudorazed" && r.host != "codex") ||
      r.device_id.IsNil() || r.installation_id.IsNil() || r.user_id.IsNil() ||
      !ValidTaskUpdateHexDigest(r.credential_digest)) {
    return false;
  }
  // The update itself.
  if (r.team_id.IsNil() || !task::ValidTaskAPIPublicID("t_", r.task_public_id) ||
      !task::ValidTaskAPIPublicID("tu_", r.parent_update_public_id)) {
    return false;
  }
  if (r.kind != "progress" && r.kind != "goal" && r.kind != "branch") return false;
  // Holds in both directions: a branch update without a name is refused, and so is a progress
  // update with one.
  if (r.branch_name.has_value() != (r.kind == "branch")) return false;
  // The limits are in bytes, not characters, so text outside ASCII reaches them sooner.
  if (!ValidUpdateText(r.title, 512) || !ValidUpdateText(r.body, 8192) || (r.branch_name && !ValidUpdateText(*r.branch_name, 80))) {
    return false;
  }
  // The task as it was seen when the update was prepared must be the very task the update
  // addresses; otherwise the record mixes two tasks.
  if (r.observed_task.team_id != r.team_id || r.observed_task.public_id != r.task_public_id ||
      r.observed_task.created_at.IsZero() || r.observed_task.updated_at.IsZero()) {
    return false;
  }
  // Counts and times.
  if (r.retry_count < 0 || r.retry_count > 1 || r.file_count < 0 || r.file_count > kMaxOperationFileCount ||
      r.total_bytes < 0 || r.total_bytes > kMaxOperationTotalBytes) {
    return false;
  }
  // Requires created < confirmation expiry < expiry, both strictly, so neither period can be
  // empty. The update time may equal the creation time but not precede it, and it has no upper
  // bound, since a record can be rewritten after its expiry.
  if (r.created_at.IsZero() || r.updated_at.IsZero() || r.confirmation_expires_at.IsZero() || r.expires_at.IsZero() ||
      r.updated_at < r.created_at || !(r.created_at < r.confirmation_expires_at) ||
      !(r.confirmation_expires_at < r.expires_at)) {
    return false;
  }
  // The origin must already be in the form the parser produces. ReadBound compares origins as
  // plain text, so another spelling of the same server would not match.
  base::Result<std::string> origin = serverurl::Parse(r.server_origin);
  if (!origin.ok() || *origin != r.server_origin) return false;
  // The staged file set: all four texts or none, and present exactly with files.
  const bool any_set =
      !r.source_set_id.empty() || !r.manifest_hash.empty() || !r.publish_target.empty() || !r.publish_title.empty();
  const bool has_set =
      !r.source_set_id.empty() && !r.manifest_hash.empty() && !r.publish_target.empty() && !r.publish_title.empty();
  // Three texts out of four give any_set true and has_set false, which is refused. So are four
  // texts with file_count 0, and no texts with file_count 2.
  if (any_set != has_set || has_set != (r.file_count >= 1)) return false;
  if (has_set) {
    if (!ValidSourceSetIDText(r.source_set_id) || !ValidTaskUpdateHexDigest(r.manifest_hash) ||
        r.publish_target != "new" || !ValidUpdateText(r.publish_title, 512)) {
      return false;
    }
  } else if (r.total_bytes != 0 || r.kind == "goal") {
    // Without files there can be no bytes, and a goal update must come with files.
    return false;
  }
  if (r.published_snapshot &&
      (!task::ValidTaskAPIPublicID("a_", r.published_snapshot->artifact_slug) || r.published_snapshot->revision <= 0)) {
    return false;
  }
  if (r.result && !ValidCachedResult(*r.result)) return false;
  // Comes last because the stage rules lean on the checks above: retry_count is known to be 0 or
  // 1, and has_set is known to agree with the file count.
  return StageAgreesWithRecord(r, has_set);
}

// Text that is not UTF-8 fails the encoding as a whole instead of being altered, so what is read
// back can be compared with what was meant.
base::Result<std::string> EncodeTaskUpdateSubmitOperation(const TaskUpdateSubmitOperation& record) {
  Value object = OperationJSON(record);
  if (!rj::TextsAreUTF8(object)) return kErrUpdateOperationEncoding;
  return rj::WriteHtmlSafe(object);
}

// Compares what would be stored, not the members. A record that cannot be encoded equals nothing,
// not even itself, so the check after a write fails in that case.
bool EqualTaskUpdateSubmitOperations(const TaskUpdateSubmitOperation& a, const TaskUpdateSubmitOperation& b) {
  base::Result<std::string> x = EncodeTaskUpdateSubmitOperation(a);
  base::Result<std::string> y = EncodeTaskUpdateSubmitOperation(b);
  return x.ok() && y.ok() && *x == *y;
}

// ---- The directory and the files --------------------------------------------------------------

std::string TaskUpdateSubmitOperationControlRoot(std::string_view managed_publish_root) {
  // Gives the parent of the publish root, so that the journal lies beside the published files.
  // "/data/app/publish/" is cleaned to "/data/app/publish" and yields "/data/app". An empty or
  // relative path, or the top of the file system, which is its own parent, yields an empty string.
  if (managed_publish_root.empty() || !JournalPaths().IsAbsolute(std::string(managed_publish_root))) return {};
  const std::string cleaned = JournalPaths().Clean(std::string(managed_publish_root));
  std::string parent = JournalPaths().Dir(cleaned);
  if (parent == cleaned) return {};
  return parent;
}

base::Result<std::string> TaskUpdateSubmitOperationDirectory(const std::string& control_root) {
  // The path must arrive clean already: "/data/app/../x" is refused rather than tidied, so one
  // directory is not reached under several spellings.
  if (control_root.empty() || !JournalPaths().IsAbsolute(control_root) || JournalPaths().Clean(control_root) != control_root) {
    return kErrUpdateOperationControlRoot;
  }
  const std::string dir = JournalPaths().Join({control_root, kTaskUpdateSubmitOperationDirectoryName});
  base::Result<platform::FileInfo> info = platform::Lstat(dir);
  if (!info.ok() && info.error().Is(platform::kNotExist)) {
    RETURN_IF_ERROR(platform::Mkdir(dir, 0700));
    RETURN_IF_ERROR(localpublish::SecureManagedPrivateDirectory(dir));
    // The information from before the creation says "not there", so it is fetched again for the
    // check that follows.
    info = platform::Lstat(dir);
  }
  // Lstat does not follow links, so a symbolic link standing in the directory's place is seen as a
  // link and refused.
  if (!info.ok() || !platform::IsRealDirectory(*info)) return kErrUpdateOperationDirectory;
  // Runs for an existing directory too, on each use: permissions that were loosened meanwhile are
  // tightened, then verified.
  if (!localpublish::SecureManagedPrivateDirectory(dir).ok() || !localpublish::ValidManagedPrivateDirectory(dir)) {
    return kErrUpdateOperationDirectoryPermissions;
  }
  return dir;
}

// The file name is the SHA-256 of the confirmation hash, in hex, plus ".json": 64 + 5 = 69
// characters. The confirmation hash cannot be read back from the name, so readers compare the one
// inside the record. Building the path also creates the directory if it is missing, even when the
// caller just wants to read or remove.
base::Result<std::string> TaskUpdateSubmitOperationPath(const std::string& control_root,
                                                        std::string_view confirmation_hash) {
  if (!ValidTaskUpdateHexDigest(confirmation_hash)) return kErrUpdateConfirmationHash;
  ASSIGN_OR_RETURN(std::string dir, TaskUpdateSubmitOperationDirectory(control_root));
  return JournalPaths().Join({dir, crypto::Sha256Hex(confirmation_hash) + ".json"});
}

// With create set, the file must not exist yet; without it, the file must exist, so an update does
// not bring back a record that was removed meanwhile.
base::Status WriteTaskUpdateSubmitOperation(const std::string& control_root, const TaskUpdateSubmitOperation& record,
                                            bool create, const timestamp::Timestamp& now) {
  if (!ValidTaskUpdateSubmitOperation(record)) return kErrUpdateOperation;
  // Runs before the existence check and the count, so lapsed records do not take up room. It can
  // also remove the stored version of this very record if that has lapsed; an update then ends in
  // kErrUpdateOperationMissing.
  RETURN_IF_ERROR(CleanupTaskUpdateSubmitOperations(control_root, now));
  ASSIGN_OR_RETURN(std::string path, TaskUpdateSubmitOperationPath(control_root, record.confirmation_hash));
  base::Result<platform::FileInfo> existing = platform::Lstat(path);
  if (!existing.ok() && !existing.error().Is(platform::kNotExist)) return existing.error();
  if (create) {
    if (existing.ok()) return kErrUpdateOperationExists;
    ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, platform::ReadDir(JournalPaths().Dir(path)));
    // Temporary files end in a UUID and so are not counted. With a limit of N, a new record is
    // accepted while N - 1 are present and refused at N.
    const auto live = std::count_if(entries.begin(), entries.end(), [](const platform::DirEntry& e) {
      return e.type != platform::FileType::kDirectory && std::string_view(e.name).ends_with(".json");
    });
    if (static_cast<std::size_t>(live) >= kMaxTaskUpdateOperations) return kErrTooManyUpdateOperations;
  } else if (!existing.ok()) {
    return kErrUpdateOperationMissing;
  }
  base::Result<std::string> bytes = EncodeTaskUpdateSubmitOperation(record);
  // The same limit applies when reading, so a larger file could be written but not loaded again.
  if (!bytes.ok() || bytes->size() > kMaxTaskUpdateOperationBytes) return kErrUpdateOperationEncoding;

  // A fresh UUID per write keeps two writers off the same temporary file. The name has the shape
  // OperationTemporaryName knows, so a leftover from an interrupted write is cleared once it is
  // old enough.
  ASSIGN_OR_RETURN(uuid::UUID nonce, uuid::NewV4());
  RETURN_IF_ERROR(localpublish::ReplaceManagedPrivateFile(path + ".tmp-" + nonce.String(), path, *bytes,
                                                          kErrUpdateOperationWriteFailed));
  // Reports success after the stored file has been decoded, validated and found equal to the
  // record. On a mismatch the caller gets an error, and the new file stays in place.
  base::Result<OpRecord> back = ReadTaskUpdateSubmitOperation(control_root, record.confirmation_hash);
  if (!back.ok() || !EqualTaskUpdateSubmitOperations(*back, record)) return kErrUpdateOperationVerificationFailed;
  return base::Ok();
}

// Checks the path, opens it without following links, then checks the opened file again, because
// the path may point to something else by then. File and content problems come back as the errors
// UnreadableOperation knows; a failure to open is passed on unchanged.
base::Result<TaskUpdateSubmitOperation> ReadTaskUpdateSubmitOperationPath(const std::string& path) {
  base::Result<platform::FileInfo> info = platform::Lstat(path);
  if (!info.ok() || !platform::IsRegular(*info) || info->size > kMaxTaskUpdateOperationBytes ||
      !localpublish::ValidManagedPrivateFile(path)) {
    return kErrUpdateOperationFile;
  }
  ASSIGN_OR_RETURN(platform::File file, platform::OpenRegularNoFollow(path));
  base::Result<platform::FileInfo> opened = file.Stat();
  // The size must be the one seen before opening, so a replacement of another size is noticed. A
  // second hard link is refused, since the content could then be changed under another name.
  if (!opened.ok() || !platform::IsRegular(*opened) || opened->link_count != 1 || opened->size != info->size) {
    return kErrUpdateOperationFile;
  }
  base::Result<std::string> bytes = file.ReadAll(kMaxTaskUpdateOperationBytes);
  if (!bytes.ok()) return kErrUpdateOperationFile;
  base::Result<OpRecord> record = DecodeOperationRecord(*bytes);
  // Bad JSON and a well-formed record that breaks a rule give the same error, and cleanup sets
  // both aside.
  if (!record.ok() || !ValidTaskUpdateSubmitOperation(*record)) return kErrUpdateOperationJSON;
  return record;
}

base::Result<TaskUpdateSubmitOperation> ReadTaskUpdateSubmitOperation(const std::string& control_root,
                                                                      std::string_view confirmation_hash) {
  ASSIGN_OR_RETURN(std::string path, TaskUpdateSubmitOperationPath(control_root, confirmation_hash));
  ASSIGN_OR_RETURN(OpRecord record, ReadTaskUpdateSubmitOperationPath(path));
  // A record copied or renamed to another operation's file name is well-formed in itself; this
  // comparison catches it.
  if (record.confirmation_hash != confirmation_hash) return kErrUpdateOperationJSON;
  return record;
}

// Succeeds when there is no such file, so callers need not check first.
base::Status RemoveTaskUpdateSubmitOperation(const std::string& control_root, std::string_view confirmation_hash) {
  ASSIGN_OR_RETURN(std::string path, TaskUpdateSubmitOperationPath(control_root, confirmation_hash));
  return RemoveJournalFile(path);
}

// Walks the directory once and sorts entries into temporary files, foreign entries and records.
// The first error stops it, and what was removed or moved until then stays so; running it again
// continues from there.
base::Status CleanupTaskUpdateSubmitOperations(const std::string& control_root, const timestamp::Timestamp& now) {
  ASSIGN_OR_RETURN(std::string dir, TaskUpdateSubmitOperationDirectory(control_root));
  ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, platform::ReadDir(dir));
  if (entries.size() > kMaxTaskUpdateOperationDirectoryEntries) return kErrTooManyUpdateDirectoryEntries;
  // Sorted by name so that the outcome, including where a limit is hit, does not depend on the
  // order in which the file system lists entries.
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  std::size_t live = 0;
  for (const platform::DirEntry& entry : entries) {
    const std::string path = JournalPaths().Join({dir, entry.name});
    if (OperationTemporaryName(entry.name)) {
      base::Result<platform::FileInfo> info = platform::Lstat(path);
      // A write of another process that has moved its temporary file into place meanwhile.
      if (!info.ok() && info.error().Is(platform::kNotExist)) continue;
      if (!info.ok()) return info.error();
      const auto at = now.ToSystem();
      // A young temporary file may belong to a write still under way, so it is left alone. If the
      // current time cannot be converted, the age is unknown and the file stays; one dated in the
      // future has a negative age and stays too.
      if (at.ok() && *at - info->mtime >= kTaskUpdateTemporaryFileAge) RETURN_IF_ERROR(RemoveJournalFile(path));
      continue;
    }
    // Something that is no operation file of this journal: set aside, not a reason to stop.
    if (entry.type == platform::FileType::kDirectory || !std::string_view(entry.name).ends_with(".json")) {
      // Directories are moved as well, even one whose name ends in ".json".
      RETURN_IF_ERROR(SetAsideJournalEntry(dir, entry.name));
      continue;
    }
    // Tested before the file is read: once the limit of surviving records is reached, one more
    // ".json" file is an error, whether or not that file has lapsed.
    if (live >= kMaxTaskUpdateOperations) return kErrTooManyUpdateOperations;
    base::Result<OpRecord> record = ReadTaskUpdateSubmitOperationPath(path);
    // A record another process replaced while it was read reads whole the second time; only what
    // stays unreadable is set aside.
    if (!record.ok() && UnreadableOperation(record.error())) record = ReadTaskUpdateSubmitOperationPath(path);
    if (!record.ok()) {
      if (!UnreadableOperation(record.error())) return record.error();
      // The damaged record is out of the way but not gone, and Damaged can still find it by its
      // name.
      RETURN_IF_ERROR(SetAsideJournalEntry(dir, entry.name));
      continue;
    }
    // Records that remain are counted, those that go are not, so lapsed files do not use up the
    // limit unless it was already reached before them.
    if (RecordGoes(*record, now)) {
      RETURN_IF_ERROR(RemoveJournalFile(path));
    } else {
      ++live;
    }
  }
  return base::Ok();
}

// ---- The coordinator's journal ----------------------------------------------------------------

TaskUpdateJournal::TaskUpdateJournal(std::mutex& mu, TaskUpdateJournalOptions options)
    : mu_(mu), options_(std::move(options)) {
  // The root is taken over only if a first cleanup succeeds. After a failure root_ stays empty, so
  // a directory that cannot be used is noticed here and not at the first write.
  if (!options_.control_root.empty() && CleanupTaskUpdateSubmitOperations(options_.control_root, Now()).ok()) {
    root_ = options_.control_root;
  }
}

// The clock can be supplied through the options; without one, the system clock is used.
timestamp::Timestamp TaskUpdateJournal::Now() const {
  const base::Clock& clock = options_.clock != nullptr ? *options_.clock : base::SystemClock();
  return timestamp::Timestamp::FromSystem(clock.Now());
}

std::string TaskUpdateJournal::CurrentWorkspaceIdentity() const {
  return options_.publish != nullptr ? options_.publish->WorkspaceIdentity() : std::string();
}

// Ties a record to this server, host, workspace and idempotency key. A missing file, a damaged one
// and a mismatch give the same error, so callers who need to know about damage must ask Damaged.
base::Result<TaskUpdateSubmitOperation> TaskUpdateJournal::ReadBound(std::string_view confirmation_hash,
                                                                     std::string_view idempotency_key) const {
  base::Result<OpRecord> record = ReadTaskUpdateSubmitOperation(root_, confirmation_hash);
  if (!record.ok() || record->server_origin != options_.server_origin || record->host != options_.host ||
      record->workspace_identity != CurrentWorkspaceIdentity() || record->idempotency_key != idempotency_key) {
    return kErrUpdateBindingMismatch;
  }
  return record;
}

// Looks in memory first and then on disk, and puts what it loads into the map. It takes mu_
// itself, and std::mutex is not recursive, so the caller must not hold it.
base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> TaskUpdateJournal::Resolve(std::string_view token,
                                                                                  std::string_view confirmation_hash,
                                                                                  std::string_view idempotency_key) {
  if (!enabled()) return kErrUpdateJournalUnavailable;
  {
    std::lock_guard lock(mu_);
    auto it = update_submits_.find(std::string(confirmation_hash));
    if (it != update_submits_.end() && TaskUpdateOperationTokenMatches(it->second.get(), token) &&
        it->second->idempotency_key == idempotency_key) {
      return it->second;
    }
  }
  // The mutex is released by now, so file access does not hold up other users of the map. Another
  // thread may fill the entry meanwhile, which is why it is looked at again below.
  ASSIGN_OR_RETURN(OpRecord record, ReadBound(confirmation_hash, idempotency_key));
  if (RecordGoes(record, Now())) {
    // Removal is a courtesy here: if it fails, the caller still learns that the operation has
    // expired, and a later cleanup can try again.
    base::ConsumeError(RemoveTaskUpdateSubmitOperation(root_, confirmation_hash));
    return kErrUpdateOperationExpired;
  }
  base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> loaded = PreparedTaskUpdateSubmitFromOperation(record);
  // The loaded object carries the hash alone, so this is where the caller's token is proven
  // against the record.
  if (!loaded.ok() || !TaskUpdateOperationTokenMatches(loaded->get(), token)) return kErrUpdateOperation;
  std::lock_guard lock(mu_);
  // Indexing creates a null entry if there is none, hence the null test that follows.
  std::shared_ptr<PreparedTaskUpdateSubmit>& slot = update_submits_[std::string(confirmation_hash)];
  // A lookup that got here first keeps its object, so every call on one operation shares one.
  if (slot != nullptr && TaskUpdateOperationTokenMatches(slot.get(), token) && slot->idempotency_key == idempotency_key) {
    return slot;
  }
  // Reached when the entry is new, or when the tracked one belongs to another token or idempotency
  // key; in that case it is replaced.
  slot = *loaded;
  return slot;
}

// Reads the record afresh and returns a separate object. It neither looks at nor changes the map,
// and it does not test expiry, so the caller sees the state on disk as it is.
base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> TaskUpdateJournal::Reload(
    std::string_view token, std::string_view confirmation_hash, std::string_view idempotency_key) const {
  if (!enabled()) return kErrUpdateJournalUnavailable;
  ASSIGN_OR_RETURN(OpRecord record, ReadBound(confirmation_hash, idempotency_key));
  base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> loaded = PreparedTaskUpdateSubmitFromOperation(record);
  if (!loaded.ok() || !TaskUpdateOperationTokenMatches(loaded->get(), token)) return kErrUpdateOperation;
  return loaded;
}

// The lock is named after the server origin and the confirmation hash, so work on different
// operations does not wait for each other. It needs the publish coordinator, whose lock store it
// uses, but not the journal's root.
base::Result<std::unique_ptr<localsync::WorkspaceLock>> TaskUpdateJournal::AcquireLock(
    const base::Context& ctx, std::string_view confirmation_hash) const {
  if (options_.publish == nullptr) return kErrUpdateJournalUnavailable;
  return submit::AcquireSubmitLock(ctx, options_.publish->locks(),
                                   options_.clock != nullptr ? *options_.clock : base::SystemClock(),
                                   options_.server_origin, submit::TaskUpdateOperationLockID(confirmation_hash),
                                   kTaskUpdateOperationLockWait);
}

// Saves the current state over the existing file. The copy is made under the mutex and written
// after its release, so the record is consistent without blocking others during file access.
// updated_at has moved on in memory even if the write then fails.
base::Status TaskUpdateJournal::Persist(const std::shared_ptr<PreparedTaskUpdateSubmit>& op) const {
  if (op == nullptr || !enabled()) return kErrUpdateJournalUnavailable;
  const timestamp::Timestamp now = Now();
  std::optional<OpRecord> record;
  {
    std::lock_guard lock(mu_);
    op->updated_at = now;
    record = TaskUpdateSubmitOperationFromPrepared(op.get());
  }
  return WriteTaskUpdateSubmitOperation(root_, *record, false, now);
}

// Makes room by dropping lapsed operations, except those with an attempt in progress, and says
// whether another fits. An operation with an unknown outcome can leave the map this way while its
// file stays, and Resolve can load it again. Track does not test the limit, so ask here first.
bool TaskUpdateJournal::CanTrackNew(const timestamp::Timestamp& now) {
  std::lock_guard lock(mu_);
  std::erase_if(update_submits_, [&](const auto& entry) {
    const std::shared_ptr<PreparedTaskUpdateSubmit>& op = entry.second;
    return op == nullptr || (op->active_attempt == nullptr && TaskUpdateOperationExpired(*op, now));
  });
  return update_submits_.size() < kMaxTrackedTaskUpdateOperations;
}

// The operation must not be null. An entry under the same confirmation hash is replaced.
void TaskUpdateJournal::Track(std::shared_ptr<PreparedTaskUpdateSubmit> op) {
  std::lock_guard lock(mu_);
  const std::string hash = op->hash;
  update_submits_[hash] = std::move(op);
}

// Deletes the file alone; an operation tracked in memory stays in the map.
base::Status TaskUpdateJournal::Remove(std::string_view confirmation_hash) const {
  if (!enabled()) return kErrUpdateJournalUnavailable;
  return RemoveTaskUpdateSubmitOperation(root_, confirmation_hash);
}

// Tells a damaged record from one that was simply not found, which ReadBound does not. When the
// question cannot be settled, the answer is false.
bool TaskUpdateJournal::Damaged(std::string_view confirmation_hash) const {
  if (!enabled()) return false;
  base::Result<std::string> path = TaskUpdateSubmitOperationPath(root_, confirmation_hash);
  if (!path.ok()) return false;
  // A file still in its place decides the matter: it is damaged if it cannot be read as a record.
  // The set-aside directory is consulted when nothing is there.
  if (platform::Lstat(*path).ok()) {
    base::Result<OpRecord> record = ReadTaskUpdateSubmitOperationPath(*path);
    return !record.ok() && UnreadableOperation(record.error());
  }
  const std::string aside = JournalPaths().Join({root_, kTaskUpdateSetAsideDirectoryName});
  base::Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(aside);
  if (!entries.ok()) return false;
  // Set-aside files keep their own name and gain a suffix, so the search is by prefix. The closing
  // dot makes the match end exactly where the original name does.
  const std::string name = JournalPaths().Base(*path) + ".";
  return std::any_of(entries->begin(), entries->end(),
                     [&](const platform::DirEntry& e) { return std::string_view(e.name).starts_with(name); });
}

}  // namespace mcpserver::updates
