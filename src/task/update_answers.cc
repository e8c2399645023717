// Reading the answers of task resolution, task update publishing and bundle preparation.
#include <functional>

#include "content/content.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "task/resource.h"
#include "task/updates.h"

namespace task {
namespace {

using Reader = jsonio::ObjectReader;
using FieldRead = std::function<base::Status(const jsonio::Value&)>;

// Turns answer bodies into results and releases them only after they match the request or, for a
// bundle, their own manifest hash. Resolution uses the strict exact-object decoders. Publishing
// and bundle preparation go through ReadAnswer and a Reader with looser JSON rules, so they depend
// on the validity checks that follow. The Read functions bind Reader fields to the result, and the
// callers check Finish before they use what was read.
base::Status BadValue() { return base::Error::New("invalid Task update value"); }

// Ordinary JSON rules for UUIDs and times: any form the parsers take; null leaves the field empty.
FieldRead UUIDInto(uuid::UUID& out) {
  // The lambda keeps a reference to out, so the target must outlive the returned function.
  return [&out](const jsonio::Value& v) -> base::Status {
    // Null is no error here, so a value that must be present has to be caught by a later rule,
    // such as the nil test on team_id in ValidTaskResource.
    if (v.is_null()) return {};
    auto parsed = v.is_string() ? uuid::Parse(v.string_value()) : base::Result<uuid::UUID>(base::Error::New(""));
    if (!parsed.ok()) return BadValue();
    out = *parsed;
    return {};
  };
}
FieldRead OptionalUUIDInto(std::optional<uuid::UUID>& out) {
  return [&out](const jsonio::Value& v) -> base::Status {
    if (v.is_null()) return out.reset(), base::Status();
    // The value is created first and then filled in place. If parsing fails the optional stays
    // set, so the returned status, not has_value, tells whether the read worked.
    return UUIDInto(out.emplace())(v);
  };
}
FieldRead TimeInto(Time& out) {
  return [&out](const jsonio::Value& v) -> base::Status {
    if (v.is_null()) return {};
    auto parsed = v.is_string() ? Time::Parse(v.string_value()) : base::Result<Time>(base::Error::New(""));
    if (!parsed.ok()) return BadValue();
    out = *parsed;
    return {};
  };
}
FieldRead OptionalTimeInto(std::optional<Time>& out) {
  return [&out](const jsonio::Value& v) -> base::Status {
    if (v.is_null()) return out.reset(), base::Status();
    return TimeInto(out.emplace())(v);
  };
}

// One object of at most 8 MiB, a repeated key's last value counting.
base::Result<jsonio::Value> ReadAnswer(std::string_view body) {
  if (body.size() > kMaxTaskUpdateResponseBytes) return base::Error::New("too large");
  jsonio::ReadOptions options;
  options.max_bytes = kMaxTaskUpdateResponseBytes;
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;
  ASSIGN_OR_RETURN(jsonio::Value value, jsonio::Parse(body, options));
  if (!value.is_object()) return base::Error::New("not an object");
  return value;
}

// The status lands in a separate string because the record holds an enum; t.status stays unset
// until ReadPublishAnswer parses the text.
void ReadTask(Reader& r, TaskResource& t, std::string& status) {
  r.Field("team_id", UUIDInto(t.team_id))
      .Field("app_id", OptionalUUIDInto(t.app_id))
      .Field("app_version_id", OptionalUUIDInto(t.app_version_id))
      .String("public_id", t.public_id)
      .String("title", t.title)
      .String("summary", t.summary)
      .String("goal", t.goal)
      .Field("due_at", OptionalTimeInto(t.due_at))
      .String("due_timezone", t.due_timezone)
      .Object("owner",
              [&](Reader& o) {
                // Created inside the callback, so the owner stays absent when the callback does
                // not run.
                auto& owner = t.owner.emplace();
                o.Field("user_id", UUIDInto(owner.user_id)).String("display_name", owner.display_name);
              })
      .String("status", status)
      .Bool("completion_ready", t.completion_ready)
      .Field("archived_at", OptionalTimeInto(t.archived_at))
      .Field("created_at", TimeInto(t.created_at))
      .Field("updated_at", TimeInto(t.updated_at));
}

void ReadSnapshot(Reader& r, TaskUpdateSnapshotResource& s) {
  r.String("artifact_slug", s.artifact_slug).Int64("revision", s.revision).Objects("files", [&](Reader& f) {
    // This reference holds only until the next emplace_back, which may move the vector's storage,
    // so it must not be kept beyond this callback.
    auto& file = s.files.emplace_back();
    f.String("path", file.path).Int64("size", file.size).String("mime", file.mime);
  });
}

// The decision text goes to the caller's variable, not into the record, whose own decision is
// filled in by ReadPublishAnswer once the text has parsed.
void ReadAcceptance(Reader& r, TaskUpdateAcceptanceResource& a, std::optional<std::string>& decision) {
  r.Int64("submission_generation", a.submission_generation)
      .String("phase", a.phase)
      .Bool("owner_previewed", a.owner_previewed)
      .Field("owner_previewed_at", OptionalTimeInto(a.owner_previewed_at))
      .String("decision", decision)
      .String("reason", a.reason)
      .Field("decided_at", OptionalTimeInto(a.decided_at));
}

void ReadUpdate(Reader& r, TaskUpdateResource& u, std::optional<std::string>& decision) {
  r.String("public_id", u.public_id)
      .String("parent_public_id", u.parent_public_id)
      .String("kind", u.kind)
      .String("branch_name", u.branch_name)
      .String("title", u.title)
      .String("body", u.body)
      .Object("author",
              [&](Reader& a) {
                a.Field("user_id", UUIDInto(u.author.user_id)).String("display_name", u.author.display_name);
              })
      .Field("created_at", TimeInto(u.created_at))
      .Object("snapshot", [&](Reader& s) { ReadSnapshot(s, u.snapshot.emplace()); })
      .Object("acceptance", [&](Reader& a) { ReadAcceptance(a, u.acceptance.emplace(), decision); })
      .Object("capabilities", [&](Reader& c) {
        c.Bool("can_continue", u.capabilities.can_continue)
            .Bool("can_preview", u.capabilities.can_preview)
            .Bool("can_decide", u.capabilities.can_decide);
      });
}

base::Result<TaskUpdatePublishResult> ReadPublishAnswer(std::string_view body) {
  ASSIGN_OR_RETURN(jsonio::Value value, ReadAnswer(body));
  TaskUpdatePublishResult result;
  std::string status;
  std::optional<std::string> decision;
  Reader r(value, jsonio::UndeclaredKeys::kRefuse);
  r.Object("update", [&](Reader& u) { ReadUpdate(u, result.update, decision); })
      .Object("task", [&](Reader& t) { ReadTask(t, result.task, status); });
  // Field errors are returned before the status and decision texts are looked at, so the parsing
  // below works on a fully read answer.
  RETURN_IF_ERROR(r.Finish());
  auto parsed_status = ParseStatus(status);
  if (!parsed_status) return base::Error::New("invalid task status");
  result.task.status = *parsed_status;
  if (decision) {
    auto parsed = ParseAcceptanceDecision(*decision);
    if (!parsed) return base::Error::New("invalid acceptance decision");
    // The acceptance object exists here: decision is set only by ReadAcceptance, and its argument
    // emplaces u.acceptance before that function runs.
    result.update.acceptance->decision = *parsed;
  }
  return result;
}

}  // namespace

// Needs exactly the two keys, a UUID in canonical form and the same task id that was asked for.
// The looser UUIDInto is not used here, and every failure gives the same error.
base::Result<TaskResolveResult> DecodeResolveTaskResponse(std::string_view task_public_id, std::string_view body) {
  static constexpr std::array<std::string_view, 2> kKeys{"team_id", "task_public_id"};
  const base::Error invalid = base::Error::New("invalid Task resolve response");
  auto value = ReadTaskAPIResponseJSON(body);
  if (!value.ok()) return invalid;
  auto object = DecodeTaskAPIExactObject(*value, kKeys);
  if (!object.ok()) return invalid;
  auto team = DecodeTaskAPICanonicalUUID((*object)["team_id"]);
  auto task = DecodeTaskAPIString((*object)["task_public_id"]);
  if (!team.ok() || !task.ok() || *task != task_public_id) return invalid;
  return TaskResolveResult{*team, *task};
}

// The Reader has checked only the shape, so both records must still pass their validators here.
// The answer must also echo the team, task, parent and kind of the input; the kind is compared as
// wire text because the update record keeps it as a string.
base::Result<TaskUpdatePublishResult> DecodePublishTaskUpdateResponse(const TaskUpdatePublishInput& input,
                                                                      std::string_view body) {
  auto result = ReadPublishAnswer(body);
  if (!result.ok() || result->task.team_id != input.team_id || result->task.public_id != input.task_public_id ||
      !ValidTaskResource(result->task) || !ValidTaskUpdateResource(result->update) ||
      result->update.parent_public_id != input.parent_public_id || result->update.kind != WireText(input.kind)) {
    return base::Error::New("invalid Task update publish response");
  }
  return result;
}

// Runs its checks in an order that decides which error the caller sees: shape and sizes first,
// then paths, then file entries, and last the hash and byte limit.
base::Result<TaskUpdateBundlePrepareResult> DecodePrepareTaskUpdateBundleResponse(std::string_view body) {
  const base::Error invalid = base::Error::New("invalid Task update bundle prepare response");
  const base::Error invalid_manifest = base::Error::New("invalid Task update bundle manifest");
  auto value = ReadAnswer(body);
  if (!value.ok()) return invalid;
  TaskUpdateBundlePrepareResult result;
  Reader r(*value, jsonio::UndeclaredKeys::kRefuse);
  r.Object("manifest", [&](Reader& m) { ReadAppBundleManifest(m, result.manifest); })
      .String("manifest_hash", result.manifest_hash)
      .String("download_token", result.download_token)
      .Field("expires_at", TimeInto(result.expires_at))
      .Int64("byte_limit", result.byte_limit);
  // A reference, not a copy, so it shows whatever the reader has filled in; the condition below
  // tests Finish before it looks at the files.
  const auto& files = result.manifest.files;
  if (!r.Finish().ok() || !ValidBundleDigest(result.manifest_hash) || !ValidBundleToken(result.download_token) ||
      result.expires_at.IsZero() || files.empty() || files.size() > kMaxBundleFiles) {
    return invalid;
  }
  // Comes before the file check so that a path problem yields its own error instead of the general
  // manifest one.
  if (!ValidAppBundlePaths(files)) return base::Error(kErrBundleNotHoldable);
  if (!ValidAppBundleFiles(files)) return invalid_manifest;
  std::vector<content::File> entries;
  // The manifest is built again from the listed files, so that the hash below is computed here and
  // not merely copied from the answer.
  for (const auto& f : files) entries.push_back({f.path, f.sha256, f.size, f.mime});
  auto manifest = content::BuildManifest(entries);
  if (!manifest.ok()) return invalid_manifest;
  // Ties the hash to the files listed: a changed path, digest, size or type should give another
  // hash. The byte limit must be exactly three times the manifest's total, so a total of 150 bytes
  // needs 450, and 449 or 451 is refused.
  if (manifest->hash() != result.manifest_hash || result.byte_limit != 3 * manifest->total_bytes()) return invalid;
  return result;
}

}  // namespace task
