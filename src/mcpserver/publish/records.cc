// Schemas, strict decoding and JSON of the publish tool records.
#include "mcpserver/publish/records.h"

#include "mcpserver/record_fields.h"

namespace mcpserver::publish {
namespace {

using mcp::Schema;

// Both prepare schemas share this wording, so a change here reaches both tools.
constexpr std::string_view kTargetDescription = "Target selection: auto, new, or existing. Defaults to auto.";
// The pairing with target is stated only in words: neither the schemas nor the decoders below tie
// the slug to a target value.
constexpr std::string_view kSlugDescription = "Explicit existing Voraveva slug; allowed only when target is existing.";

// An empty description is not set at all, so the schema stays a plain string without a
// description.
Schema Text(std::string_view description = {}) {
  Schema schema = Schema::String();
  if (!description.empty()) schema.Description(description);
  return schema;
}

// Nullable because a list held as nullopt is written as null. The callers add it with Property, so
// the key itself has to be there even when its value is null.
Schema Paths() { return Schema::Array(Schema::String()).Nullable(); }

// The members the two prepare answers share, from failure_code to next_action.
void SetSummary(mcp::Json& out, const PreparePublishOutput& o) {
  // The last argument of SetText and SetInt says whether an empty text or a 0 is left out. A
  // prepare that fails before scanning therefore still writes file_count 0 and total_bytes 0, but
  // no manifest_hash.
  SetText(out, "failure_code", o.failure_code, true);
  SetText(out, "manifest_hash", o.manifest_hash, true);
  SetInt(out, "file_count", o.file_count, false);
  SetInt(out, "total_bytes", o.total_bytes, false);
  // The three lists keep null and [] apart. StagedOutput relies on this when it emplaces an empty
  // ignored list: that answer carries [], where an untouched list would give null.
  out.Set("paths", NullableTexts(o.paths));
  out.Set("ignored", NullableTexts(o.ignored));
  out.Set("deletions", NullableTexts(o.deletions));
  SetText(out, "deletion_hash", o.deletion_hash, true);
  out.Set("target", o.target.ToJson());
  SetText(out, "cause", o.cause, true);
  SetText(out, "next_action", o.next_action, false);
}

// Appends the shared members to a schema that already holds the leading ones. It has to mirror
// SetSummary in names and order: a key written with true there is an OptionalProperty here, one
// written with false is a Property.
Schema SummarySchema(Schema schema) {
  return schema.OptionalProperty("failure_code", Text(kFailureCodeDescription))
      .OptionalProperty("manifest_hash", Schema::String())
      .Property("file_count", Schema::Integer())
      .Property("total_bytes", Schema::Integer())
      .Property("paths", Paths())
      .Property("ignored", Paths())
      .Property("deletions", Paths())
      .OptionalProperty("deletion_hash", Schema::String())
      .Property("target", PublishTargetOutput::Schema())
      .OptionalProperty("cause", Text(kCauseDescription))
      .Property("next_action", Schema::String());
}

}  // namespace

Schema PreparePublishInput::Schema() {
  return Schema::Object()
      .Property("workspace_root",
                Text("Absolute local static workspace directory. Regular files are scanned recursively, including "
                     "ordinary outputs, work, and dist directories. It is never returned in tool output."))
      .OptionalProperty("target", Text(kTargetDescription))
      .OptionalProperty("artifact_slug", Text(kSlugDescription));
}

// Only workspace_root has to be present. The target is taken as plain text, so its allowed values
// are not checked at this step.
base::Result<PreparePublishInput> PreparePublishInput::FromJson(const mcp::Json& json) {
  return ReadStrictRecord<PreparePublishInput>(json, [](jsonio::ObjectReader& r, PreparePublishInput& in) {
    r.String("workspace_root", in.workspace_root, jsonio::kRequired)
        .String("target", in.target)
        .String("artifact_slug", in.artifact_slug);
  });
}

// No key is required because the record has two forms: files with an entry_path to stage a new
// set, or a source_set_id to load a staged one. The schema cannot show that they exclude each
// other; PrepareFiles decides by whether source_set_id is empty and answers invalid_source_set
// when an ID comes with files or an entry_path.
Schema PreparePublishFilesInput::Schema() {
  // The type needs its namespace here: inside this member function a plain Schema would name the
  // static method. Before a :: the lookup skips functions, so Schema::Object() still finds the
  // type.
  mcp::Schema file = Schema::Object()
                    .Property("source_path", Text("Absolute path of one explicitly selected regular file. It is never "
                                                  "returned."))
                    .OptionalProperty("publish_path", Text("Canonical relative path in the published output. A single "
                                                           "HTML file is always mapped to index.html."));
  return Schema::Object()
      .OptionalProperty("files",
                        Schema::Array(file).Description("Bounded exact file allowlist. Parent directories are never "
                                                        "scanned."))
      .OptionalProperty("entry_path", Text("Published entry path. Required for multi-file sites and must name one "
                                           "allowlisted publish_path."))
      .OptionalProperty("source_set_id", Text("Opaque source set ID returned by the previous call. Use this instead "
                                              "of resending local paths."))
      .OptionalProperty("target", Text(kTargetDescription))
      .OptionalProperty("artifact_slug", Text(kSlugDescription));
}

base::Result<PreparePublishFilesInput> PreparePublishFilesInput::FromJson(const mcp::Json& json) {
  return ReadStrictRecord<PreparePublishFilesInput>(json, [](jsonio::ObjectReader& r, PreparePublishFilesInput& in) {
    // The callback decodes one element of the array into a new entry of in.files.
    r.Objects("files",
              [&in](jsonio::ObjectReader& f) {
                // The reference is used only until this element is decoded; the next emplace_back
                // may move the vector's storage and leave it dangling.
                PreparePublishFile& file = in.files.emplace_back();
                // Each entry needs its own source_path. A publish_path left out is no decoding
                // error, and PrepareFiles hands both texts to StageFiles as they are.
                f.String("source_path", file.source_path, jsonio::kRequired).String("publish_path", file.publish_path);
              })
        .String("entry_path", in.entry_path)
        .String("source_set_id", in.source_set_id)
        .String("target", in.target)
        .String("artifact_slug", in.artifact_slug);
  });
}

// Unlike in the prepare inputs, target is required: it repeats the status the prepare settled on,
// not the selection that was asked for. A prepare asked for auto that answers bound is committed
// with bound.
Schema CommitPublishInput::Schema() {
  return Schema::Object()
      .Property("manifest_hash", Schema::String())
      .Property("target", Text("Exact target.status string from the last prepared result: bound, new, or existing. "
                               "Never pass auto, a slug, or the target object."))
      .OptionalProperty("title", Text("User-confirmed non-empty Voraveva title when target is new. Omit for bound or "
                                      "existing."))
      .OptionalProperty("source_set_id", Text("Exact opaque source set ID for a managed file publish. Omit for "
                                              "workspace-root publish."));
}

// That a new target needs a title is not checked here, since title is optional to the decoder
// whatever the target says.
base::Result<CommitPublishInput> CommitPublishInput::FromJson(const mcp::Json& json) {
  return ReadStrictRecord<CommitPublishInput>(json, [](jsonio::ObjectReader& r, CommitPublishInput& in) {
    r.String("manifest_hash", in.manifest_hash, jsonio::kRequired)
        .String("target", in.target, jsonio::kRequired)
        .String("title", in.title)
        .String("source_set_id", in.source_set_id);
  });
}

// The two keys FromJson requires are written even when empty, so the written object always has
// them. With a hash and the target bound alone, the result has exactly two keys.
mcp::Json CommitPublishInput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "manifest_hash", manifest_hash, false);
  SetText(out, "target", target, false);
  SetText(out, "title", title, true);
  SetText(out, "source_set_id", source_set_id, true);
  return out;
}

