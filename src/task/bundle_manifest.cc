// Bundle paths and manifests.
#include "task/bundle_manifest.h"

#include <algorithm>
#include <set>

#include "content/content.h"
#include "jsonio/object_reader.h"
#include "task/wire.h"
#include "unicode/unicode.h"

namespace task {
namespace {

bool ValidSegment(std::string_view segment) {
  // The empty test has to come first, because back() needs at least one character.
  if (segment.empty() || segment == "." || segment == ".." || segment.back() == '.' || segment.back() == ' ') {
    return false;
  }
  bool control = std::any_of(segment.begin(), segment.end(), [](char c) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would count
    // as below 0x20 without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  // These paths become files on disk, where Windows reserves a device name whatever follows its
  // first dot.
  return !control && !content::WindowsDeviceName(segment);
}

bool ValidMime(std::string_view mime) { return !mime.empty() && TrimSpace(mime) == mime; }

}  // namespace

bool ValidAppBundlePath(std::string_view path) {
  if (path.empty() || !unicode::ValidUTF8(path) || !unicode::IsNFC(path) || TrimSpace(path) != path) return false;
  if (path.find_first_of("\\:") != std::string_view::npos || path.front() == '/') return false;
  // Every segment non-empty and neither "." nor "..": lexical cleaning then leaves the path as it is.
  std::size_t start = 0;
  // Checks the piece up to each "/" and then the last piece. For "a//b" the second piece is empty
  // and refused; for "a/" the start ends up at the path's size, which gives an empty last piece,
  // refused as well.
  while (true) {
    std::size_t end = path.find('/', start);
    if (!ValidSegment(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool ValidAppBundlePaths(std::span<const AppBundleFile> files) {
  return std::all_of(files.begin(), files.end(), [](const AppBundleFile& f) { return ValidAppBundlePath(f.path); });
}

void ReadAppBundleManifest(jsonio::ObjectReader& reader, AppBundleManifest& manifest) {
  reader.Objects("files", [&](jsonio::ObjectReader& f) {
    auto& file = manifest.files.emplace_back();
    f.String("path", file.path).Int64("size", file.size).String("sha256", file.sha256).String("mime", file.mime);
  });
}

bool ValidBundleDigest(std::string_view digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidBundleToken(std::string_view token) {
  return token.size() == 43 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

bool ValidAppBundleFiles(std::span<const AppBundleFile> files) {
  std::set<std::string> lowered;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const AppBundleFile& f = files[i];
    if (!ValidAppBundlePath(f.path) || f.size < 0 || f.size > kMaxBundleFileBytes || !ValidBundleDigest(f.sha256) ||
        !ValidMime(f.mime)) {
      return false;
    }
    // Strict order already rules out equal paths, so the set below catches those that differ only
    // in case: "A.txt" before "a.txt" passes here and fails there.
    if (i > 0 && !(files[i - 1].path < f.path)) return false;
    auto lower = unicode::ToLower(f.path);
    if (!lower.ok() || !lowered.insert(*lower).second) return false;
    // Both numbers are already within their limits, so the sum is at most 125,829,120 and cannot
    // overflow. Five files of the largest size fill the total exactly; one more byte is refused.
    if (total + f.size > kMaxBundleBytes) return false;
    total += f.size;
  }
  return true;
}

}  // namespace task
