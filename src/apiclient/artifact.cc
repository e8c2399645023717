// Artifacts, workspaces, blobs, revision manifests, history matching and change sets: the
// publish request family with the envelope error decoder. Answers are read leniently unless the
// operation reads them strictly (workspace registration, history match).
#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include "apiclient/artifact_rules.h"
#include "apiclient/client.h"
#include "apiclient/identifiers.h"
#include "apiclient/readers.h"
#include "apiclient/text_rules.h"
#include "apiclient/wire_table.h"
#include "encoding/percent.h"
#include "jsonio/object_reader.h"
#include "publicslug/publicslug.h"
#include "timestamp/timestamp.h"
#include "unicode/unicode.h"

namespace apiclient {
namespace {

using internal::kMaxPublishResponseBytes;
using internal::UUIDText;

// Both directions read this one table: WireText turns a value into its word and ParsePermission
// turns a word back, so the two cannot drift apart.
constexpr internal::WireTable<Permission, 4> kPermissions = {{
    {Permission::kOwner, "owner"},
    {Permission::kEditor, "editor"},
    {Permission::kCommenter, "commenter"},
    {Permission::kViewer, "viewer"},
}};
constexpr internal::WireTable<WorkspaceRegistrationMode, 2> kModes = {{
    {WorkspaceRegistrationMode::kReplayOnly, "replay_only"},
    {WorkspaceRegistrationMode::kCreateOrReplay, "create_or_replay"},
}};

constexpr std::size_t kMaxTaskTitleBytes = 200;
constexpr int kMaxHistoryScore = 10'000;
// The lowest score at which an answer may call the workspace stale; ValidHistoryMatch applies it.
constexpr int kMinStaleScore = 9'000;

const char* kResponse = "invalid Voraveva response";

// The limit counts bytes and not characters: 67 characters of three bytes each make 201 bytes and
// are refused, while 66 make 198 and pass.
bool ValidTaskTitle(std::string_view title) {
  return !title.empty() && title.size() <= kMaxTaskTitleBytes && unicode::ValidUTF8(title) &&
         title.find('\0') == std::string_view::npos && internal::IsTrimmed(title);
}

// Gives a summary only when every field holds up; one bad field drops the whole answer, and
// SummaryOrInvalid turns that into an error. Undeclared keys are ignored, so the service may add
// fields without breaking this reader.
std::optional<ArtifactSummary> ReadSummary(const TransportResponse& response, std::string_view base_url) {
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return std::nullopt;
  ArtifactSummary s;
  std::string permission;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.Object("artifact", [&](jsonio::ObjectReader& a) {
    a.String("public_slug", s.public_slug)
        .String("title", s.title)
        .Int64("current_revision", s.current_revision)
        .String("permission", permission)
        .String("updated_at", s.updated_at)
        .String("room_url", s.room_url);
  });
  // The reader gathers its failures until Finish, so the fields mean nothing before that test and
  // it comes first. Revision 0 is accepted here, while an empty title is not.
  if (!reader.Finish().ok() || !internal::ValidSlug(s.public_slug) || s.title.empty() || s.current_revision < 0) {
    return std::nullopt;
  }
  // The permission is read as text and parsed apart, so an unknown word refuses the answer and
  // does not leave the record at its default, kViewer.
  auto parsed = ParsePermission(permission);
  if (!parsed || !timestamp::Timestamp::Parse(s.updated_at).ok()) return std::nullopt;
  // The room URL must equal the one built from the client's own base URL and the slug just read,
  // byte for byte. An answer pointing to another host or another artifact is refused, and RoomURL
  // builds the same text.
  if (s.room_url != std::string(base_url) + "/artifacts/" + s.public_slug) return std::nullopt;
  s.permission = *parsed;
  return s;
}

// The status is tested before the body is read, because an answer with another status holds an
// error envelope and not a summary. `success` is the only status accepted: a 200 where 201 is
// expected goes to the error decoder.
base::Result<ArtifactSummary> SummaryOrInvalid(const TransportResponse& response, int success,
                                               std::string_view base_url) {
  if (response.status != success) return internal::DecodeAPIError(response);
  auto summary = ReadSummary(response, base_url);
  if (!summary) return base::Error::New(kResponse);
  return std::move(*summary);
}

// Reads a Workspace answer; `strict` refuses repeated and undeclared keys.
std::optional<Workspace> ReadWorkspace(const TransportResponse& response, bool strict) {
  auto value = strict ? internal::DecodeStrictPublishJSON(response.body) : internal::DecodePublishJSON(response.body);
  if (!value.ok()) return std::nullopt;
  std::string id;
  Workspace out;
  // Strictness is set in two places that must agree: the decoder chosen above deals with the JSON
  // text, and this setting deals with keys the reader was not asked for.
  jsonio::ObjectReader reader(*value, strict ? jsonio::UndeclaredKeys::kRefuse : jsonio::UndeclaredKeys::kIgnore);
  reader.String("workspace_id", id).Int64("last_synced_revision", out.last_synced_revision);
  auto parsed = internal::ParseAnswerUUID(id);
  // The id is parsed before Finish is asked, but nothing is returned until both have passed. A nil
  // id is refused because the other calls refuse a nil workspace id as input.
  if (!reader.Finish().ok() || !parsed || parsed->IsNil()) return std::nullopt;
  out.id = *parsed;
  return out;
}

// The keys are set in the same order in which ReadFile names them; a field added to one belongs in
// the other too.
jsonio::Value FileValue(const content::File& f) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("path", jsonio::Value::String(f.path));
  v.Set("sha256", jsonio::Value::String(f.sha256));
  v.Set("size", jsonio::Value::Int(f.size));
  v.Set("mime_type", jsonio::Value::String(f.mime_type));
  return v;
}

// Reports nothing itself: a missing or mistyped key stays with the reader, and the caller learns
// of it from Finish.
void ReadFile(jsonio::ObjectReader& r, content::File& f) {
  r.String("path", f.path).String("sha256", f.sha256).Int64("size", f.size).String("mime_type", f.mime_type);
}

// Checks that the three fields agree with each other. Stale needs a matched revision and a score
// of 9,000 or more: revision 3 with 9,500 passes, with 8,999 it fails. A match that is not stale
// may have any score in range, but its revision must be positive. Without a match the score must
// be 0, so a score of 1 alone is refused.
bool ValidHistoryMatch(const HistoryMatchResult& m) {
  if (m.score < 0 || m.score > kMaxHistoryScore) return false;
  if (m.stale && (!m.matched_revision || m.score < kMinStaleScore)) return false;
  if (m.matched_revision) return *m.matched_revision > 0;
  return m.score == 0;
}

jsonio::Value ChangeValue(const Change& c) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("path", jsonio::Value::String(c.path));
  v.Set("op", jsonio::Value::String(WireText(c.op)));
  v.Set("sha256", jsonio::Value::String(c.sha256));
  v.Set("size", jsonio::Value::Int(c.size));
  v.Set("mime_type", jsonio::Value::String(c.mime_type));
  return v;
}

}  // namespace

