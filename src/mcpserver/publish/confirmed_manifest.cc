#include "mcpserver/publish/confirmed_manifest.h"

#include <string>

#include "localpublish/scanner.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/state.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace mcpserver::publish {
namespace {

// The kept file, when it is there and names exactly `manifest_hash`.
base::Result<content::Manifest> ReadKeptFile(const std::string& staging, std::string_view manifest_hash) {
  const std::string path = platform::NativePolicy().Join({staging, kConfirmedManifestName});
  ASSIGN_OR_RETURN(std::string bytes, platform::ReadFileNoFollow(path, localsync::kMaxBaselineBytes));
  ASSIGN_OR_RETURN(localsync::Baseline kept, localsync::DecodeBaseline(bytes));
  if (kept.schema_version != localsync::kBaselineSchema || !kept.files_present || kept.manifest_hash != manifest_hash) {
    return localsync::kErrRecoveryRequired;
  }
  ASSIGN_OR_RETURN(content::Manifest manifest, content::BuildManifest(kept.files));
  if (manifest.files() != kept.files || manifest.hash() != manifest_hash) return localsync::kErrRecoveryRequired;
  return manifest;
}

}  // namespace

base::Status KeepConfirmedManifest(const localsync::Control& control, const content::Manifest& manifest) {
  // Revision 0: the service numbers the revision only when it commits the change set.
  localsync::Baseline kept;
  kept.manifest_hash = manifest.hash();
  kept.files = manifest.files();
  ASSIGN_OR_RETURN(std::string bytes, localsync::EncodeBaseline(kept));
  RETURN_IF_ERROR(localsync::RemoveControlledTree(control, localsync::kStagingRootName));
  const std::string staging = localsync::ControlEntry(control, localsync::kStagingRootName);
  RETURN_IF_ERROR(platform::Mkdir(staging, 0700));
  RETURN_IF_ERROR(platform::WriteFileAtomic(staging, std::string(kConfirmedManifestName), bytes));
  return platform::SyncDir(control.path);
}

base::Result<content::Manifest> LoadConfirmedManifest(const localsync::Control& control,
                                                      std::string_view manifest_hash) {
  const std::string staging = localsync::ControlEntry(control, localsync::kStagingRootName);
  if (base::Result<content::Manifest> kept = ReadKeptFile(staging, manifest_hash); kept.ok()) return kept;
  base::Result<localpublish::Snapshot> copy = localpublish::Scanner().ScanDigests(staging);
  if (!copy.ok() || !copy->ignored.empty() || copy->manifest.hash() != manifest_hash) {
    return localsync::kErrRecoveryRequired;
  }
  return std::move(copy->manifest);
}

}  // namespace mcpserver::publish
