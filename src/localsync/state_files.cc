// Loading and writing a workspace's `.artifact` directory.
#include <string>

#include "localsync/control.h"
#include "localsync/errors.h"
#include "localsync/metadata_file.h"
#include "localsync/native_policy.h"
#include "localsync/state.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {
namespace {

// The validated path of `.artifact` inside an absolute root that is a real directory.
base::Result<std::string> SafeMetadataPath(std::string_view root) {
  // Clean is applied only after the absolute check, so a relative root is refused rather than
  // tidied into something usable.
  if (root.empty() || !Policy().IsAbsolute(root)) return kErrStateInvalid;
  std::string cleaned = Policy().Clean(root);
  // Lstat does not follow links, so a root that is itself a symbolic link is refused even when it
  // points at a directory.
  auto info = platform::Lstat(cleaned);
  if (!info.ok() || !platform::IsRealDirectory(*info)) return kErrStateInvalid;
  // Only the root has been checked here. `.artifact` may still be absent or of another kind, and
  // each caller deals with that itself.
  return Policy().Join({cleaned, kMetadataDirName});
}

std::string Entry(const std::string& dir, std::string_view name) { return Policy().Join({dir, name}); }

// Lists `.artifact` for reading: only the two files and a real backup directory, both files there
// (neither of them, beside backups alone, is a workspace without state).
base::Status CheckEntriesForLoad(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  // A directory that is not there means a workspace without state. One that is there but cannot be
  // listed counts as damaged.
  if (!entries.ok()) return entries.error().Is(platform::kNotExist) ? kErrStateMissing : kErrStateInvalid;
  bool state = false, baseline = false, backups = false;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.name == kStateFileName) {
      state = true;
    } else if (entry.name == kBaselineFileName) {
      baseline = true;
    } else if (entry.name == kBackupName) {
      auto info = platform::Lstat(Entry(dir, entry.name));
      if (!info.ok() || !platform::IsRealDirectory(*info)) return kErrStateInvalid;
      backups = true;
    } else {
      // A leftover temporary of an interrupted write lands here too, so loading fails until
      // RemoveStaleStateTemporaries has run.
      return kErrStateInvalid;
    }
  }
  // Backups kept when an operation was given up are no state of their own.
  if (!state && !baseline && backups) return kErrStateMissing;
  // An empty `.artifact` ends here as invalid, not as missing, and so does one file without the
  // other.
  if (!state || !baseline) return kErrStateInvalid;
  return base::Ok();
}

// Unlike the check for loading, this accepts either file being absent, so a first write and one
// resumed half-way both pass. What is present must be of the right kind, and any other name
// refuses the write.
base::Status CheckEntriesForWrite(const std::string& dir) {
  ASSIGN_OR_RETURN(auto entries, platform::ReadDir(dir));
  for (const platform::DirEntry& entry : entries) {
    auto info = platform::Lstat(Entry(dir, entry.name));
    if (!info.ok()) return kErrStateInvalid;
    bool ok = entry.name == kBackupName ? platform::IsRealDirectory(*info)
              : entry.name == kStateFileName || entry.name == kBaselineFileName ? platform::IsRegular(*info)
                                                                                 : false;
    if (!ok) return kErrStateInvalid;
  }
  return base::Ok();
}

// The manifest rebuilt from `files` must give back exactly those entries and `hash`.
base::Result<content::Manifest> RebuildExactly(const std::vector<content::File>& files, std::string_view hash) {
  auto manifest = content::BuildManifest(files);
  // Comparing the files as well as the hash refuses a list that BuildManifest accepts but gives
  // back in another form.
  if (!manifest.ok() || manifest->files() != files || manifest->hash() != hash) return kErrStateInvalid;
  return std::move(manifest).value();
}

base::Status EnsureMetadataDirectory(const std::string& dir) {
  auto info = platform::Lstat(dir);
  // A directory that already exists keeps its mode; 0700 applies only to one made below.
  if (info.ok()) return platform::IsRealDirectory(*info) ? base::Ok() : base::Status(kErrStateInvalid);
  if (!info.error().Is(platform::kNotExist)) return kErrStateInvalid;
  return platform::Mkdir(dir, 0700);
}

}  // namespace

