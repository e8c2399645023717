// Pull transactions (begin, manifest, complete, cancel) and restores. Every step after the begin
// presents the raw pull token in Voraveva-Pull-Token beside the bearer credential; the begin
// presents only its hash. Answers are read leniently, the restore answer strictly.
#include <array>
#include <utility>

#include "apiclient/artifact_rules.h"
#include "apiclient/client.h"
#include "apiclient/identifiers.h"
#include "apiclient/readers.h"
#include "apiclient/wire_table.h"
#include "jsonio/object_reader.h"

namespace apiclient {
namespace {

using internal::kMaxPublishResponseBytes;
using timestamp::Timestamp;

// Runs the client side of a pull as separate exchanges, plus the restore of an earlier revision as
// a single one. BeginPull and BeginTargetPull both go through StartPull, whose answer supplies the
// pull id that the manifest, complete and cancel calls need. Those three send through
// PullExchange, and the caller carries slug, pull id and raw token from call to call, since
// nothing is stored here. Each exchange checks its input before sending, turns any status other
// than the expected one into an API error, and, where an answer has a body, compares it with what
// was asked.
constexpr internal::WireTable<PullStatus, 4> kStatuses = {{{PullStatus::kPending, "pending"},
                                                            {PullStatus::kExpired, "expired"},
                                                            {PullStatus::kCancelled, "cancelled"},
                                                            {PullStatus::kCompleted, "completed"}}};
// The restore answer is held to the same limits as a manifest, so a restored revision cannot claim
// more files or bytes than a manifest may have.
constexpr std::int64_t kMaxRestoreFiles = content::kMaxManifestFiles;
constexpr std::int64_t kMaxRestoreBytes = content::kMaxManifestBytes;

// CanonicalRestoreRequest applies the same check to its idempotency key. Keep the two alike, or a
// restore key accepted when a pull begins could be refused by the restore itself.
bool ValidPullKey(std::string_view key) { return internal::ValidCheckKey(key, 4); }

bool ValidPullRequest(std::string_view slug, std::string_view pull_id, std::string_view token) {
  return internal::ValidSlug(slug) && internal::ValidPullID(pull_id) && internal::ValidPullToken(token);
}

// The pull id goes into the path as it is, without escaping, so callers must have passed
// ValidPullRequest first. The tail brings its own leading slash, as in "/manifest".
std::string PullPath(std::string_view slug, std::string_view pull_id, std::string_view tail) {
  return internal::ArtifactPath(slug) + "/pulls/" + std::string(pull_id) + std::string(tail);
}

// The members a begin or completion answer shares.
struct TransactionFields {
  // Raw text as received: nothing here has been checked beyond its JSON type. A revision missing
  // from the answer stays 0, which both users of the struct refuse.
  std::string pull_id, status, manifest_hash, expires_at;
  std::int64_t revision = 0;
};

// Bad JSON and members of the wrong type both come back as nullopt; the caller chooses the error
// text. Judging the values is also left to the caller.
std::optional<TransactionFields> ReadTransaction(const TransportResponse& response) {
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return std::nullopt;
  TransactionFields f;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.String("pull_id", f.pull_id)
      .String("status", f.status)
      .Int64("revision", f.revision)
      .String("manifest_hash", f.manifest_hash)
      .String("expires_at", f.expires_at);
  if (!reader.Finish().ok()) return std::nullopt;
  return f;
}

// Accepts any of the four known statuses, not just pending, so whoever begins a pull must look at
// the status before going on. An expiry that does not parse or a revision of 0 or less fails the
// whole answer.
std::optional<PullTransaction> DecodeBeginTransaction(const TransportResponse& response) {
  auto f = ReadTransaction(response);
  if (!f) return std::nullopt;
  auto expires = Timestamp::Parse(f->expires_at);
  if (!expires.ok() || !internal::ValidPullID(f->pull_id)) return std::nullopt;
  auto status = ParsePullStatus(f->status);
  if (!status || f->revision <= 0 || !internal::ValidPullHash(f->manifest_hash)) return std::nullopt;
  return PullTransaction{f->pull_id, *status, f->revision, f->manifest_hash, *expires};
}

}  // namespace

std::string_view WireText(PullStatus status) { return internal::TextOf(kStatuses, status); }

std::optional<PullStatus> ParsePullStatus(std::string_view text) { return internal::ValueOf(kStatuses, text); }

// Only checks and changes nothing: the replay limit must already be in UTC, it is not converted.
// RestoreRevision runs this before building its request and replaces the error with its own.
base::Status CanonicalRestoreRequest(const RestoreInput& in) {
  bool ok = internal::ValidSlug(in.artifact_slug) && in.source_revision > 0 && !in.workspace_id.IsNil() &&
            !in.lease_id.IsNil() && in.lease_epoch > 0 && in.base_revision > 0 && !in.replay_not_after.IsZero() &&
            in.replay_not_after.utc() && internal::ValidCheckKey(in.idempotency_key, 4);
  if (!ok) return base::Error(kInvalidRestoreRequest);
  return base::Ok();
}

base::Result<TransportResponse> Client::PullExchange(const base::Context& ctx, std::string method, std::string path,
                                                     std::optional<std::string> body, std::string_view token) const {
  // Checked again although the public methods have done so, because this is the one place where
  // the token is put into a header.
  if (!internal::ValidPullToken(token)) return base::Error::New("invalid pull token");
  std::vector<HeaderField> headers;
  // The manifest request has no body and so carries no content type; complete and cancel send "{}"
  // and do.
  if (body) headers.push_back({"Content-Type", "application/json"});
  headers.push_back({"Voraveva-Pull-Token", std::string(token)});
  return PublishExchange(ctx, std::move(method), path, body, std::move(headers), kMaxPublishResponseBytes);
}

base::Result<PullTransaction> Client::BeginPull(const base::Context& ctx, std::string_view slug,
                                                const uuid::UUID& workspace_id, std::string_view idempotency_key,
                                                std::string_view token_hash) const {
  // Revision 0 and an empty restore key together are what StartPull reads as a pull not bound to a
  // target.
  PullBeginInput input{std::string(slug), workspace_id, std::string(idempotency_key), std::string(token_hash), 0, ""};
  return StartPull(ctx, input);
}

base::Result<PullTransaction> Client::BeginTargetPull(const base::Context& ctx, const PullBeginInput& input) const {
  // Needed in addition to the checks in StartPull: an input with both target members left unset
  // would pass there as an ordinary pull and fetch whatever revision the service picks.
  if (input.target_revision <= 0 || !ValidPullKey(input.restore_idempotency_key)) {
    return base::Error::New("invalid pull input");
  }
  return StartPull(ctx, input);
}

base::Result<PullTransaction> Client::StartPull(const base::Context& ctx, const PullBeginInput& input) const {
  // One of the two members is enough to make the pull bound, and a bound pull needs both. A
  // restore key with target_revision 0 is therefore refused instead of being quietly dropped.
  const bool bound = input.target_revision != 0 || !input.restore_idempotency_key.empty();
  if (!internal::ValidSlug(input.artifact_slug) || input.workspace_id.IsNil() || !ValidPullKey(input.idempotency_key) ||
      !internal::ValidPullHash(input.token_hash) ||
      (bound && (input.target_revision <= 0 || !ValidPullKey(input.restore_idempotency_key)))) {
    return base::Error::New("invalid pull input");
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("workspace_id", internal::UUIDText(input.workspace_id));
  body.Set("idempotency_key", jsonio::Value::String(input.idempotency_key));
  body.Set("token_hash", jsonio::Value::String(input.token_hash));
  // The target members are left out of an ordinary begin altogether, not sent as 0 and an empty
  // string.
  if (bound) {
    body.Set("target_revision", jsonio::Value::Int(input.target_revision));
    body.Set("restore_idempotency_key", jsonio::Value::String(input.restore_idempotency_key));
  }
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", internal::ArtifactPath(input.artifact_slug) + "/pulls",
                                                           body, kMaxPublishResponseBytes));
  if (response.status != 201) return internal::DecodeAPIError(response);
  auto transaction = DecodeBeginTransaction(response);
  // A pull bound to revision 7 that is answered with revision 8 is refused. An unbound pull takes
  // any positive revision, and the answer is how the caller learns which one it got.
  if (!transaction || (bound && transaction->revision != input.target_revision)) {
    return base::Error::New("invalid pull response");
  }
  return std::move(*transaction);
}