std::string_view WireText(Permission permission) { return internal::TextOf(kPermissions, permission); }

std::optional<Permission> ParsePermission(std::string_view text) { return internal::ValueOf(kPermissions, text); }

// The ranks are written out and do not lean on the order of the enum, so reordering its values
// changes no comparison.
int Rank(Permission permission) {
  switch (permission) {
    case Permission::kOwner: return 4;
    case Permission::kEditor: return 3;
    case Permission::kCommenter: return 2;
    case Permission::kViewer: return 1;
  }
  // Reached only by a value outside the enum, which then ranks below viewer and so meets no real
  // need.
  return 0;
}

// An editor asked for commenter gives 3 >= 2 and passes; a viewer asked for editor gives 1 >= 3
// and fails.
bool AtLeast(Permission have, Permission need) { return Rank(have) >= Rank(need); }

std::string_view WireText(WorkspaceRegistrationMode mode) { return internal::TextOf(kModes, mode); }

// This enum and the next have one value each, so the argument is not looked at. A second value in
// either would be sent under the first one's word until these functions tell them apart.
std::string_view WireText(ChangeOp) { return "upsert"; }
std::string_view WireText(ChangeSetKind) { return "full_manifest"; }

// The title goes out as given; the 200-byte and trimming rules of ValidTaskTitle apply only to the
// task-scoped call below.
base::Result<ArtifactSummary> Client::CreateArtifact(const base::Context& ctx, std::string_view title) const {
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("title", jsonio::Value::String(title));
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", "/api/artifacts", body, kMaxPublishResponseBytes));
  return SummaryOrInvalid(response, 201, base_url_);
}

