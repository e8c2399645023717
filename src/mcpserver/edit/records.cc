// Schemas, strict decoding and JSON of the edit tool records.
#include "mcpserver/edit/records.h"

#include "mcpserver/record_fields.h"

namespace mcpserver::edit {
namespace {

using mcp::Schema;

// Shared by both inputs. The promise holds because neither output record has a field for the path.
constexpr std::string_view kRootDescription =
    "Absolute local static workspace directory. It is never returned in tool output.";

Schema Text(std::string_view description) { return Schema::String().Description(description); }

}  // namespace

// Names and required keys must agree with FromJson below. In the body, `Schema::` still means
// mcp::Schema although the method has the same name, since lookup before `::` passes over
// functions.
Schema RequestEditInput::Schema() {
  return Schema::Object()
      .Property("workspace_root", Text(kRootDescription))
      .Property("artifact_slug", Text("Canonical public Voraveva slug."))
      .Property("resume_action",
                Text("Action to resume after acquisition: prepare_publish, prepare_pull, or prepare_restore."))
      .Property("idempotency_key", Text("Caller-generated ck_ idempotency key for this edit request intent."))
      .OptionalProperty("cancel_pending_request",
                        Schema::Boolean().Description("Set true only when the user explicitly abandons the pending "
                                                      "request identified by the durable journal."));
}

// Decoding settles keys and types. Whether the path is absolute, the slug decodes, or the key and
// action are well formed is for RequestEdit to test, which answers with edit_intent_mismatch
// instead of a decoding error.
base::Result<RequestEditInput> RequestEditInput::FromJson(const mcp::Json& json) {
  return ReadStrictRecord<RequestEditInput>(json, [](jsonio::ObjectReader& r, RequestEditInput& in) {
    // The cancel flag is not marked required; when it is left out the record's default, false,
    // stands, so a plain repeat of a call never cancels.
    r.String("workspace_root", in.workspace_root, jsonio::kRequired)
        .String("artifact_slug", in.artifact_slug, jsonio::kRequired)
        .String("resume_action", in.resume_action, jsonio::kRequired)
        .String("idempotency_key", in.idempotency_key, jsonio::kRequired)
        .Bool("cancel_pending_request", in.cancel_pending_request);
  });
}

// The optional properties are the same three that ToJson leaves out when empty. Change both
// together, or an answer no longer fits its own schema.
Schema RequestEditOutput::Schema() {
  return Schema::Object()
      .Property("schema_version", Schema::String())
      .Property("request_id", Schema::String())
      .Property("status", Schema::String())
      .OptionalProperty("failure_code", Schema::String().Description(kFailureCodeDescription))
      .Property("observed_epoch", Schema::Integer())
      .Property("expires_at", Schema::String())
      .OptionalProperty("lease_handle", Schema::String())
      .Property("new_idempotency_key_required", Schema::Boolean())
      .OptionalProperty("cause", Schema::String().Description(kCauseDescription))
      .Property("next_action", Schema::String());
}

// The last argument of SetText and SetInt tells whether an empty value drops the key. A bare
// answer thus still carries request_id "", observed_epoch 0 and expires_at "", but no lease_handle
// key.
mcp::Json RequestEditOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "schema_version", schema_version, false);
  SetText(out, "request_id", request_id, false);
  SetText(out, "status", status, false);
  SetText(out, "failure_code", failure_code, true);
  SetInt(out, "observed_epoch", observed_epoch, false);
  SetText(out, "expires_at", expires_at, false);
  SetText(out, "lease_handle", lease_handle, true);
  // Written when false too, so a caller need not tell a missing key from a negative answer.
  SetBool(out, "new_idempotency_key_required", new_idempotency_key_required);
  SetText(out, "cause", cause, true);
  SetText(out, "next_action", next_action, false);
  return out;
}

// The forms of handle and key are given as descriptions, not as patterns. ReleaseEdit tests them
// and answers a malformed one with status words.
Schema ReleaseEditInput::Schema() {
  return Schema::Object()
      .Property("workspace_root", Text(kRootDescription))
      .Property("lease_handle", Text("Opaque lh_ handle returned by artifact_request_edit."))
      .Property("idempotency_key", Text("Caller-generated ck_ key for this exact release intent."));
}

// All three keys are required: the root finds the journal, the handle proves who may release, and
// the key ties repeats to one intent.
base::Result<ReleaseEditInput> ReleaseEditInput::FromJson(const mcp::Json& json) {
  return ReadStrictRecord<ReleaseEditInput>(json, [](jsonio::ObjectReader& r, ReleaseEditInput& in) {
    r.String("workspace_root", in.workspace_root, jsonio::kRequired)
        .String("lease_handle", in.lease_handle, jsonio::kRequired)
        .String("idempotency_key", in.idempotency_key, jsonio::kRequired);
  });
}

Schema ReleaseEditOutput::Schema() {
  return Schema::Object()
      .Property("schema_version", Schema::String())
      .Property("status", Schema::String())
      .OptionalProperty("failure_code", Schema::String().Description(kFailureCodeDescription))
      .Property("next_action", Schema::String());
}

// The calls stand in the key order listed for the record in the header; failure_code is the one
// key dropped when empty.
mcp::Json ReleaseEditOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "schema_version", schema_version, false);
  SetText(out, "status", status, false);
  SetText(out, "failure_code", failure_code, true);
  SetText(out, "next_action", next_action, false);
  return out;
}

}  // namespace mcpserver::edit
