// Making a task snapshot: the checks of what is already there, the repair of a preparation that
// stopped between its two renames, the take-over of one made for an earlier installation of the
// same user, the downloads into a temporary root and the commit.
#include <algorithm>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "mcpserver/task/app_snapshot.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace mcpserver {
namespace {

constexpr std::string_view kTempRootPrefix = ".root.tmp-";
constexpr std::string_view kTempStatePrefix = ".state.tmp-";
// An incomplete root holding only the bundle's files is kept under this prefix, never swept.
constexpr std::string_view kSetAsidePrefix = ".root.incomplete-";
constexpr std::string_view kPrepareLockName = ".prepare.lock";
constexpr int kNameAttempts = 16;

// Whether `name` is `prefix` followed by decimal digits: only such names are this program's own
// temporary entries.
bool OwnTemporaryName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> RandomName(std::string_view prefix, crypto::RandomSource* random) {
  ASSIGN_OR_RETURN(encoding::Bytes bytes, random != nullptr ? crypto::RandomBytes(*random, 8) : crypto::RandomBytes(8));
  std::uint64_t n = 0;
  for (std::uint8_t b : bytes) n = (n << 8) | b;
  return std::string(prefix) + std::to_string(n);
}

// Removes an entry of the task directory on the way out unless released.
class EntryGuard {
 public:
  EntryGuard(const platform::Directory& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  ~EntryGuard() {
    if (!name_.empty()) base::ConsumeError(dir_.RemoveChildTree(name_));
  }
  void Release() { name_.clear(); }

 private:
  const platform::Directory& dir_;
  std::string name_;
};

// Whether the entry is there, looked at without following links; nothing for a failed look.
std::optional<bool> Present(const base::Result<platform::FileInfo>& info) {
  if (info.ok()) return true;
  if (info.error().Is(platform::kNotExist)) return false;
  return std::nullopt;
}

// Removes what an interrupted preparation of this program left: only names of its own pattern.
void SweepTemporaryEntries(const platform::Directory& task_dir) {
  base::Result<std::vector<platform::DirEntry>> entries = task_dir.Entries();
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : *entries) {
    if (OwnTemporaryName(entry.name, kTempRootPrefix) || OwnTemporaryName(entry.name, kTempStatePrefix)) {
      base::ConsumeError(task_dir.RemoveChildTree(entry.name));
    }
  }
}

// Creates a new entry named `prefix` and a random number, exclusively; answers its name.
template <class Create>
base::Result<std::string> CreateNamed(std::string_view prefix, crypto::RandomSource* random, Create create) {
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::string name, RandomName(prefix, random));
    base::Status made = create(name);
    if (made.ok()) return name;
    if (!made.error().Is(platform::kExist) || attempt + 1 >= kNameAttempts) return made.error();
  }
}

// Downloads one bundle file into a new file below the temporary root, hashing what it writes.
base::Status DownloadFile(const platform::Directory& temp_root, const task::AppBundleFile& file,
                          SnapshotFileSink& fetch) {
  ASSIGN_OR_RETURN(platform::File out, CreateSnapshotFile(temp_root, file.path));
  const auto limit = static_cast<std::uint64_t>(file.size) + 1;
  std::uint64_t written = 0;
  crypto::Sha256Hasher hasher;
  base::Status fetched = fetch.Fetch(file, [&](std::string_view bytes) -> base::Status {
    bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - written)));
    RETURN_IF_ERROR(out.WriteAll(bytes));
    hasher.Update(bytes);
    written += bytes.size();
    if (written > static_cast<std::uint64_t>(file.size)) return kErrBundleFileIntegrity;
    return base::Ok();
  });
  base::Status synced = fetched.ok() ? out.Sync() : base::Status(base::Ok());
  base::Status closed = out.Close();
  crypto::Sha256Digest digest = hasher.Finish();
  if (!fetched.ok() || !synced.ok() || !closed.ok() || written != static_cast<std::uint64_t>(file.size) ||
      encoding::HexEncode(digest) != file.sha256) {
    return kErrBundleFileIntegrity;
  }
  return base::Ok();
}

bool StoppedAt([[maybe_unused]] const MaterializeRequest& r, [[maybe_unused]] std::string_view checkpoint) {
#if defined(MORVANE_TEST_HOOKS)
  return r.checkpoint && !r.checkpoint(checkpoint).ok();
#else
  return false;
#endif
}