base::Result<ArtifactSummary> Client::CreateArtifactForTask(const base::Context& ctx,
                                                            const TaskScopedArtifactCreateInput& input) const {
  // All three inputs are checked before anything is sent, and one error covers them, so the caller
  // is not told which was wrong. The task id must decode as a public id under the "t_" prefix.
  if (!ValidTaskTitle(input.title) || !internal::ValidIdempotencyKey(input.idempotency_key) ||
      !publicslug::DecodeWithPrefix("t_", input.target_task_public_id).ok()) {
    return base::Error::New("invalid task-scoped Voraveva create input");
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("title", jsonio::Value::String(input.title));
  body.Set("target_task_id", jsonio::Value::String(input.target_task_public_id));
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSONIdempotent(ctx, "POST", "/api/artifacts", body,
                                                                     input.idempotency_key, kMaxPublishResponseBytes));
  return SummaryOrInvalid(response, 201, base_url_);
}

base::Result<ArtifactSummary> Client::GetArtifact(const base::Context& ctx, std::string_view slug) const {
  if (!internal::ValidSlug(slug)) return base::Error::New(internal::kInvalidSlug);
  ASSIGN_OR_RETURN(TransportResponse response, PublishRequest(ctx, "GET", internal::ArtifactPath(slug), std::nullopt,
                                                              "", kMaxPublishResponseBytes));
  return SummaryOrInvalid(response, 200, base_url_);
}

base::Result<Workspace> Client::RegisterWorkspaceDurable(const base::Context& ctx, std::string_view slug,
                                                         std::string_view device_name,
                                                         std::string_view idempotency_key,
                                                         WorkspaceRegistrationMode mode) const {
  // A mode missing from kModes has no wire text, so the empty test stops such a value before it
  // reaches the body.
  if (!internal::ValidCheckKey(idempotency_key, 4) || WireText(mode).empty()) {
    return base::Error::New("invalid workspace registration input");
  }
  if (!internal::ValidSlug(slug)) return base::Error::New(internal::kInvalidSlug);
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("device_name", jsonio::Value::String(device_name));
  // Here the key travels in the body, whereas CreateArtifactForTask hands it to the idempotent
  // request call.
  body.Set("idempotency_key", jsonio::Value::String(idempotency_key));
  body.Set("registration_mode", jsonio::Value::String(WireText(mode)));
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", internal::ArtifactPath(slug) + "/workspaces",
                                                           body, kMaxPublishResponseBytes));
  if (response.status != 201) return internal::DecodeAPIError(response);
  // Registration reads its answer strictly, while GetWorkspace reads the same record leniently.
  auto workspace = ReadWorkspace(response, true);
  if (!workspace) return base::Error::New("invalid workspace response");
  return std::move(*workspace);
}

base::Result<Workspace> Client::GetWorkspace(const base::Context& ctx, std::string_view slug,
                                             const uuid::UUID& workspace_id) const {
  if (!internal::ValidSlug(slug) || workspace_id.IsNil()) return base::Error::New("invalid workspace input");
  ASSIGN_OR_RETURN(TransportResponse response,
                   PublishRequest(ctx, "GET", internal::ArtifactPath(slug) + "/workspaces/" + workspace_id.String(),
                                  std::nullopt, "", kMaxPublishResponseBytes));
  if (response.status != 200) return internal::DecodeAPIError(response);
  auto workspace = ReadWorkspace(response, false);
  // The answer must name the workspace that was asked for. Registration has no such test, since
  // there the id is first learned from the answer.
  if (!workspace || workspace->id != workspace_id) return base::Error::New("invalid workspace response");
  return std::move(*workspace);
}

base::Result<std::vector<std::string>> Client::NegotiateBlobs(const base::Context& ctx, std::string_view slug,
                                                              const uuid::UUID& workspace_id,
                                                              const std::vector<std::string>& hashes) const {
  if (!internal::ValidSlug(slug) || workspace_id.IsNil()) return base::Error::New("invalid blob negotiation input");
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("workspace_id", UUIDText(workspace_id));
  jsonio::Value list = jsonio::Value::EmptyArray();
  // The hashes are sent in the caller's order, repeated ones included, and without a check of
  // their form.
  for (const auto& h : hashes) list.Append(jsonio::Value::String(h));
  body.Set("hashes", std::move(list));
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", internal::ArtifactPath(slug) + "/blobs/negotiate",
                                                           body, kMaxPublishResponseBytes));
  if (response.status != 200) return internal::DecodeAPIError(response);
  const base::Error invalid = base::Error::New("invalid blob negotiation response");
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return invalid;
  // The optional keeps an absent list apart from an empty one: an empty list means no blob needs
  // uploading and is returned as such, while an absent one makes the answer invalid.
  std::optional<std::vector<std::string>> missing;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.Strings("missing", missing);
  if (!reader.Finish().ok() || !missing) return invalid;
  // A missing digest names a blob path and an upload: it must be one the caller asked about.
  std::set<std::string_view> asked(hashes.begin(), hashes.end());
  // The digest form is tested as well as membership, because the caller's own hashes were not
  // checked: an upper-case hash that was asked about and echoed back is still refused. The set
  // holds views into `hashes` and lives only within this call.
  for (const auto& h : *missing) {
    if (!internal::IsLowerHexDigest(h) || !asked.contains(h)) return invalid;
  }
  return std::move(*missing);
}

