// Owner-only record files. A record file is compact JSON:
//   {"schema_version":"morvane.credential/v1","target":"<name as stored>","blob":"<standard base64>"}
// The target is kept inside because the file name is only its digest; listing reads every file.
#include "credentialstore/file_backend.h"

#include "credentialstore/errors.h"
#include "credentialstore/cross_process_lock.h"
#include "credentialstore/target_name.h"
#include "crypto/hash.h"
#include "encoding/base64.h"
#include "encoding/hex.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/fs.h"

namespace credentialstore {
namespace {

constexpr std::string_view kSchemaVersion = "morvane.credential/v1";
constexpr platform::Mode kDirectoryMode = 0700;
constexpr platform::Mode kFileMode = 0600;
// A record file holds at most 5,120 bytes as base64 plus its target; anything far beyond is not ours.
constexpr std::uint64_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kDigestHexLength = 64;

base::Result<std::string> EncodeFile(std::string_view target, std::string_view blob) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject()
      .Key("schema_version").String(kSchemaVersion)
      .Key("target").String(target)
      .Key("blob").String(encoding::Base64Encode(blob, encoding::Base64Variant::kStandard))
      .EndObject();
  return std::move(w).Finish();
}

const std::string* StringMember(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* value = object.Find(key);
  return value != nullptr && value->is_string() ? &value->string_value() : nullptr;
}

// What a record file holds: its record, or kErrInvalid for anything but exactly the three keys
// above. `named_target` receives the target a damaged file still names, when one can be read.
base::Result<Credential> DecodeFile(std::string_view text, std::string* named_target = nullptr) {
  auto value = jsonio::Parse(text, jsonio::ReadOptions{.max_bytes = kMaxFileBytes, .invalid_utf8 = jsonio::InvalidUtf8::kRefuse});
  if (!value.ok() || !value->is_object()) return kErrInvalid;
  const std::string* target = StringMember(*value, "target");
  if (target != nullptr && named_target != nullptr) *named_target = *target;
  const std::string* schema = StringMember(*value, "schema_version");
  const std::string* blob = StringMember(*value, "blob");
  if (value->members().size() != 3 || schema == nullptr || *schema != kSchemaVersion || target == nullptr ||
      blob == nullptr) {
    return kErrInvalid;
  }
  auto bytes = encoding::Base64Decode(*blob, encoding::Base64Variant::kStandard);
  if (!bytes.ok()) return kErrInvalid;
  Credential record{*target, encoding::ToString(*bytes)};
  if (!CheckRecord(record.target, record.blob).ok()) return kErrInvalid;
  return record;
}

// A file that cannot hold a record of ours: too large, a link, not a regular file.
bool IsFileDamage(const base::Error& error) {
  return error.Is(platform::kTooLarge) || error.Is(platform::kIsLink) || error.Is(platform::kNotRegular);
}

bool IsRecordFileName(std::string_view name) {
  return name.size() == kDigestHexLength && encoding::IsLowerHex(name);
}

// The bytes of the record file at `path`, which must be the user's own and closed to changes by
// anybody else: a file another account left here while the folder was open to it, or one it may
// still change, holds no record of the user's (kErrInvalid, naming the file and why).
base::Result<std::string> ReadRecordFile(const std::string& path) {
  ASSIGN_OR_RETURN(platform::File file, platform::OpenRegularNoFollow(path));
  ASSIGN_OR_RETURN(platform::FileInfo info, file.Stat());
  if (std::string cause = platform::NotUsersOwn(info); !cause.empty()) {
    return base::Error::Tagged(kErrInvalid, std::string(kErrInvalid.text) + ": " + path + " " + cause);
  }
  ASSIGN_OR_RETURN(std::string text, file.ReadAll(kMaxFileBytes));
  RETURN_IF_ERROR(file.Close());
  return text;
}

}  // namespace