// Writes `state` into a new temporary state file of the task directory; answers its name.
base::Result<std::string> WriteTemporaryState(const platform::Directory& task_dir, const SnapshotState& state,
                                              crypto::RandomSource* random) {
  const std::string bytes = state.Encode();
  return CreateNamed(kTempStatePrefix, random, [&](const std::string& name) {
    base::Result<platform::File> file = task_dir.CreateChildExclusive(name, 0600);
    if (!file.ok()) return base::Status(file.error());
    base::Status written = file->WriteAll(bytes);
    if (written.ok()) written = file->Sync();
    base::Status closed = file->Close();
    if (!written.ok() || !closed.ok()) {
      base::ConsumeError(task_dir.RemoveChild(name));
      return written.ok() ? closed : written;
    }
    return base::Status(base::Ok());
  });
}

std::string SnapshotRootPath(const MaterializeRequest& r) {
  std::vector<std::string_view> parts{r.control_root};
  for (const std::string& c : r.components) parts.push_back(c);
  parts.push_back(kSnapshotRootName);
  return platform::NativePolicy().Join(parts);
}

// The writing part, under the task directory's lock, with neither `root` nor `state.json` there.
MaterializeOutcome WriteSnapshot(const MaterializeRequest& r, const platform::Directory& task_dir) {
  base::Result<std::string> temp_root_name = CreateNamed(kTempRootPrefix, r.random, [&](const std::string& name) {
    return task_dir.MakeChild(name, 0700);
  });
  if (!temp_root_name.ok()) return MaterializeOutcome::kUnavailable;
  EntryGuard temp_root_guard(task_dir, *temp_root_name);
  base::Result<platform::Directory> temp_root = task_dir.OpenChild(*temp_root_name);
  if (!temp_root.ok() || !temp_root->Chmod(0700).ok()) return MaterializeOutcome::kUnavailable;
  for (const task::AppBundleFile& file : r.files) {
    if (r.fetch == nullptr || !DownloadFile(*temp_root, file, *r.fetch).ok()) return MaterializeOutcome::kDownloadFailed;
  }

  base::Result<std::string> temp_state_name = WriteTemporaryState(task_dir, r.state, r.random);
  if (!temp_state_name.ok()) return MaterializeOutcome::kUnavailable;
  EntryGuard temp_state_guard(task_dir, *temp_state_name);
  std::optional<bool> state_there = Present(task_dir.StatChild(kSnapshotStateName));
  if (!state_there || *state_there) return MaterializeOutcome::kUnavailable;

  if (!task_dir.RenameChildNoReplace(*temp_root_name, kSnapshotRootName).ok()) return MaterializeOutcome::kUnavailable;
  if (StoppedAt(r, "between_renames")) {
    // As a crash would: the temporary state file stays, the root has its final name.
    temp_state_guard.Release();
    return MaterializeOutcome::kUnavailable;
  }
  if (!task_dir.RenameChildNoReplace(*temp_state_name, kSnapshotStateName).ok()) {
    base::ConsumeError(task_dir.RemoveChildTree(kSnapshotRootName));
    return MaterializeOutcome::kUnavailable;
  }
  if (!task_dir.Sync().ok()) return MaterializeOutcome::kUnavailable;
  return MaterializeOutcome::kReady;
}

// `root` without `state.json`. A preparation that stopped between its two renames leaves exactly
// the bundle's files there: the agent learns a root only once `state.json` is in place. Only such
// a root is moved aside (kReady: make the snapshot again); one holding anything else holds work
// of a person or an agent and is left where it is (kChanged). The root is looked at again once
// moved, as something may have been written into it just before, and put back if so.
MaterializeOutcome SetIncompleteRootAside(const MaterializeRequest& r, const platform::Directory& task_dir) {
  base::Result<platform::Directory> root = task_dir.OpenChild(kSnapshotRootName);
  if (!root.ok() || !HoldsExactlyTheBundle(*root, r.files)) return MaterializeOutcome::kChanged;
  base::Result<std::string> aside = CreateNamed(kSetAsidePrefix, r.random, [&](const std::string& name) {
    return task_dir.RenameChildNoReplace(kSnapshotRootName, name);
  });
  if (!aside.ok()) return MaterializeOutcome::kUnavailable;
  base::Result<platform::Directory> moved = task_dir.OpenChild(*aside);
  if (moved.ok() && HoldsExactlyTheBundle(*moved, r.files)) return MaterializeOutcome::kReady;
  base::ConsumeError(task_dir.RenameChildNoReplace(*aside, kSnapshotRootName));
  return MaterializeOutcome::kChanged;
}