Schema OpenInput::Schema() { return Schema::Object().Property("artifact_slug", Schema::String()); }

base::Result<OpenInput> OpenInput::FromJson(const mcp::Json& json) {
  return ReadStrictRecord<OpenInput>(json, [](jsonio::ObjectReader& r, OpenInput& in) {
    r.String("artifact_slug", in.artifact_slug, jsonio::kRequired);
  });
}

// Nested in both prepare answers through SummarySchema, so a key added here changes both of them.
Schema PublishTargetOutput::Schema() {
  return Schema::Object()
      .Property("status", Schema::String())
      .OptionalProperty("artifact_slug", Schema::String())
      .OptionalProperty("title", Schema::String())
      .Property("base_revision", Schema::Integer())
      .OptionalProperty("room_url", Schema::String());
}

// A target left at its defaults gives status unbound and base_revision 0, and no other key.
mcp::Json PublishTargetOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "status", status, false);
  SetText(out, "artifact_slug", artifact_slug, true);
  SetText(out, "title", title, true);
  SetInt(out, "base_revision", base_revision, false);
  SetText(out, "room_url", room_url, true);
  return out;
}

Schema PreparePublishOutput::Schema() {
  return SummarySchema(Schema::Object().Property("schema_version", Schema::String()).Property("status", Schema::String()));
}

