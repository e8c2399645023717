// Where each host is installed, and the search through its packages and folders.
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "hostlaunch/hostlaunch.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace hostlaunch {
namespace {

using platform::KnownFolder;

// A family answering more packages than this is not trusted to be the host's.
constexpr std::size_t kMaxPackagesPerFamily = 32;

// Built on the first call and kept for the rest of the run, so spans and pointers into the list
// stay valid. The order of families, paths and folders is the search priority, so moving an entry
// can change which installation is started.
const std::vector<HostCandidates>& Candidates() {
  static const std::vector<HostCandidates> candidates = {
      {"dudorazed",
       {},
       {{KnownFolder::kProgramFiles, "Zaduzid\\DudoRazed\\DudoRazed.exe"},
        {KnownFolder::kProgramFiles, "DudoRazed\\DudoRazed.exe"},
        {KnownFolder::kUserProgramFiles, "DudoRazed\\DudoRazed.exe"},
        {KnownFolder::kLocalAppData, "DudoRazed\\DudoRazed.exe"}}},
      {"claude",
       {{"Claude_pzs8sxrjxfjjc", {"app\\Claude.exe", "Claude.exe"}}},
       {{KnownFolder::kLocalAppData, "AnthropicClaude\\claude.exe"},
        {KnownFolder::kUserProgramFiles, "Claude\\Claude.exe"},
        {KnownFolder::kProgramFiles, "Anthropic\\Claude\\Claude.exe"}}},
      {"codex",
       {{"OpenAI.Codex_2p2nqsd0c76g0", {"app\\ChatGPT.exe", "app\\Codex.exe"}},
        {"OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0", {"app\\ChatGPT.exe"}}},
       {{KnownFolder::kLocalAppData, "OpenAI\\ChatGPT\\ChatGPT.exe"},
        {KnownFolder::kUserProgramFiles, "OpenAI\\ChatGPT\\ChatGPT.exe"},
        {KnownFolder::kLocalAppData, "OpenAI\\Codex\\Codex.exe"},
        {KnownFolder::kProgramFiles, "OpenAI\\ChatGPT\\ChatGPT.exe"}}},
  };
  return candidates;
}

const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

// Comparing with the cleaned form refuses a path that would need normalising instead of silently
// repairing it.
bool AbsoluteClean(const std::string& path) {
  return !path.empty() && Policy().IsAbsolute(path) && Policy().Clean(path) == path;
}

// `base` joined with the "\"-separated elements of `relative`.
std::string JoinRelative(const std::string& base, std::string_view relative) {
  // The elements are views into `base` and `relative`, so both must stay alive until Join returns.
  std::vector<std::string_view> elements{base};
  for (std::size_t start = 0;;) {
    std::size_t separator = relative.find('\\', start);
    // With no further separator the length is npos, which takes the rest. "app\Claude.exe" gives
    // "app" and then "Claude.exe".
    elements.push_back(relative.substr(start, separator == std::string_view::npos ? separator : separator - start));
    if (separator == std::string_view::npos) break;
    start = separator + 1;
  }
  return Policy().Join(elements);
}

// An existing, non-empty regular file that is not a link.
bool InstalledExecutable(const std::string& path) {
  if (!AbsoluteClean(path)) return false;
  auto info = platform::Lstat(path);
  return info.ok() && platform::IsRegular(*info) && info->size > 0;
}

// The name part and publisher id of a family name ("name_publisher"), split at the last "_".
std::optional<std::pair<std::string_view, std::string_view>> SplitFamily(std::string_view family_name) {
  std::size_t underscore = family_name.rfind('_');
  // Both halves must be non-empty, since the callers build their prefix and suffix tests from
  // them. The views returned point into `family_name`.
  if (underscore == std::string_view::npos || underscore == 0 || underscore + 1 == family_name.size()) {
    return std::nullopt;
  }
  return std::make_pair(family_name.substr(0, underscore), family_name.substr(underscore + 1));
}

using Version = std::array<std::uint32_t, 4>;

// The four-part version after the name part, as in "Name_1.2.3.4_x64__publisher".
std::optional<Version> PackageVersion(std::string_view full_name, std::string_view family_name) {
  auto split = SplitFamily(family_name);
  if (!split) return std::nullopt;
  const std::string prefix = std::string(split->first) + "_";
  if (!full_name.starts_with(prefix)) return std::nullopt;
  std::string_view text = full_name.substr(prefix.size());
  text = text.substr(0, text.find('_'));
  Version version{};
  std::size_t part = 0;
  for (std::size_t start = 0;; ++part) {
    std::size_t dot = text.find('.', start);
    std::string_view digits = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The test on `part` guards the write below: a fifth part, as in "1.2.3.4.5", returns before
    // it could index past the array. Empty parts, numbers too large for 32 bits and values above
    // 65535 also make the whole version invalid.
    if (part == version.size() || digits.empty() || !all_digits || ec != std::errc() ||
        end != digits.data() + digits.size() || n > 65535) {
      return std::nullopt;
    }
    version[part] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Leaving the loop by break skips the increment, so `part` is the index of the last part
  // written. "1.2.3" ends at 2 and is refused.
  if (part + 1 != version.size()) return std::nullopt;
  return version;
}

// Positive when `a` comes first in the search.
int ComparePackages(std::string_view a, std::string_view b, std::string_view family_name) {
  auto va = PackageVersion(a, family_name);
  auto vb = PackageVersion(b, family_name);
  if (va.has_value() != vb.has_value()) return va ? 1 : -1;
  const Version zero{};
  if (auto order = va.value_or(zero) <=> vb.value_or(zero); order != 0) return order > 0 ? 1 : -1;
  // The tie-break by name makes the result independent of the order in which the system lists the
  // packages.
  return a == b ? 0 : (a > b ? 1 : -1);
}

// The install folders of a family's packages, in search order.
std::vector<std::string> PackagePaths(const PackageCandidate& candidate, const InstallQueries& queries) {
  // Calling an empty std::function throws, so a missing query counts as no packages and the search
  // goes on to the folders.
  if (!queries.package_full_names || !queries.package_path) return {};
  auto listed = queries.package_full_names(candidate.family_name);
  // A family over the limit is dropped whole, not cut to the first 32 names.
  if (!listed.ok() || listed->empty() || listed->size() > kMaxPackagesPerFamily) return {};
  std::vector<std::string> names;
  for (std::string& name : *listed) {
    if (PackageBelongsToFamily(name, candidate.family_name)) names.push_back(std::move(name));
  }
  SortByPackageVersion(names, candidate.family_name);
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    auto path = queries.package_path(name);
    // A package whose folder cannot be found or is not a clean absolute path is passed over, which
    // lets an older package of the family be tried.
    if (path.ok() && AbsoluteClean(*path)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

std::span<const HostCandidates> CompiledCandidates() { return Candidates(); }

bool PackageBelongsToFamily(std::string_view full_name, std::string_view family_name) {
  auto split = SplitFamily(family_name);
  if (!split) return false;
  // For the family "Claude_pzs8sxrjxfjjc" the name must start with "Claude_" and end with
  // "_pzs8sxrjxfjjc". The middle is not examined; a malformed version there only sorts the package
  // last.
  return full_name.starts_with(std::string(split->first) + "_") && full_name.ends_with("_" + std::string(split->second));
}

void SortByPackageVersion(std::vector<std::string>& full_names, std::string_view family_name) {
  // The strict "greater than 0" makes equal names compare false both ways, as std::stable_sort
  // requires.
  std::stable_sort(full_names.begin(), full_names.end(), [&](const std::string& a, const std::string& b) {
    return ComparePackages(a, b, family_name) > 0;
  });
}

// The loops nest by family, then package, then relative path. An older package of the first family
// therefore wins over a newer one of the second, and inside one package the listed paths decide.
base::Result<std::string> ResolveExecutable(const HostCandidates& candidates, const InstallQueries& queries) {
  for (const PackageCandidate& package : candidates.packages) {
    for (const std::string& root : PackagePaths(package, queries)) {
      for (std::string_view relative : package.relative_paths) {
        std::string path = JoinRelative(root, relative);
        if (InstalledExecutable(path)) return path;
      }
    }
  }
  for (const FolderCandidate& folder : candidates.folders) {
    // A missing query ends the folder search, as no later entry could succeed, while one folder
    // that cannot be resolved only skips its own entry.
    if (!queries.known_folder) break;
    auto base = queries.known_folder(folder.folder);
    if (!base.ok()) continue;
    std::string path = JoinRelative(*base, folder.relative_path);
    if (InstalledExecutable(path)) return path;
  }
  return kErrHostUnavailable;
}

InstallQueries SystemInstallQueries() {
  return {[](std::string_view family) { return platform::PackageFullNames(family); },
          [](std::string_view full_name) { return platform::PackagePath(full_name); },
          [](platform::KnownFolder folder) { return platform::KnownFolderPath(folder); }};
}

}  // namespace hostlaunch
