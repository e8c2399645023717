// Keeping a folder made again while the exchange had the root moved away, and finding it again.
#include "localsync/kept_folder.h"

#include <algorithm>
#include <vector>

#include "crypto/hash.h"
#include "encoding/bytes.h"
#include "localsync/native_policy.h"
#include "localsync/state.h"
#include "localsync/unreadable_journal.h"
#include "platform/fs.h"

namespace localsync {
namespace {

constexpr std::string_view kAsideInfix = ".kept-";
constexpr std::size_t kMarkBytes = 6;

// The last part of every name kept for the operation of `journal`, hyphen included: everything
// after the time stamp, whose hyphen is the name's first (the encoded part may hold more).
std::string Mark(const Journal& journal) {
  const crypto::Sha256Digest digest = crypto::Sha256(journal.operation_id);
  const std::string name = BackupName({}, encoding::Bytes(digest.begin(), digest.begin() + kMarkBytes));
  return name.substr(name.find('-'));
}

// The names in `dir` that begin with `prefix` and carry the operation's mark, sorted; none when
// the directory cannot be listed.
std::vector<std::string> MarkedNames(const std::string& dir, std::string_view prefix, const Journal& journal) {
  std::vector<std::string> names;
  auto entries = platform::ReadDir(dir);
  if (!entries.ok()) return names;
  const std::string mark = Mark(journal);
  for (const platform::DirEntry& entry : *entries) {
    if (entry.name.starts_with(prefix) && entry.name.ends_with(mark)) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What was made in the root's place may go among the new tree's backups only when it is a real
// directory of the user's own that a backup may hold.
bool BackupMayHold(const std::string& path) {
  auto info = platform::Lstat(path);
  return info.ok() && platform::IsRealDirectory(*info) && NotOwnedByUser(*info).empty() && BackupTreeValid(path);
}

// The names the operation kept beside the root, of the user's own.
std::vector<std::string> KeptAside(const Control& control, const Journal& journal) {
  std::vector<std::string> names =
      MarkedNames(control.parent, Policy().Base(control.root) + std::string(kAsideInfix), journal);
  std::erase_if(names, [&](const std::string& name) {
    auto info = platform::Lstat(Policy().Join({control.parent, name}));
    return !info.ok() || !NotOwnedByUser(*info).empty();
  });
  return names;
}

std::vector<std::string> KeptInBackups(const Control& control, const Journal& journal) {
  return MarkedNames(Policy().Join({control.root, kMetadataDirName, kBackupName}), "", journal);
}

}  // namespace

std::string KeptFolderName(std::chrono::system_clock::time_point now, const Journal& journal) {
  const std::string name = BackupName(now, {});
  return name.substr(0, name.find('-')) + Mark(journal);
}

std::string KeptAsidePath(const Control& control, std::string_view name) {
  return Policy().Join({control.parent, Policy().Base(control.root) + std::string(kAsideInfix) + std::string(name)});
}

base::Status KeepRemadeFolder(const Control& control, const Journal& journal, std::string_view backups,
                              std::chrono::system_clock::time_point now) {
  // An empty folder of the user's own (one `artifact pull` made for a folder it found missing)
  // holds nothing to keep: it goes, and no backup names it. One that fills meanwhile is not removed.
  if (auto info = platform::Lstat(control.root);
      info.ok() && platform::IsRealDirectory(*info) && NotOwnedByUser(*info).empty()) {
    auto entries = platform::ReadDir(control.root);
    if (entries.ok() && entries->empty() && platform::RemoveDir(control.root).ok()) return base::Ok();
  }
  const std::string name = KeptFolderName(now, journal);
  if (!BackupMayHold(control.root)) return platform::RenameNoReplace(control.root, KeptAsidePath(control, name));
  RETURN_IF_ERROR(platform::MkdirAll(std::string(backups), 0700));
  return platform::RenameNoReplace(control.root, Policy().Join({std::string(backups), name}));
}

std::string KeptAnswer(const Control& control, const Journal& journal, const std::string& own_backup) {
  std::vector<std::string> aside = KeptAside(control, journal);
  if (!aside.empty()) return "../" + aside.back();
  std::vector<std::string> kept = KeptInBackups(control, journal);
  if (kept.empty()) return own_backup;
  if (kept.size() == 1 && own_backup.empty()) return BackupDestination(kept.front());
  return std::string(kMetadataDirName) + "/" + std::string(kBackupName);
}

std::vector<std::string> KeptPlaces(const Control& control, const Journal& journal, const std::string& own_backup) {
  std::vector<std::string> places;
  if (!own_backup.empty()) places.push_back(own_backup);
  for (const std::string& name : KeptInBackups(control, journal)) {
    std::string place = BackupDestination(name);
    if (place != own_backup) places.push_back(std::move(place));
  }
  for (const std::string& name : KeptAside(control, journal)) places.push_back("../" + name);
  return places;
}

void NameKept(Result& result, const Control& control, const Journal& journal, const std::string& own_backup) {
  result.backup = KeptAnswer(control, journal, own_backup);
  std::vector<std::string> places = KeptPlaces(control, journal, own_backup);
  if (places.size() > 1) result.backups = std::move(places);
}

}  // namespace localsync
