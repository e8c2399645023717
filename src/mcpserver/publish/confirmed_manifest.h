// The manifest a publish's change set names, kept beside its journal from the request on. By then
// every blob is on the service, so a replay after a crash needs exactly this manifest, whatever
// the person has done to the folder since. It is one small file in the control directory's
// `staging-root`, in the form of the workspace's baseline record, written and flushed once. A
// control directory left by an earlier build holds a copy of the confirmed files there instead,
// which still serves.
#pragma once

#include <string_view>

#include "base/result.h"
#include "content/content.h"
#include "localsync/control.h"

namespace mcpserver::publish {

inline constexpr std::string_view kConfirmedManifestName = "confirmed-manifest.json";

// Replaces `staging-root` with a folder holding only the manifest's file; the file and both folders
// are flushed. Callers hold the workspace lock.
base::Status KeepConfirmedManifest(const localsync::Control& control, const content::Manifest& manifest);

// The manifest kept beside the journal whose hash is `manifest_hash`: the file KeepConfirmedManifest
// wrote, or a copy of the confirmed files that ignores nothing. kErrRecoveryRequired when neither
// is there intact.
base::Result<content::Manifest> LoadConfirmedManifest(const localsync::Control& control,
                                                      std::string_view manifest_hash);

}  // namespace mcpserver::publish
