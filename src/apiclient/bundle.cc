// App bundles: preparing the bundle of a task's app version through the Task API exchange, and
// downloading one of its files, streamed to the caller, who verifies size and digest.
#include <algorithm>

#include "apiclient/client.h"
#include "crypto/hash.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "publicslug/publicslug.h"
#include "task/requests.h"
#include "task/wire.h"

namespace apiclient {
namespace {

const char* kPrepareResponse = "invalid app bundle prepare response";

std::string VersionPath(const uuid::UUID& app_id, const uuid::UUID& version_id) {
  return "/api/apps/" + app_id.String() + "/versions/" + version_id.String();
}

// The answer's members, read with undeclared keys refused at every depth and a repeated key's
// last value counting.
struct PrepareAnswer {
  task::AppBundleManifest manifest;
  std::string manifest_hash, entry, download_token, expires_at;
};

std::optional<PrepareAnswer> ReadPrepareAnswer(std::string_view body) {
  if (body.size() > kMaxAppBundlePrepareBytes) return std::nullopt;
  jsonio::ReadOptions options;
  options.max_bytes = kMaxAppBundlePrepareBytes;
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;
  auto value = jsonio::Parse(body, options);
  if (!value.ok()) return std::nullopt;
  PrepareAnswer a;
  // Undeclared keys are refused because AppBundleManifestHash covers only the four known members
  // of a file; anything extra would go past the hash comparison unnoticed.
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kRefuse);
  reader.Object("manifest", [&](jsonio::ObjectReader& m) { task::ReadAppBundleManifest(m, a.manifest); });
  reader.String("manifest_hash", a.manifest_hash)
      .String("entry", a.entry)
      .String("download_token", a.download_token)
      .String("expires_at", a.expires_at);
  if (!reader.Finish().ok()) return std::nullopt;
  return a;
}

// The order of the checks decides which error a caller sees: digest, token, time and file count
// first, then paths that cannot be held, which have an error of their own, then the entry, the
// files and last the hash. The answer is taken by value so that its checked members can be moved
// into the result.
base::Result<AppBundlePrepareResult> CheckPrepareAnswer(PrepareAnswer a) {
  const base::Error invalid = base::Error::New(kPrepareResponse);
  auto expires = timestamp::Timestamp::Parse(a.expires_at);
  const auto& files = a.manifest.files;
  if (!task::ValidBundleDigest(a.manifest_hash) || !task::ValidBundleToken(a.download_token) || !expires.ok() ||
      expires->IsZero() || files.empty() || files.size() > task::kMaxBundleFiles) {
    return invalid;
  }
  if (!task::ValidAppBundlePaths(files)) return base::Error(task::kErrBundleNotHoldable);
  // A malformed entry makes the answer invalid, while a well-formed one missing from the manifest
  // gets the entry error further down.
  if (!task::ValidAppBundlePath(a.entry)) return invalid;
  if (!task::ValidAppBundleFiles(files)) return base::Error::New("invalid app bundle manifest");
  if (std::none_of(files.begin(), files.end(), [&](const auto& f) { return f.path == a.entry; })) {
    return base::Error::New("invalid app bundle entry");
  }
  auto hash = AppBundleManifestHash(a.manifest);
  if (!hash.ok()) return base::Error::New("invalid app bundle manifest");
  // The hash is computed afresh from the received files, so a manifest that differs in a path,
  // size, digest, type or in the order of its files does not match, and nothing of the answer is
  // returned.
  if (*hash != a.manifest_hash) return base::Error::New("invalid app bundle manifest hash");
  // files refers into a.manifest, so nothing may use it once the manifest has been moved.
  return AppBundlePrepareResult{std::move(a.manifest), std::move(a.manifest_hash), std::move(a.entry),
                                std::move(a.download_token), *expires};
}

}  // namespace

base::Result<std::string> AppBundleManifestHash(const task::AppBundleManifest& manifest) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("files").BeginArray();
  for (const auto& f : manifest.files) {
    w.BeginObject().Key("path").String(f.path).Key("size").Int(f.size).Key("sha256").String(f.sha256);
    w.Key("mime").String(f.mime).EndObject();
  }
  w.EndArray().EndObject();
  ASSIGN_OR_RETURN(std::string json, std::move(w).Finish());
  return crypto::Sha256Hex(json);
}

base::Result<AppBundlePrepareResult> Client::PrepareAppBundle(const base::Context& ctx,
                                                              const AppBundlePrepareInput& input) const {
  if (input.team_id.IsNil() || input.app_id.IsNil() || input.version_id.IsNil() ||
      !publicslug::DecodeWithPrefix("t_", input.task_public_id).ok()) {
    return base::Error::New("invalid app bundle input");
  }
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("team_id").String(input.team_id.String()).Key("task_public_id").String(input.task_public_id).EndObject();
  auto body = std::move(w).Finish();
  if (!body.ok()) return base::Error::New("encode app bundle request");
  auto request = task::NewTaskAPIRequest("POST", VersionPath(input.app_id, input.version_id) + "/bundle/prepare",
                                         std::move(*body), "");
  // TaskAPIExchange takes the result itself, so a failed build is passed on to it rather than
  // handled here; the settings can only be made when there is a request.
  if (request.ok()) {
    request->success_statuses = {200};
    request->max_response_bytes = kMaxAppBundlePrepareBytes;
  }
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, std::move(request)));
  auto answer = ReadPrepareAnswer(response.body);
  if (!answer) return base::Error::New(kPrepareResponse);
  return CheckPrepareAnswer(std::move(*answer));
}

base::Status Client::DownloadAppBundleBlob(const base::Context& ctx, const uuid::UUID& app_id, const uuid::UUID& version_id,
                                           std::string_view sha256, std::string_view token, BodySink& sink) const {
  // The digest becomes part of the path as it stands, so it has to pass its check before the path
  // is built.
  if (app_id.IsNil() || version_id.IsNil() || !task::ValidBundleDigest(sha256) || !task::ValidBundleToken(token)) {
    return base::Error::New("invalid app bundle blob input");
  }
  // Tested after the inputs, so bad input is reported first. Without this test Authorize would add
  // no header and the request would go out without a bearer.
  if (bearer_.empty()) return base::Error::New("authenticated app bundle client is required");
  return DownloadBundleBlob(ctx, VersionPath(app_id, version_id) + "/bundle/blobs/" + std::string(sha256), token, sink,
                            "app bundle blob");
}

}  // namespace apiclient