base::Status Client::UploadBlob(const base::Context& ctx, std::string_view slug, const uuid::UUID& workspace_id,
                                const BlobUpload& blob) const {
  // The order of the tests matters. The null test comes before content->size() is called, and the
  // negative test before the cast, which would turn -1 into a huge unsigned number. A blob of
  // exactly max_blob_bytes is accepted.
  if (!internal::ValidSlug(slug) || workspace_id.IsNil() || !internal::IsLowerHexDigest(blob.sha256) ||
      blob.content == nullptr || blob.size < 0 || static_cast<std::uint64_t>(blob.size) != blob.content->size() ||
      blob.size > http_.max_blob_bytes) {
    return base::Error::New("invalid blob upload input");
  }
  std::string path = internal::ArtifactPath(slug) + "/blobs/" + blob.sha256 +
                     "?workspace_id=" + encoding::QueryEscape(workspace_id.String());
  // This limit is for the answer; the blob's own size was held to max_blob_bytes above.
  ExchangeLimits limits(kMaxPublishResponseBytes);
  limits.transfer = true;
  ASSIGN_OR_RETURN(TransportResponse response,
                   PublishExchange(ctx, "PUT", path, std::nullopt, {{"Content-Type", "application/octet-stream"}},
                                   limits, blob.content));
  // Success is 204, which carries no body, so there is nothing to read or compare.
  if (response.status != 204) return internal::DecodeAPIError(response);
  return base::Ok();
}

base::Result<RevisionManifest> Client::GetManifest(const base::Context& ctx, std::string_view slug,
                                                   std::int64_t revision) const {
  // Revisions are asked for from 1 up. A summary may carry current_revision 0, and that value
  // cannot be passed on here.
  if (!internal::ValidSlug(slug) || revision <= 0) return base::Error::New("invalid manifest input");
  ASSIGN_OR_RETURN(TransportResponse response,
                   PublishRequest(ctx, "GET", internal::ArtifactPath(slug) + "/manifest?revision=" + std::to_string(revision),
                                  std::nullopt, "", kMaxPublishResponseBytes));
  if (response.status != 200) return internal::DecodeAPIError(response);
  const base::Error invalid = base::Error::New("invalid manifest response");
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return invalid;
  std::int64_t answered = 0;
  std::string hash;
  std::vector<content::File> files;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  // Each element is filled through the reference emplace_back returns before the next one is
  // added, so growth of the vector cannot leave ReadFile with a dangling reference.
  reader.Int64("revision", answered).String("manifest_hash", hash).Objects("files", [&](jsonio::ObjectReader& r) {
    ReadFile(r, files.emplace_back());
  });
  // An answer for another revision is refused even when it is well formed.
  if (!reader.Finish().ok() || answered != revision) return invalid;
  // The manifest is rebuilt from the files received and its hash compared with the one in the
  // answer, so the two must agree before a caller sees either. Files that BuildManifest rejects
  // make the answer invalid too.
  auto manifest = content::BuildManifest(files);
  if (!manifest.ok() || manifest->hash() != hash) return invalid;
  return RevisionManifest{revision, std::move(manifest).value()};
}

