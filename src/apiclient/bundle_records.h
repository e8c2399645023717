// Records of app bundles: preparing the bundle of a task's app version and the manifest hash
// that ties the answer together. The manifest record and the path rule are the task
// component's, shared with task update bundles.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "task/bundle_manifest.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace apiclient {

// The answer is read from at most this many bytes (one more shows it is too large).
inline constexpr std::size_t kMaxAppBundlePrepareBytes = 8'388'608;

// Body keys in order: "team_id", "task_public_id"; the app and version ids are in the path.
struct AppBundlePrepareInput {
  uuid::UUID team_id;
  std::string task_public_id;  // "t_" public id
  uuid::UUID app_id;
  uuid::UUID version_id;
};

// Answer keys: "manifest" ({"files": [...]}), "manifest_hash", "entry", "download_token",
// "expires_at".
struct AppBundlePrepareResult {
  task::AppBundleManifest manifest;  // as received
  std::string manifest_hash;        // AppBundleManifestHash of the manifest
  std::string entry;                // one of the manifest's paths, byte for byte
  std::string download_token;       // 43 base64url characters, sent as X-Voraveva-Bundle-Token
  timestamp::Timestamp expires_at;  // until when the token is good
};

// Lower-case hex SHA-256 of {"files":[{"path":…,"size":…,"sha256":…,"mime":…},…]} written
// compactly with the standard escaping (<, > and & as \u003c, \u003e, \u0026). Not the content
// manifest hash, whose keys and escaping differ.
base::Result<std::string> AppBundleManifestHash(const task::AppBundleManifest& manifest);

}  // namespace apiclient
