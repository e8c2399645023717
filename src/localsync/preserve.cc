// The preserved paths of an exchange: which protected entries of the old tree are carried into
// the new one, and moving each of them forward and back.
#include <algorithm>

#include "localsync/errors.h"
#include "localsync/journal_validators.h"
#include "localsync/shared_records.h"
#include "localsync/staging_tree.h"
#include "localsync/tree_step.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace localsync {
namespace {

const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

bool MovableEntry(const base::Result<platform::FileInfo>& info) {
  return info.ok() && (platform::IsRealDirectory(*info) || platform::IsRegular(*info));
}

bool Absent(const base::Result<platform::FileInfo>& info) { return !info.ok() && info.error().Is(platform::kNotExist); }

// Creates the destination's parents and moves the entry there; never over an existing entry.
base::Status MoveEntry(const std::string& source, const std::string& destination) {
  RETURN_IF_ERROR(platform::MkdirAll(Policy().Dir(destination), 0700));
  return platform::RenameNoReplace(source, destination);
}

}  // namespace

base::Result<std::vector<std::string>> PreservePlan(const std::string& root, const std::vector<std::string>& ignored) {
  std::vector<std::string> plan;
  for (std::string entry : ignored) {
    if (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (entry.empty() || entry == ".artifact") continue;
    if (!AlreadyCanonicalPath(entry)) return kErrRecoveryRequired;
    plan.push_back(std::move(entry));
  }
  auto backup = platform::Lstat(Policy().Join({root, ".artifact", "backup"}));
  if (backup.ok()) {
    plan.push_back(".artifact/backup");
  } else if (!backup.error().Is(platform::kNotExist)) {
    return kErrRecoveryRequired;
  }
  std::sort(plan.begin(), plan.end());
  std::vector<std::string> compact;
  for (std::string& path : plan) {
    if (!compact.empty()) {
      const std::string& last = compact.back();
      if (path == last || (path.size() > last.size() && path.compare(0, last.size(), last) == 0 &&
                           path[last.size()] == '/')) {
        continue;
      }
    }
    compact.push_back(std::move(path));
  }
  if (compact.size() > kMaxPreservePaths || !ValidPreservePaths(compact)) return kErrRecoveryRequired;
  return compact;
}

base::Status MovePreservedPath(const std::string& old_root, const std::string& staging_root, std::string_view path) {
  std::string source = Policy().Join({old_root, path});
  std::string destination = Policy().Join({staging_root, path});
  if (!MovableEntry(platform::Lstat(source)) || !Absent(platform::Lstat(destination))) return kErrRecoveryRequired;
  RETURN_IF_ERROR(MoveEntry(source, destination));
  return AfterTreeStep("preserved_moved");
}

base::Status RestorePreservedPath(const std::string& old_root, const std::string& staging_root,
                                  std::string_view path) {
  std::string source = Policy().Join({staging_root, path});
  std::string destination = Policy().Join({old_root, path});
  auto from = platform::Lstat(source);
  auto to = platform::Lstat(destination);
  if (Absent(from) && to.ok()) return base::Ok();
  if (!MovableEntry(from) || !Absent(to)) return kErrRecoveryRequired;
  RETURN_IF_ERROR(MoveEntry(source, destination));
  return AfterTreeStep("preserved_restored");
}

}  // namespace localsync