// A complete snapshot that does not verify for this installation, under the task directory's
// lock. Signing in again makes a new installation of the same user: a snapshot made for an
// earlier one of that user, of this very bundle, whose files all still verify, is theirs to go on
// with. Only its state is replaced, in one step; the root, the agent's work in it included, is
// not touched. Anything else is kChanged.
MaterializeOutcome TakeOverLocked(const MaterializeRequest& r, const platform::Directory& task_dir,
                                  const std::string& root) {
  base::Result<std::string> bytes = ReadSnapshotState(task_dir);
  if (!bytes.ok()) return MaterializeOutcome::kChanged;
  std::optional<SnapshotState> stored = r.state.ReadAlike(*bytes);
  if (!stored) return MaterializeOutcome::kChanged;
  SnapshotState earlier = r.state;
  for (auto& [key, value] : earlier.fields) {
    if (key == kSnapshotInstallationField) value = stored->Field(kSnapshotInstallationField);
  }
  if (!(*stored == earlier) || !ValidSnapshot(r.control_root, root, earlier, r.files)) return MaterializeOutcome::kChanged;
  base::Result<std::string> temp_state_name = WriteTemporaryState(task_dir, r.state, r.random);
  if (!temp_state_name.ok()) return MaterializeOutcome::kUnavailable;
  EntryGuard temp_state_guard(task_dir, *temp_state_name);
  if (!task_dir.RenameChildReplacing(*temp_state_name, kSnapshotStateName).ok()) return MaterializeOutcome::kUnavailable;
  temp_state_guard.Release();
  if (!task_dir.Sync().ok()) return MaterializeOutcome::kUnavailable;
  return ValidSnapshot(r.control_root, root, r.state, r.files) ? MaterializeOutcome::kReady
                                                                : MaterializeOutcome::kUnavailable;
}

base::Result<platform::FileLock> LockTaskDirectory(const platform::Directory& task_dir) {
  return platform::TryLock(platform::NativePolicy().Join({task_dir.path(), kPrepareLockName}));
}

}  // namespace

MaterializeOutcome MaterializeSnapshot(const MaterializeRequest& r) {
  if (r.control_root.empty() || !platform::NativePolicy().IsAbsolute(r.control_root)) return MaterializeOutcome::kUnavailable;
  const std::string root = SnapshotRootPath(r);
  const std::string state_path = platform::NativePolicy().Join({platform::NativePolicy().Dir(root), kSnapshotStateName});
  std::optional<bool> root_there = Present(platform::Lstat(root));
  std::optional<bool> state_there = Present(platform::Lstat(state_path));
  if (!root_there || !state_there) return MaterializeOutcome::kUnavailable;
  if (*root_there && *state_there) {
    if (ValidSnapshot(r.control_root, root, r.state, r.files)) return MaterializeOutcome::kReady;
    // Nothing is made here: an unsafe chain down to the snapshot is a changed one.
    base::Result<platform::Directory> task_dir = OpenSnapshotChain(r.control_root, r.components);
    if (!task_dir.ok()) return MaterializeOutcome::kChanged;
    base::Result<platform::FileLock> lock = LockTaskDirectory(*task_dir);
    if (!lock.ok()) return MaterializeOutcome::kUnavailable;
    return TakeOverLocked(r, *task_dir, root);
  }
  if (*state_there) return MaterializeOutcome::kChanged;

  base::Result<platform::Directory> task_dir = EnsureSnapshotChain(r.control_root, r.components);
  if (!task_dir.ok()) return MaterializeOutcome::kUnavailable;
  // Preparations of one task by this program, in any process, take turns here; the loser of a
  // race answers "unavailable" and the next call finds the winner's snapshot.
  base::Result<platform::FileLock> lock = LockTaskDirectory(*task_dir);
  if (!lock.ok()) return MaterializeOutcome::kUnavailable;
  // Looked at again under the lock, through the directory handle.
  root_there = Present(task_dir->StatChild(kSnapshotRootName));
  state_there = Present(task_dir->StatChild(kSnapshotStateName));
  if (!root_there || !state_there) return MaterializeOutcome::kUnavailable;
  if (*root_there && *state_there) {
    if (ValidSnapshot(r.control_root, root, r.state, r.files)) return MaterializeOutcome::kReady;
    return TakeOverLocked(r, *task_dir, root);
  }
  if (*state_there) return MaterializeOutcome::kChanged;
  if (*root_there) {
    MaterializeOutcome aside = SetIncompleteRootAside(r, *task_dir);
    if (aside != MaterializeOutcome::kReady) return aside;
  }
  SweepTemporaryEntries(*task_dir);
  return WriteSnapshot(r, *task_dir);
}

}  // namespace mcpserver