// Reads both files and returns them only when each is valid alone and the two agree. The cheap
// checks of the directory's shape come before any file is read.
base::Result<LocalBaseline> LoadBaseline(std::string_view root) {
  ASSIGN_OR_RETURN(std::string dir, SafeMetadataPath(root));
  auto info = platform::Lstat(dir);
  if (info.ok() && !platform::IsRealDirectory(*info)) return kErrStateInvalid;
  // A missing directory passes this line on purpose, so that CheckEntriesForLoad can report it as
  // kErrStateMissing.
  if (!info.ok() && !info.error().Is(platform::kNotExist)) return kErrStateInvalid;
  RETURN_IF_ERROR(CheckEntriesForLoad(dir));
  if (!ValidateExistingBackup(Policy().Clean(root)).ok()) return kErrStateInvalid;
  ASSIGN_OR_RETURN(std::string state_bytes, ReadMetadataFile(Entry(dir, kStateFileName), kMaxStateBytes));
  ASSIGN_OR_RETURN(std::string baseline_bytes, ReadMetadataFile(Entry(dir, kBaselineFileName), kMaxBaselineBytes));
  ASSIGN_OR_RETURN(State state, DecodeState(state_bytes));
  if (!ValidState(state)) return kErrStateInvalid;
  ASSIGN_OR_RETURN(Baseline baseline, DecodeBaseline(baseline_bytes));
  if (baseline.schema_version != kBaselineSchema || baseline.revision <= 0 || !baseline.files_present) {
    return kErrStateInvalid;
  }
  ASSIGN_OR_RETURN(content::Manifest manifest, RebuildExactly(baseline.files, baseline.manifest_hash));
  // The two files are replaced one after the other, so a stop between them can leave a pair that
  // does not match. With the baseline already at revision 8 and the state still at 7, this refuses
  // the load.
  if (baseline.revision != state.baseline_revision || baseline.manifest_hash != state.manifest_hash) {
    return kErrStateInvalid;
  }
  return LocalBaseline{std::move(state), std::move(manifest)};
}

// Checks the input, prepares the directory, writes both files and loads them back. Nothing on disk
// is touched until the state and its manifest have proved consistent.
base::Status WriteBaseline(std::string_view root, const LocalBaseline& given, const FaultHook& fault) {
  if (!ValidState(given.state) || given.state.manifest_hash != given.manifest.hash()) return kErrStateInvalid;
  RETURN_IF_ERROR(RebuildExactly(given.manifest.files(), given.manifest.hash()));
  ASSIGN_OR_RETURN(std::string dir, SafeMetadataPath(root));
  RETURN_IF_ERROR(EnsureMetadataDirectory(dir));
  // This has to come before CheckEntriesForWrite, which refuses the temporaries that an earlier
  // interrupted write left behind.
  RETURN_IF_ERROR(RemoveStaleStateTemporaries(root));
  RETURN_IF_ERROR(CheckEntriesForWrite(dir));
  Baseline baseline;
  baseline.revision = given.state.baseline_revision;
  baseline.manifest_hash = given.manifest.hash();
  baseline.files = given.manifest.files();
  ASSIGN_OR_RETURN(std::string baseline_bytes, EncodeBaseline(baseline));
  // Both files are encoded before either is written, so a failure to encode leaves the old pair in
  // place.
  ASSIGN_OR_RETURN(std::string state_bytes, EncodeState(given.state));
  // The baseline goes first, and InterruptedFirstWriteOf depends on it: it accepts a baseline
  // without a state file, but not the reverse.
  RETURN_IF_ERROR(WriteAtomicMetadata(dir, kBaselineFileName, baseline_bytes, fault));
  RETURN_IF_ERROR(WriteAtomicMetadata(dir, kStateFileName, state_bytes, fault));
  // A failure here comes after both files were replaced, and the earlier pair is not brought back.
  auto loaded = LoadBaseline(root);
  if (!loaded.ok() || !(loaded->state == given.state) || loaded->manifest.hash() != given.manifest.hash()) {
    return kErrStateInvalid;
  }
  return base::Ok();
}

// Tells whether `.artifact` holds nothing but what a stopped first WriteBaseline of `given` could
// have left. An empty directory counts, a missing one does not.
bool InterruptedFirstWriteOf(std::string_view root, const LocalBaseline& given) {
  auto dir = SafeMetadataPath(root);
  if (!dir.ok()) return false;
  auto entries = platform::ReadDir(*dir);
  if (!entries.ok()) return false;
  for (const platform::DirEntry& entry : *entries) {
    if (IsMetadataTemporary(entry.name, kStateFileName) || IsMetadataTemporary(entry.name, kBaselineFileName)) {
      continue;
    }
    // A state file means the write got past its first half, and a backup directory is no part of
    // it, so either one gives false.
    if (entry.name != kBaselineFileName) return false;
    Baseline baseline;
    baseline.revision = given.state.baseline_revision;
    baseline.manifest_hash = given.manifest.hash();
    baseline.files = given.manifest.files();
    auto expected = EncodeBaseline(baseline);
    auto written = ReadMetadataFile(Entry(*dir, kBaselineFileName), kMaxBaselineBytes);
    // The comparison is byte for byte against a fresh encoding, so a baseline of another revision
    // or file list is not taken for this write.
    if (!expected.ok() || !written.ok() || *written != *expected) return false;
  }
  return true;
}

base::Status RemoveStaleStateTemporaries(std::string_view root) {
  ASSIGN_OR_RETURN(std::string dir, SafeMetadataPath(root));
  for (std::string_view name : {kStateFileName, kBaselineFileName}) {
    auto removed = RemoveStaleMetadataTemporaries(dir, name);
    // Nothing to remove counts as success, so a root without `.artifact` passes. Any other error
    // stops the loop and may leave the second name's temporaries in place.
    if (!removed.ok() && !removed.error().Is(platform::kNotExist)) return removed;
  }
  return base::Ok();
}

}  // namespace localsync
