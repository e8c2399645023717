#include "nativenotifier/helper_check.h"

#include <string_view>

#include "crypto/file_hash.h"
#include "nativenotifier/errors.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace nativenotifier {
namespace {

// What is checked of a helper's bytes: its leading header and the digest of the whole.
struct HelperImage {
  std::string header;  // the first ExecutableHeaderBytes() bytes, or all of a shorter file
  std::string sha256;
};

// The image of the file at `path`, when the path names a regular file (no link) of 1 to `max`
// bytes that nobody but the user and the system can change, and the opened file is the one the
// first look saw, holding exactly the bytes it said. For a start the file is read once into a
// sealed copy, which is hashed and handed back in `copy`; a query hashes the file itself. Hashed
// a piece at a time: a helper is tens of mebibytes and is checked before every start.
base::Result<HelperImage> ReadChecked(const std::string& path, std::uint64_t max, HelperUse use,
                                      platform::File& copy) {
  auto seen = platform::Lstat(path);
  if (!seen.ok() || !platform::IsRegular(*seen) || seen->size < 1 || seen->size > max ||
      !platform::WritableOnlyByUserOrSystem(*seen)) {
    return base::Error(kErrUnavailable);
  }
  auto opened = platform::OpenRegularNoFollow(path);
  if (!opened.ok()) return base::Error(kErrUnavailable);
  auto held = opened->Stat();
  if (!held.ok() || !platform::SameFileState(*seen, *held) || held->uid != seen->uid) {
    return base::Error(kErrUnavailable);
  }
  platform::File hashed = std::move(opened).value();
  if (use == HelperUse::kStart) {
    auto sealed = platform::SealedCopy(hashed, max);
    if (!sealed.ok()) return base::Error(kErrUnavailable);
    hashed = std::move(sealed).value();
  }
  HelperImage image;
  const std::size_t header_bytes = platform::ExecutableHeaderBytes();
  auto digest = crypto::Sha256OfFile(hashed, max, [&](std::string_view piece) {
    if (image.header.size() < header_bytes) image.header.append(piece.substr(0, header_bytes - image.header.size()));
  });
  if (!digest.ok() || digest->bytes_read == 0 || digest->bytes_read > max || digest->bytes_read != held->size) {
    return base::Error(kErrUnavailable);
  }
  if (use == HelperUse::kStart) {
    if (!hashed.Seek(0).ok()) return base::Error(kErrUnavailable);
    copy = std::move(hashed);
  }
  image.sha256 = std::move(digest->sha256);
  return image;
}

}  // namespace

base::Result<VerifiedHelper> ValidatePackagedWindowsHelper(const Profile& profile, const std::string& path,
                                                           bool require_signature, HelperUse use) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  if (!profile.Valid() || !paths.IsAbsolute(path)) return base::Error(kErrUnavailable);
  if (paths.Base(path) != platform::ExecutableFileName(profile.windows_helper_name)) return base::Error(kErrUnavailable);
  // Every element as stored, up to the letter case a file system that folds it ignores (resolving
  // them all leads nowhere else: a program started through its path typed in capitals finds its
  // own notifier), and none a link, a junction included, which resolving keeps. The name itself
  // exactly as stored.
  auto resolved = platform::RealPath(path);
  if (!resolved.ok() || paths.IdentityKey(*resolved) != paths.IdentityKey(path)) return base::Error(kErrUnavailable);
  auto linked = platform::LinkOnPath(*resolved);
  if (!linked.ok() || *linked) return base::Error(kErrUnavailable);
  VerifiedHelper helper;
  helper.path = paths.Clean(*resolved);
  if (paths.Base(helper.path) != platform::ExecutableFileName(profile.windows_helper_name)) {
    return base::Error(kErrUnavailable);
  }
  // The folder the notifier starts in is where Windows looks first for the libraries it loads:
  // one that others may write into could hand it theirs, whatever the notifier's own bytes are.
  auto folder = platform::Lstat(paths.Dir(helper.path));
  if (!folder.ok() || !platform::IsRealDirectory(*folder) || !platform::WritableOnlyByUserOrSystem(*folder)) {
    return base::Error::Join(kErrUnavailable, base::Error(kErrHelperFolderOpen));
  }
  ASSIGN_OR_RETURN(HelperImage image, ReadChecked(helper.path, kMaxHelperBytes, use, helper.file));
  if (!platform::IsX64Executable(image.header)) return base::Error(kErrUnavailable);
  if (require_signature && !platform::VerifyExecutableSignature(helper.path).ok()) return base::Error(kErrUnavailable);
  helper.sha256 = std::move(image.sha256);
  return helper;
}

base::Result<std::string> ReadBoundedRegularWindowsFile(const std::string& path, std::uint64_t max_bytes) {
  auto data = platform::ReadStableFile(path, max_bytes);
  if (!data.ok() || data->empty()) return base::Error(kErrUnavailable);
  return data;
}

}  // namespace nativenotifier