base::Result<std::unique_ptr<FileBackend>> FileBackend::Open(const std::string& directory,
                                                             FileBackendOptions options) {
  // A folder found open to somebody else may hold what they put in it: it is refused as it is,
  // not made private and then trusted. One only the user (or the system) may change is made
  // private below.
  if (auto found = platform::Lstat(directory); found.ok()) {
    if (platform::IsRealDirectory(*found) && !platform::WritableOnlyByUserOrSystem(*found)) {
      return base::Error::WithCause("credential directory " + directory + " " + platform::NotUsersOwn(*found),
                                    base::Error(platform::kPermission));
    }
  } else if (!found.error().Is(platform::kNotExist)) {
    return found.error();
  }
  RETURN_IF_ERROR(platform::EnsureDirectory(directory, kDirectoryMode));
  ASSIGN_OR_RETURN(bool private_directory, platform::OwnerOnly(directory));
  if (!private_directory) {
    return base::Error::WithCause("credential directory is not private to the current user",
                                  base::Error(platform::kPermission));
  }
  return std::unique_ptr<FileBackend>(new FileBackend(directory, std::move(options)));
}

std::string FileBackend::FileName(std::string_view target) { return crypto::Sha256Hex(FoldTarget(target)); }

std::string FileBackend::PathOf(std::string_view target) const { return directory_ + "/" + FileName(target); }

std::string FileBackend::LockPath() const { return directory_ + "/" + std::string(kLockFileName); }

base::Result<Credential> FileBackend::ReadFile(const std::string& path) const {
  auto text = ReadRecordFile(path);
  if (!text.ok()) {
    if (text.error().Is(platform::kNotExist)) return kErrNotFound;
    if (IsFileDamage(text.error())) return kErrInvalid;
    return text.error();
  }
  return DecodeFile(*text);
}

base::Result<Credential> FileBackend::Read(std::string_view target) {
  ASSIGN_OR_RETURN(Credential record, ReadFile(PathOf(target)));
  // The name is a digest of the folded target: a record whose own target folds differently sits
  // under a name that is not its own.
  if (FoldTarget(record.target) != FoldTarget(target)) return kErrInvalid;
  return record;
}

base::Status FileBackend::WriteLocked(std::string_view target, std::string_view blob) {
  ASSIGN_OR_RETURN(std::string text, EncodeFile(target, blob));
  platform::AtomicWriteOptions write_options;
  write_options.mode = kFileMode;
  write_options.verify = true;
#if defined(MORVANE_TEST_HOOKS)
  write_options.continue_before = options_.continue_before;
#endif
  return platform::WriteFileAtomic(directory_, FileName(target), text, write_options);
}

base::Status FileBackend::Write(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckRecord(target, blob));
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(LockPath()));
  return WriteLocked(target, blob);
}

base::Status FileBackend::Delete(std::string_view target) {
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(LockPath()));
  auto removed = platform::Remove(PathOf(target));
  if (!removed.ok()) {
    if (removed.error().Is(platform::kNotExist)) return kErrNotFound;
    return removed;
  }
  return platform::SyncDir(directory_);
}

// Only a file whose own name is the digest of the target it holds can be placed in a namespace;
// every other file is no listing's record (a read of any target it might stand for answers
// kErrInvalid, which is where such damage shows).
base::Result<std::vector<Credential>> FileBackend::Enumerate(std::string_view prefix) {
  ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, platform::ReadDir(directory_));
  std::vector<Credential> found;
  for (const platform::DirEntry& entry : entries) {
    if (!IsRecordFileName(entry.name)) continue;
    auto text = ReadRecordFile(directory_ + "/" + entry.name);
    if (!text.ok()) {
      // Removed between the listing and the read: no longer a record; nor is a file of somebody
      // else's.
      if (text.error().Is(platform::kNotExist) || IsFileDamage(text.error()) || text.error().Is(kErrInvalid)) continue;
      return text.error();
    }
    std::string named_target;
    auto record = DecodeFile(*text, &named_target);
    Credential listed = record.ok() ? std::move(*record) : Credential{named_target, "", true};
    if (listed.target.empty() || FileName(listed.target) != entry.name) continue;
    if (HasFoldedPrefix(FoldTarget(listed.target), prefix)) found.push_back(std::move(listed));
  }
  return found;
}

base::Result<Credential> FileBackend::CreateIfAbsent(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckRecord(target, blob));
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(LockPath()));
  auto existing = Read(target);
  if (existing.ok() || !existing.error().Is(kErrNotFound)) return existing;
  RETURN_IF_ERROR(WriteLocked(target, blob));
  return Read(target);
}

}  // namespace credentialstore