base::Result<HistoryMatchResult> Client::HistoryMatch(const base::Context& ctx, std::string_view slug,
                                                      const uuid::UUID& workspace_id,
                                                      const std::optional<std::vector<content::File>>& files) const {
  // Absent files are refused here, while a list that is present but empty goes on to
  // BuildManifest.
  if (!internal::ValidSlug(slug) || workspace_id.IsNil() || !files) {
    return base::Error::New("invalid history match input");
  }
  // A bad file list fails here with BuildManifest's own error, before any request. The body is
  // then filled from the manifest's files and not from the caller's list, so what is sent is what
  // the manifest holds.
  ASSIGN_OR_RETURN(content::Manifest manifest, content::BuildManifest(*files));
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("workspace_id", UUIDText(workspace_id));
  jsonio::Value list = jsonio::Value::EmptyArray();
  for (const auto& f : manifest.files()) list.Append(FileValue(f));
  body.Set("files", std::move(list));
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", internal::ArtifactPath(slug) + "/history-match",
                                                           body, kMaxPublishResponseBytes));
  if (response.status != 200) return internal::DecodeAPIError(response);
  const base::Error invalid = base::Error::New("invalid history match response");
  auto value = internal::DecodeStrictPublishJSON(response.body);
  if (!value.ok()) return invalid;
  HistoryMatchResult out;
  std::int64_t score = 0;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kRefuse);
  reader.Bool("stale", out.stale).Int64("matched_revision", out.matched_revision).Int64("score", score);
  // The range is tested on the 64-bit value, before it is narrowed: 4,294,967,297 would become 1
  // in a 32-bit int and pass as a low score.
  if (!reader.Finish().ok() || score < 0 || score > kMaxHistoryScore) return invalid;
  out.score = static_cast<int>(score);
  // The fields were each read correctly by now; this refuses combinations that contradict each
  // other, such as stale without a matched revision.
  if (!ValidHistoryMatch(out)) return invalid;
  return out;
}

base::Result<CommitResult> Client::CommitChangeSet(const base::Context& ctx, const CommitInput& input) const {
  // Only the slug is checked locally, as it forms the request path; the other fields are sent as
  // the caller filled them.
  if (!internal::ValidSlug(input.artifact_slug)) return base::Error::New(internal::kInvalidSlug);
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("workspace_id", UUIDText(input.workspace_id));
  body.Set("lease_id", UUIDText(input.lease_id));
  body.Set("lease_epoch", jsonio::Value::Int(input.lease_epoch));
  body.Set("base_revision", jsonio::Value::Int(input.base_revision));
  body.Set("idempotency_key", jsonio::Value::String(input.idempotency_key));
  body.Set("kind", jsonio::Value::String(WireText(input.kind)));
  jsonio::Value changes = jsonio::Value::EmptyArray();
  // Changes keep the caller's order.
  for (const auto& c : input.changes) changes.Append(ChangeValue(c));
  body.Set("changes", std::move(changes));
  body.Set("change_summary", jsonio::Value::String(input.change_summary));
  body.Set("confirmed_deletion_hash", jsonio::Value::String(input.confirmed_deletion_hash));
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", internal::ArtifactPath(input.artifact_slug) + "/changesets",
                                                           body, kMaxPublishResponseBytes));
  if (response.status != 201) return internal::DecodeAPIError(response);
  const base::Error invalid = base::Error::New("invalid commit response");
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return invalid;
  CommitResult out;
  std::string revision_id;
  // Read as 64 bits because the reader has no need to know the record's narrower type; it is
  // narrowed only after the range test below.
  std::int64_t file_count = 0;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.String("artifact_slug", out.artifact_slug)
      .String("revision_id", revision_id)
      .Int64("revision_number", out.revision_number)
      .String("manifest_hash", out.manifest_hash)
      .Int64("event_seq", out.event_seq)
      .Int64("file_count", file_count)
      .Int64("total_bytes", out.total_bytes);
  auto id = internal::ParseAnswerUUID(revision_id);
  // The answer must echo the artifact that was committed to, name a revision that is not nil and
  // number it from 1 up. A file count outside int, such as 3,000,000,000 where int has 32 bits, is
  // refused and not cut down. The manifest hash, event number and byte total are passed on as
  // read.
  if (!reader.Finish().ok() || out.artifact_slug != input.artifact_slug || !id || id->IsNil() ||
      out.revision_number <= 0 || file_count < std::numeric_limits<int>::min() ||
      file_count > std::numeric_limits<int>::max()) {
    return invalid;
  }
  out.revision_id = *id;
  out.file_count = static_cast<int>(file_count);
  return out;
}

// Makes no request: the URL is put together from the base URL and a slug that passed the check.
base::Result<std::string> Client::RoomURL(std::string_view slug) const {
  if (!internal::ValidSlug(slug)) return base::Error::New(internal::kInvalidSlug);
  return base_url_ + "/artifacts/" + std::string(slug);
}

}  // namespace apiclient
