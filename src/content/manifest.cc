// Building a manifest (normalised, checked, sorted, written in its exact JSON form and hashed) and
// the digest of a list of deletions.
#include <algorithm>
#include <unordered_map>

#include "content/content.h"
#include "content/text_rules.h"
#include "crypto/hash.h"
#include "encoding/hex.h"
#include "jsonio/write.h"
#include "unicode/unicode.h"

namespace content {
namespace {

constexpr std::size_t kMaxMIMETypeBytes = 255;
constexpr std::string_view kEmptyListJSON = "[]";
// SHA-256 of "[]", so the empty manifest needs no hashing.
constexpr std::string_view kEmptyListHash = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

bool ValidDigest(std::string_view digest) { return digest.size() == 64 && encoding::IsLowerHex(digest); }

bool ValidMIMEType(std::string_view mime_type) {
  return !mime_type.empty() && mime_type.size() <= kMaxMIMETypeBytes && internal::IsControlFreeUTF8(mime_type);
}

base::Result<File> normalizeFile(const File& file) {
  ASSIGN_OR_RETURN(std::string path, CanonicalPath(file.path));
  if (!ValidDigest(file.sha256) || file.size < 0) return domain::kErrInvalidMetadata;
  if (file.size > kMaxBlobBytes) return domain::kErrQuotaExceeded;
  if (!ValidMIMEType(file.mime_type)) return domain::kErrInvalidMetadata;
  return File{std::move(path), file.sha256, file.size, file.mime_type};
}

// The manifest's own string form: only `"`, `\` and control bytes are escaped, every other byte
// is copied, so the service and this program agree byte for byte.
void appendJSONString(std::string& out, std::string_view text) {
  jsonio::AppendString(out, text, jsonio::Escaping::kMinimal);
}

std::string encodeFiles(const std::vector<File>& files) {
  std::string out = "[";
  for (const File& file : files) {
    if (out.size() > 1) out += ',';
    out += R"({"path":)";
    appendJSONString(out, file.path);
    out += R"(,"sha256":)";
    appendJSONString(out, file.sha256);
    out += R"(,"size":)";
    out += std::to_string(file.size);
    out += R"(,"mime_type":)";
    appendJSONString(out, file.mime_type);
    out += '}';
  }
  out += ']';
  return out;
}

std::string hashBytes(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

bool HasEqualNeighbours(const std::vector<std::string>& sorted_paths) {
  return std::adjacent_find(sorted_paths.begin(), sorted_paths.end()) != sorted_paths.end();
}

}  // namespace

Manifest::Manifest() : json_(kEmptyListJSON), hash_(kEmptyListHash) {}

base::Result<Manifest> BuildManifest(std::span<const File> files) {
  if (files.size() > static_cast<std::size_t>(kMaxManifestFiles)) return domain::kErrQuotaExceeded;
  Manifest manifest;
  manifest.files_.reserve(files.size());
  // Folded path -> canonical path of the first file that had it.
  std::unordered_map<std::string, std::string> folded_paths;
  for (const File& given : files) {
    ASSIGN_OR_RETURN(File file, normalizeFile(given));
    if (manifest.total_bytes_ + file.size > kMaxManifestBytes) return domain::kErrQuotaExceeded;
    auto folded = unicode::FullCaseFold(file.path);
    if (!folded.ok()) return domain::kErrInvalidPath;
    auto [seen, inserted] = folded_paths.emplace(std::move(folded).value(), file.path);
    if (!inserted && seen->second != file.path) return domain::kErrInvalidPath;
    manifest.total_bytes_ += file.size;
    manifest.files_.push_back(std::move(file));
  }
  std::sort(manifest.files_.begin(), manifest.files_.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  auto same_path = [](const File& a, const File& b) { return a.path == b.path; };
  if (std::adjacent_find(manifest.files_.begin(), manifest.files_.end(), same_path) != manifest.files_.end()) {
    return domain::kErrInvalidPath;
  }
  manifest.json_ = encodeFiles(manifest.files_);
  manifest.hash_ = hashBytes(manifest.json_);
  return manifest;
}

bool SameContent(const File& a, const File& b) {
  return a.path == b.path && a.sha256 == b.sha256 && a.size == b.size;
}

bool SameContent(const Manifest& a, const Manifest& b) {
  return std::equal(a.files().begin(), a.files().end(), b.files().begin(), b.files().end(),
                    [](const File& x, const File& y) { return SameContent(x, y); });
}

base::Result<DeletionDigest> DeletionHash(std::span<const std::string> paths) {
  std::vector<std::string> canonical;
  canonical.reserve(paths.size());
  for (const std::string& path : paths) {
    ASSIGN_OR_RETURN(std::string normalized, CanonicalPath(path));
    canonical.push_back(std::move(normalized));
  }
  std::sort(canonical.begin(), canonical.end());
  if (HasEqualNeighbours(canonical)) return domain::kErrInvalidPath;
  DeletionDigest digest{"[", ""};
  for (const std::string& path : canonical) {
    if (digest.json.size() > 1) digest.json += ',';
    appendJSONString(digest.json, path);
  }
  digest.json += ']';
  digest.hash = hashBytes(digest.json);
  return digest;
}

}  // namespace content
