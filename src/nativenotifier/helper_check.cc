#include "nativenotifier/helper_check.h"

#include "crypto/hash.h"
#include "nativenotifier/errors.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace nativenotifier {
namespace {

// The open file and its bytes, when the path names a regular file (no link) of 1 to `max`
// bytes and the opened file is the one the first look saw.
base::Result<std::string> ReadOpened(const std::string& path, std::uint64_t max, platform::File& file) {
  auto seen = platform::Lstat(path);
  if (!seen.ok() || !platform::IsRegular(*seen) || seen->size < 1 || seen->size > max) return base::Error(kErrUnavailable);
  auto opened = platform::OpenRegularNoFollow(path);
  if (!opened.ok()) return base::Error(kErrUnavailable);
  auto held = opened->Stat();
  if (!held.ok() || !platform::SameFileState(*seen, *held)) return base::Error(kErrUnavailable);
  auto bytes = opened->ReadAll(max);
  if (!bytes.ok() || bytes->empty() || bytes->size() != held->size) return base::Error(kErrUnavailable);
  file = std::move(opened).value();
  return bytes;
}

}  // namespace

base::Result<VerifiedHelper> ValidatePackagedWindowsHelper(const Profile& profile, const std::string& path,
                                                           bool require_signature) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  if (!profile.Valid() || !paths.IsAbsolute(path)) return base::Error(kErrUnavailable);
  if (paths.Base(path) != platform::ExecutableFileName(profile.windows_helper_name)) return base::Error(kErrUnavailable);
  // Every element exactly as stored and none a link: resolving them all changes nothing.
  auto resolved = platform::RealPath(path);
  if (!resolved.ok() || paths.Clean(*resolved) != paths.Clean(path)) return base::Error(kErrUnavailable);
  VerifiedHelper helper;
  helper.path = paths.Clean(*resolved);
  ASSIGN_OR_RETURN(std::string bytes, ReadOpened(helper.path, kMaxHelperBytes, helper.file));
  if (!platform::IsX64Executable(bytes)) return base::Error(kErrUnavailable);
  if (require_signature && !platform::VerifyExecutableSignature(helper.path).ok()) return base::Error(kErrUnavailable);
  helper.sha256 = crypto::Sha256Hex(bytes);
  return helper;
}

base::Result<std::string> ReadBoundedRegularWindowsFile(const std::string& path, std::uint64_t max_bytes) {
  auto data = platform::ReadStableFile(path, max_bytes);
  if (!data.ok() || data->empty()) return base::Error(kErrUnavailable);
  return data;
}

}  // namespace nativenotifier
