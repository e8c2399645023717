// Schemas, strict decoding and JSON of the restore tool records.
#include "mcpserver/restore/records.h"

#include "mcpserver/record_fields.h"

namespace mcpserver::restore {

using mcp::Schema;

// The limits are not expressed in the schema: PrepareLocked refuses a relative path or a revision
// below 1.
Schema PrepareRestoreInput::Schema() {
  return Schema::Object()
      .Property("workspace_root", Schema::String().Description(
                                      "Absolute local static workspace directory. It is never returned in tool output."))
      .Property("source_revision", Schema::Integer().Description("Retained source revision to restore."));
}

// Both fields are required, and only their presence and type are settled here; whether the folder
// and revision can be used is decided by the prepare.
base::Result<PrepareRestoreInput> PrepareRestoreInput::FromJson(const mcp::Json& json) {
  return ReadStrictRecord<PrepareRestoreInput>(json, [](jsonio::ObjectReader& r, PrepareRestoreInput& in) {
    r.String("workspace_root", in.workspace_root, jsonio::kRequired)
        .Int64("source_revision", in.source_revision, jsonio::kRequired);
  });
}

// The optional properties are exactly those ToJson writes with a true last argument, so a change
// to one list has to be made in the other. No property holds the workspace root, which keeps the
// promise made in the input's description.
Schema PrepareRestoreOutput::Schema() {
  return Schema::Object()
      .Property("schema_version", Schema::String())
      .Property("status", Schema::String())
      .OptionalProperty("failure_code", Schema::String().Description(kFailureCodeDescription))
      .OptionalProperty("artifact_slug", Schema::String())
      .OptionalProperty("source_revision", Schema::Integer())
      .OptionalProperty("base_revision", Schema::Integer())
      .OptionalProperty("result_revision", Schema::Integer())
      .OptionalProperty("manifest_hash", Schema::String())
      .Property("file_count", Schema::Integer())
      .Property("total_bytes", Schema::Integer())
      .Property("dirty", Schema::Boolean())
      .Property("backup_required", Schema::Boolean())
      .Property("paths", Schema::Array(Schema::String()).Nullable())
      .OptionalProperty("confirmation_hash", Schema::String())
      .OptionalProperty("cause", Schema::String().Description(kCauseDescription))
      .Property("next_action", Schema::String());
}

mcp::Json PrepareRestoreOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "schema_version", schema_version, false);
  SetText(out, "status", status, false);
  SetText(out, "failure_code", failure_code, true);
  SetText(out, "artifact_slug", artifact_slug, true);
  SetInt(out, "source_revision", source_revision, true);
  SetInt(out, "base_revision", base_revision, true);
  SetInt(out, "result_revision", result_revision, true);
  SetText(out, "manifest_hash", manifest_hash, true);
  // Counts are always part of this answer, unlike in the commit's, where they are optional. A
  // resumed restore reads no manifest and leaves them at their defaults.
  SetInt(out, "file_count", file_count, false);
  SetInt(out, "total_bytes", total_bytes, false);
  SetBool(out, "dirty", dirty);
  SetBool(out, "backup_required", backup_required);
  // Has three forms, which is why the schema allows null: absent when a prepare finds nothing to
  // overwrite, empty for a refusal or a resumption, and otherwise at most 20 paths.
  out.Set("paths", NullableTexts(paths));
  SetText(out, "confirmation_hash", confirmation_hash, true);
  SetText(out, "cause", cause, true);
  SetText(out, "next_action", next_action, false);
  return out;
}

// The hash is the only input: folder, revision and lease come from the prepared restore, so a
// caller cannot alter them between approval and commit.
Schema CommitRestoreInput::Schema() { return Schema::Object().Property("confirmation_hash", Schema::String()); }

base::Result<CommitRestoreInput> CommitRestoreInput::FromJson(const mcp::Json& json) {
  return ReadStrictRecord<CommitRestoreInput>(json, [](jsonio::ObjectReader& r, CommitRestoreInput& in) {
    r.String("confirmation_hash", in.confirmation_hash, jsonio::kRequired);
  });
}

// Uses the same field name FromJson requires, so a record written here can be read back.
mcp::Json CommitRestoreInput::ToJson() const {
  return mcp::MakeObject({{"confirmation_hash", mcp::Str(confirmation_hash)}});
}

// Differs from the prepare's answer in that the counts are optional and the new revision is called
// `revision`. As there, the optional properties must match the true flags in ToJson.
Schema CommitRestoreOutput::Schema() {
  return Schema::Object()
      .Property("schema_version", Schema::String())
      .Property("status", Schema::String())
      .OptionalProperty("failure_code", Schema::String().Description(kFailureCodeDescription))
      .OptionalProperty("artifact_slug", Schema::String())
      .OptionalProperty("source_revision", Schema::Integer())
      .OptionalProperty("revision", Schema::Integer())
      .OptionalProperty("manifest_hash", Schema::String())
      .OptionalProperty("file_count", Schema::Integer())
      .OptionalProperty("total_bytes", Schema::Integer())
      .Property("backup_created", Schema::Boolean())
      .OptionalProperty("cause", Schema::String().Description(kCauseDescription))
      .Property("next_action", Schema::String());
}

mcp::Json CommitRestoreOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "schema_version", schema_version, false);
  SetText(out, "status", status, false);
  SetText(out, "failure_code", failure_code, true);
  SetText(out, "artifact_slug", artifact_slug, true);
  SetInt(out, "source_revision", source_revision, true);
  SetInt(out, "revision", revision, true);
  SetText(out, "manifest_hash", manifest_hash, true);
  SetInt(out, "file_count", file_count, true);
  SetInt(out, "total_bytes", total_bytes, true);
  // Booleans have no flag for leaving them out, so a commit that made no backup says so
  // explicitly.
  SetBool(out, "backup_created", backup_created);
  SetText(out, "cause", cause, true);
  SetText(out, "next_action", next_action, false);
  return out;
}

}  // namespace mcpserver::restore
