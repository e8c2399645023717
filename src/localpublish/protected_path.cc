// Segments are compared after Unicode lower-casing, so `.GIT` and `Node_Modules` are protected on
// file systems that fold case as well as on those that do not.
#include "localpublish/protected_path.h"

#include <array>
#include <string>
#include <vector>

#include "unicode/unicode.h"

namespace localpublish {
namespace {

constexpr std::array<std::string_view, 4> kProtectedSegments{".git", ".artifact", "node_modules", ".dudorazed-ai"};

constexpr std::array<std::string_view, 10> kProtectedFileNames{
    ".env", ".git", "id_dsa", "id_rsa", "id_ecdsa", "id_ed25519", ".artifact", ".ds_store", ".dudorazed-ai",
    "credentials.json"};

constexpr std::array<std::string_view, 8> kProtectedFilePatterns{
    ".env.*", "*.pem", "*.key", "service-account*.json", "*.tmp", "*.temp", "~$*", "*~"};

// Runs of path segments (lower-cased) under which tools keep credentials and keys.
constexpr std::string_view kCredentialSegments[][2] = {
    {".ssh", ""},         {".gnupg", ""},  {".netrc", ""}, {".git-credentials", ""}, {".aws", ""},
    {".azure", ""},       {".kube", ""},   {".npmrc", ""}, {".pypirc", ""},          {".pgpass", ""},
    {".password-store", ""}, {".vault-token", ""}, {".config", "gcloud"}, {".config", "gh"},
    {".docker", "config.json"},
};

// Shell matching where `*` stands for any run of bytes and every other byte for itself.
bool MatchPattern(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view value) {
  for (std::string_view name : names) {
    if (name == value) return true;
  }
  return false;
}

// The path's segments, separators of either kind, each lower-cased.
std::vector<std::string> LowerSegments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find_first_of("/\\", start);
    segments.push_back(LowerUnicode(path.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

}  // namespace

std::string LowerUnicode(std::string_view text) {
  auto lower = unicode::ToLower(text);
  return lower.ok() ? *lower : std::string(text);
}

bool IsCredentialSource(std::string_view path) {
  std::vector<std::string> segments = LowerSegments(path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (const auto& run : kCredentialSegments) {
      if (segments[i] != run[0]) continue;
      if (run[1].empty() || (i + 1 < segments.size() && segments[i + 1] == run[1])) return true;
    }
  }
  return false;
}

bool IsProtectedPath(std::string_view path, bool is_directory) {
  std::string slash(path);
  for (char& c : slash) {
    if (c == '\\') c = '/';
  }
  std::string last;
  std::size_t start = 0;
  while (true) {
    std::size_t end = slash.find('/', start);
    std::string segment = LowerUnicode(std::string_view(slash).substr(start, end - start));
    if (OneOf(kProtectedSegments, segment)) return true;
    if (end == std::string::npos) {
      last = std::move(segment);
      break;
    }
    start = end + 1;
  }
  if (is_directory) return false;
  if (OneOf(kProtectedFileNames, last)) return true;
  for (std::string_view pattern : kProtectedFilePatterns) {
    if (MatchPattern(pattern, last)) return true;
  }
  return false;
}

}  // namespace localpublish
