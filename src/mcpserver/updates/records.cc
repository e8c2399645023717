/*
 * Converts the argument and answer records of the task update tools to and from JSON. Arguments
 * are read by a strict reader that fills one record by key, and each input's ToJson writes the
 * same keys in the same order. Answers only go out: they start with the shared head of schema,
 * status and failure code, then add their own members, some of which vanish when empty. The key
 * strings here must agree with the tool schemas, since the schema's keys also drive the decoding
 * of a call.
 */
#include "mcpserver/updates/records.h"

#include "jsonio/object_reader.h"
#include "mcpserver/record_fields.h"

namespace mcpserver::updates {
namespace {

using jsonio::ObjectReader;
using jsonio::Value;

// The last argument of SetText and SetInt: whether an empty text or a zero count drops its key.
constexpr bool kOmitEmpty = true;
constexpr bool kAlways = false;

// Writes the head shared by the answers. It must run before any other Set so that schema_version,
// status and failure_code stay the first keys; an empty failure code leaves its key out.
Value Headed(std::string_view schema, const std::string& status, const std::string& failure_code = {}) {
  Value v = Value::EmptyObject();
  v.Set("schema_version", Value::String(std::string(schema)));
  v.Set("status", Value::String(status));
  SetText(v, "failure_code", failure_code, kOmitEmpty);
  return v;
}

// An absent text becomes a default Value, which is written as null, so the key itself stays in the
// object.
Value OptionalText(const std::optional<std::string>& text) { return text ? Value::String(*text) : Value(); }

}  // namespace

base::Result<PrepareTaskUpdateSourceInput> PrepareTaskUpdateSourceInput::FromJson(const Value& json) {
  return ReadStrictRecord<PrepareTaskUpdateSourceInput>(json, [](ObjectReader& r, PrepareTaskUpdateSourceInput& in) {
    r.String("team_id", in.team_id)
        .String("task_public_id", in.task_public_id)
        .String("update_public_id", in.update_public_id);
  });
}

Value PrepareTaskUpdateSourceInput::ToJson() const {
  Value v = Value::EmptyObject();
  v.Set("team_id", Value::String(team_id));
  v.Set("task_public_id", Value::String(task_public_id));
  v.Set("update_public_id", Value::String(update_public_id));
  return v;
}

// The key set follows the outcome. An answer for changed local files carries execution_root but no
// manifest_hash or file_count, because those members keep their empty defaults.
Value PrepareTaskUpdateSourceOutput::ToJson() const {
  Value v = Headed(kSourceSchema, status, failure_code);
  SetText(v, "execution_root", execution_root, kOmitEmpty);
  SetText(v, "manifest_hash", manifest_hash, kOmitEmpty);
  SetInt(v, "file_count", file_count, kOmitEmpty);
  SetText(v, "next_action", next_action, kAlways);
  SetText(v, "message", message, kAlways);
  return v;
}

base::Result<PrepareSubmitTaskUpdateInput> PrepareSubmitTaskUpdateInput::FromJson(const Value& json) {
  return ReadStrictRecord<PrepareSubmitTaskUpdateInput>(json, [](ObjectReader& r, PrepareSubmitTaskUpdateInput& in) {
    r.String("team_id", in.team_id)
        .String("task_public_id", in.task_public_id)
        .String("parent_update_public_id", in.parent_update_public_id)
        .String("kind", in.kind)
        .String("branch_name", in.branch_name)
        .String("title", in.title)
        .String("body", in.body)
        .String("source_set_id", in.source_set_id);
  });
}

Value PrepareSubmitTaskUpdateInput::ToJson() const {
  Value v = Value::EmptyObject();
  v.Set("team_id", Value::String(team_id));
  v.Set("task_public_id", Value::String(task_public_id));
  v.Set("parent_update_public_id", Value::String(parent_update_public_id));
  v.Set("kind", Value::String(kind));
  // Null rather than a missing key, because the tool's decoding wants every key given and counts
  // null as given.
  v.Set("branch_name", OptionalText(branch_name));
  v.Set("title", Value::String(title));
  v.Set("body", Value::String(body));
  v.Set("source_set_id", OptionalText(source_set_id));
  return v;
}

Value PrepareSubmitTaskUpdateOutput::ToJson() const {
  Value v = Headed(kPrepareSchema, status, failure_code);
  SetText(v, "kind", kind, kOmitEmpty);
  // Presence decides here, not emptiness: a branch name set to an empty text would still be
  // written, while an empty title is dropped.
  if (branch_name) v.Set("branch_name", Value::String(*branch_name));
  SetText(v, "title", title, kOmitEmpty);
  SetText(v, "body", body, kOmitEmpty);
  // Unlike the count in the source answer, 0 is written here, so an update without files shows
  // file_count 0 and total_bytes 0.
  SetInt(v, "file_count", file_count, kAlways);
  SetInt(v, "total_bytes", total_bytes, kAlways);
  v.Set("paths", NullableTexts(paths));
  SetText(v, "operation_token", operation_token, kOmitEmpty);
  SetText(v, "confirmation_hash", confirmation_hash, kOmitEmpty);
  SetText(v, "idempotency_key", idempotency_key, kOmitEmpty);
  SetText(v, "next_action", next_action, kAlways);
  SetText(v, "message", message, kAlways);
  return v;
}

base::Result<CommitSubmitTaskUpdateInput> CommitSubmitTaskUpdateInput::FromJson(const Value& json) {
  return ReadStrictRecord<CommitSubmitTaskUpdateInput>(json, [](ObjectReader& r, CommitSubmitTaskUpdateInput& in) {
    r.String("operation_token", in.operation_token)
        .String("confirmation_hash", in.confirmation_hash)
        .String("idempotency_key", in.idempotency_key);
  });
}

Value CommitSubmitTaskUpdateInput::ToJson() const {
  Value v = Value::EmptyObject();
  v.Set("operation_token", Value::String(operation_token));
  v.Set("confirmation_hash", Value::String(confirmation_hash));
  v.Set("idempotency_key", Value::String(idempotency_key));
  return v;
}

Value CommitSubmitTaskUpdateOutput::ToJson() const {
  // This record has no failure code, so the default empty one keeps that key out and the status
  // alone tells the outcome.
  Value v = Headed(kCommitSchema, status);
  SetText(v, "update_public_id", update_public_id, kOmitEmpty);
  SetText(v, "next_action", next_action, kAlways);
  SetText(v, "message", message, kAlways);
  return v;
}

}  // namespace mcpserver::updates