base::Result<PullManifest> Client::GetPullManifest(const base::Context& ctx, std::string_view slug,
                                                   std::string_view pull_id, std::string_view token) const {
  if (!ValidPullRequest(slug, pull_id, token)) return base::Error::New("invalid pull manifest input");
  ASSIGN_OR_RETURN(TransportResponse response,
                   PullExchange(ctx, "GET", PullPath(slug, pull_id, "/manifest"), std::nullopt, token));
  if (response.status != 200) return internal::DecodeAPIError(response);
  // One error serves every fault in the answer, from broken JSON to a hash that does not match.
  const base::Error invalid = base::Error::New("invalid pull manifest response");
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return invalid;
  PullManifest out;
  std::string hash;
  std::vector<content::File> files;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.String("pull_id", out.pull_id).Int64("revision", out.revision).String("manifest_hash", hash);
  reader.Objects("files", [&](jsonio::ObjectReader& r) {
    // The reference holds only until the next element is appended, so it must not be kept beyond
    // this callback.
    auto& f = files.emplace_back();
    r.String("path", f.path).String("sha256", f.sha256).Int64("size", f.size).String("mime_type", f.mime_type);
  });
  // The answer has to name the pull that was asked for. Its revision is only checked to be
  // positive, because the begin answer is not at hand here; comparing the two is up to the caller.
  if (!reader.Finish().ok() || out.pull_id != pull_id || out.revision <= 0 || !internal::ValidPullHash(hash)) {
    return invalid;
  }
  // The manifest is rebuilt from the listed files and its hash compared with the one sent. A file
  // dropped or altered in the list thus fails here, and the caller receives the rebuilt manifest,
  // not the raw list.
  auto manifest = content::BuildManifest(files);
  if (!manifest.ok() || manifest->hash() != hash) return invalid;
  out.manifest = std::move(manifest).value();
  return out;
}

