/*
 * Turns the three answer structs into JSON objects. Each ToJson starts from Head, which writes the
 * schema, the status and any failure code, and then sets its keys in a fixed order. Empty texts
 * and absent records are left out, while flags, file counts and the next action are written even
 * when false, zero or empty. A reader can therefore take a missing key as not known or not
 * applicable.
 */
#include "mcpserver/submit/outputs.h"

namespace mcpserver::submit {
namespace {

using jsonio::Value;

// Must not be used for keys that are promised even when empty; those call Set directly.
void SetText(Value& v, std::string key, const std::string& text) {
  if (!text.empty()) v.Set(std::move(key), Value::String(text));
}

// An empty list is written as an empty array, not as null.
Value List(const std::vector<std::string>& items) {
  Value out = Value::EmptyArray();
  for (const std::string& item : items) out.Append(Value::String(item));
  return out;
}

Value Head(std::string_view schema, const std::string& status, const std::string& failure_code) {
  Value v = Value::EmptyObject();
  v.Set("schema_version", Value::String(schema));
  v.Set("status", Value::String(status));
  SetText(v, "failure_code", failure_code);
  return v;
}

}  // namespace

Value PrepareSubmitOutput::ToJson() const {
  Value v = Head(kPrepareSchema, status, failure_code);
  if (task) v.Set("task", task::ToJSON(*task));
  SetText(v, "task_title", task_title);
  if (output) v.Set("output", task::ToJSON(*output));
  SetText(v, "artifact_slug", artifact_slug);
  SetText(v, "artifact_title", artifact_title);
  SetText(v, "source_set_id", source_set_id);
  SetText(v, "action", action);
  // A zero generation is left out, as for a new artifact that has no output on the task yet.
  if (expected_submission_generation != 0) {
    v.Set("expected_submission_generation", Value::Int(expected_submission_generation));
  }
  v.Set("publish_required", Value::Bool(publish_required));
  v.Set("file_count", Value::Int(file_count));
  v.Set("total_bytes", Value::Int(total_bytes));
  v.Set("paths", List(paths));
  v.Set("ignored", List(ignored));
  v.Set("deletions", List(deletions));
  SetText(v, "confirmation_hash", confirmation_hash);
  SetText(v, "idempotency_key", idempotency_key);
  if (retry_after_seconds != 0) v.Set("retry_after_seconds", Value::Int(retry_after_seconds));
  v.Set("automatic_retry_count", Value::Int(automatic_retry_count));
  v.Set("retry_limit_reached", Value::Bool(retry_limit_reached));
  SetText(v, "work_summary", work_summary);
  SetText(v, "conclusion", conclusion);
  // Null says that no modes were offered, which differs from an empty list.
  v.Set("allowed_comment_modes", allowed_comment_modes ? List(*allowed_comment_modes) : Value());
  SetText(v, "comment_mode", comment_mode);
  v.Set("next_action", Value::String(next_action));
  return v;
}

Value CommitSubmitOutput::ToJson() const {
  Value v = Head(kCommitSchema, status, failure_code);
  v.Set("stage", Value::String(stage));
  if (task) v.Set("task", task::ToJSON(*task));
  SetText(v, "task_title", task_title);
  if (output) v.Set("output", task::ToJSON(*output));
  SetText(v, "artifact_slug", artifact_slug);
  SetText(v, "artifact_title", artifact_title);
  // Revision 0 stands for no revision yet.
  if (revision != 0) v.Set("revision", Value::Int(revision));
  if (retry_after_seconds != 0) v.Set("retry_after_seconds", Value::Int(retry_after_seconds));
  v.Set("automatic_retry_count", Value::Int(automatic_retry_count));
  v.Set("retry_limit_reached", Value::Bool(retry_limit_reached));
  SetText(v, "comment_mode", comment_mode);
  SetText(v, "summary_comment_status", summary_comment_status);
  v.Set("next_action", Value::String(next_action));
  return v;
}

Value DispatchSubmitOutput::ToJson() const {
  // The empty failure code makes Head leave that key out, as this answer has no such field.
  Value v = Head(kDispatchSchema, status, {});
  SetText(v, "comment_mode", comment_mode);
  v.Set("next_action", Value::String(next_action));
  return v;
}

}  // namespace mcpserver::submit