// The two leading keys must be set before SetSummary to keep the listed key order.
mcp::Json PreparePublishOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "schema_version", schema_version, false);
  SetText(out, "status", status, false);
  SetSummary(out, *this);
  return out;
}

// The two extra keys are added before SummarySchema appends the shared ones, matching the order in
// ToJson.
Schema PreparePublishFilesOutput::Schema() {
  return SummarySchema(Schema::Object()
                           .Property("schema_version", Schema::String())
                           .Property("status", Schema::String())
                           .OptionalProperty("source_set_id", Schema::String())
                           .OptionalProperty("entry_path", Schema::String()));
}

// This hides the base's ToJson and is not virtual: called through a PreparePublishOutput
// reference, the base version would run and drop source_set_id and entry_path. SetSummary takes
// the base part of this record, which holds all the members it writes.
mcp::Json PreparePublishFilesOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "schema_version", schema_version, false);
  SetText(out, "status", status, false);
  SetText(out, "source_set_id", source_set_id, true);
  SetText(out, "entry_path", entry_path, true);
  SetSummary(out, *this);
  return out;
}

// The counts are optional here, though the prepare answers require them, because ToJson leaves out
// a 0.
Schema CommitPublishOutput::Schema() {
  return Schema::Object()
      .Property("schema_version", Schema::String())
      .Property("status", Schema::String())
      .OptionalProperty("failure_code", Text(kFailureCodeDescription))
      .OptionalProperty("artifact_slug", Schema::String())
      .OptionalProperty("revision", Schema::Integer())
      .OptionalProperty("manifest_hash", Schema::String())
      .OptionalProperty("file_count", Schema::Integer())
      .OptionalProperty("total_bytes", Schema::Integer())
      .OptionalProperty("room_url", Schema::String())
      .OptionalProperty("cause", Text(kCauseDescription))
      .Property("next_action", Schema::String());
}

mcp::Json CommitPublishOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "schema_version", schema_version, false);
  SetText(out, "status", status, false);
  SetText(out, "failure_code", failure_code, true);
  SetText(out, "artifact_slug", artifact_slug, true);
  // With true a 0 is left out, here and for the two counts below, so a reader must take a missing
  // number as 0. A refusal holding only a status and a next_action is written with three keys,
  // schema_version included.
  SetInt(out, "revision", revision, true);
  SetText(out, "manifest_hash", manifest_hash, true);
  SetInt(out, "file_count", file_count, true);
  SetInt(out, "total_bytes", total_bytes, true);
  SetText(out, "room_url", room_url, true);
  SetText(out, "cause", cause, true);
  SetText(out, "next_action", next_action, false);
  return out;
}

Schema OpenOutput::Schema() {
  return Schema::Object()
      .Property("schema_version", Schema::String())
      .Property("status", Schema::String())
      .OptionalProperty("room_url", Schema::String())
      .Property("next_action", Schema::String());
}

// An answer without a room_url still carries the other three keys, so next_action can be read
// whatever the status is.
mcp::Json OpenOutput::ToJson() const {
  mcp::Json out = mcp::Json::EmptyObject();
  SetText(out, "schema_version", schema_version, false);
  SetText(out, "status", status, false);
  SetText(out, "room_url", room_url, true);
  SetText(out, "next_action", next_action, false);
  return out;
}

}  // namespace mcpserver::publish