base::Result<PullTransaction> Client::CompletePull(const base::Context& ctx, std::string_view slug,
                                                   std::string_view pull_id, std::string_view token) const {
  if (!ValidPullRequest(slug, pull_id, token)) return base::Error::New("invalid pull complete input");
  ASSIGN_OR_RETURN(TransportResponse response,
                   PullExchange(ctx, "POST", PullPath(slug, pull_id, "/complete"), std::string("{}"), token));
  if (response.status != 200) return internal::DecodeAPIError(response);
  auto f = ReadTransaction(response);
  // Unlike at the begin, one status alone will do: a 200 answer that says "pending" is an error,
  // so success here means that the pull is completed.
  if (!f || !internal::ValidPullID(f->pull_id) || f->status != "completed" || f->revision <= 0 ||
      !internal::ValidPullHash(f->manifest_hash) || f->pull_id != pull_id) {
    return base::Error::New("invalid pull complete response");
  }
  // The expiry in this answer is never parsed, and the returned transaction carries a default time
  // in its place. Do not use it as a deadline.
  return PullTransaction{f->pull_id, PullStatus::kCompleted, f->revision, f->manifest_hash, Timestamp()};
}

base::Status Client::CancelPull(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                std::string_view token) const {
  if (!ValidPullRequest(slug, pull_id, token)) return base::Error::New("invalid pull cancel input");
  ASSIGN_OR_RETURN(TransportResponse response,
                   PullExchange(ctx, "POST", PullPath(slug, pull_id, "/cancel"), std::string("{}"), token));
  // Success is a 204, so there is no answer body to decode or compare.
  if (response.status != 204) return internal::DecodeAPIError(response);
  return base::Ok();
}

// Creates a new revision from an older one under an edit lease. The source revision goes into the
// path, while the lease and the base revision it builds on go into the body.
base::Result<RestoreResult> Client::RestoreRevision(const base::Context& ctx, const RestoreInput& input) const {
  if (!CanonicalRestoreRequest(input).ok()) return base::Error::New("invalid restore input");
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("workspace_id", internal::UUIDText(input.workspace_id));
  body.Set("lease_id", internal::UUIDText(input.lease_id));
  body.Set("lease_epoch", jsonio::Value::Int(input.lease_epoch));
  body.Set("base_revision", jsonio::Value::Int(input.base_revision));
  body.Set("replay_not_after", jsonio::Value::String(input.replay_not_after.Format()));
  body.Set("idempotency_key", jsonio::Value::String(input.idempotency_key));
  std::string path = internal::ArtifactPath(input.artifact_slug) + "/revisions/" + std::to_string(input.source_revision) + "/restore";
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", path, body, kMaxPublishResponseBytes));
  if (response.status != 201) return internal::DecodeAPIError(response);
  const base::Error invalid = base::Error::New("invalid restore response");
  // Unlike the pull answers, this one goes through the strict decoder, and the reader below
  // refuses undeclared keys.
  auto value = internal::DecodeStrictPublishJSON(response.body);
  if (!value.ok()) return invalid;
  RestoreResult out;
  std::string revision_id;
  // Read at full width so that the range check sees the real number; narrowing to int first could
  // turn a huge count into a plausible one.
  std::int64_t file_count = 0;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kRefuse);
  reader.String("artifact_slug", out.artifact_slug)
      .String("revision_id", revision_id)
      .Int64("revision_number", out.revision_number)
      .String("manifest_hash", out.manifest_hash)
      .Int64("event_seq", out.event_seq)
      .Int64("file_count", file_count)
      .Int64("total_bytes", out.total_bytes)
      .Int64("restored_from_revision", out.restored_from_revision);
  auto id = internal::ParseAnswerUUID(revision_id);
  // The new revision must directly follow the base. Restoring revision 5 on top of base 12 has to
  // answer revision_number 13 and restored_from_revision 5; anything else means that the answer
  // does not belong to this request.
  if (!reader.Finish().ok() || out.artifact_slug != input.artifact_slug || !id || id->IsNil() ||
      out.revision_number != input.base_revision + 1 || !internal::IsLowerHexDigest(out.manifest_hash) ||
      out.event_seq <= 0 || file_count < 0 || file_count > kMaxRestoreFiles || out.total_bytes < 0 ||
      out.total_bytes > kMaxRestoreBytes || out.restored_from_revision != input.source_revision) {
    return invalid;
  }
  out.revision_id = *id;
  // The narrowing relies on the range check above and must stay after it.
  out.file_count = static_cast<int>(file_count);
  return out;
}

}  // namespace apiclient
