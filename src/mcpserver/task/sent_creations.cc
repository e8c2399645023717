/*
 * Keeps sent task creations on disk as JSON files named by confirmation hash, with no copy held in
 * memory between calls. A write checks the hash, makes or vets the private directory and replaces
 * the whole file; a read vets the directory again, parses strictly and then compares the record
 * with the service and hash asked for. Marking a record ended is such a read followed by such a
 * write. The sweep of lapsed records parses files directly, because it works across services and
 * has no origin to compare.
 */
#include "mcpserver/task/sent_creations.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "encoding/hex.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "localpublish/managed_access.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "timestamp/timestamp.h"

namespace mcpserver {
namespace {

// Compared exactly on reading. With another value here, records already on disk stop reading: a
// commit of them gets an error, and the sweep passes them over.
constexpr std::string_view kSchema = "morvane.task-create-request/v1";
// A record holds a creation of at most some 14 KiB of text and 200 participants.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

// Stands for what this code itself refuses; errors of the file system and the JSON reader are
// passed on as they are.
inline constexpr base::Sentinel kErrSentCreation{"sent_creation_invalid", "task creation record unusable"};

// Run on a hash before it becomes a file name. Text of 64 characters from 0-9 and a-f holds no
// separator or dot, so the path stays inside the records' directory. Capitals are refused, so one
// hash has one file name.
bool LowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The records' directory, made owner-only when missing.
base::Result<std::string> Directory(const std::string& app_directory, bool create) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  // A relative path would depend on the working directory of the process, so it is refused along
  // with an empty one.
  if (app_directory.empty() || !paths.IsAbsolute(app_directory)) return kErrSentCreation;
  const std::string dir = paths.Join({app_directory, kSentCreationsDirectoryName});
  // Lstat describes a symbolic link itself, not its target, so the check below judges the entry
  // that is really at this path.
  base::Result<platform::FileInfo> info = platform::Lstat(dir);
  // Only a missing directory is made, and only for a writer. Any other failure, or a missing
  // directory on a read, goes back to the caller as the error it is.
  if (!info.ok() && info.error().Is(platform::kNotExist) && create) {
    RETURN_IF_ERROR(platform::Mkdir(dir, 0700));
    RETURN_IF_ERROR(localpublish::SecureManagedPrivateDirectory(dir));
    // The earlier result still holds the not-exist error, so the new directory is looked up again
    // and passes the same checks as an old one.
    info = platform::Lstat(dir);
  }
  if (!info.ok()) return info.error();
  if (!platform::IsRealDirectory(*info) || !localpublish::ValidManagedPrivateDirectory(dir)) return kErrSentCreation;
  return dir;
}

// An absent text is written as a default-made Value under its key, not left out; ReadRecord
// declares both such keys optional.
jsonio::Value OptionalText(const std::optional<std::string>& text) {
  return text ? jsonio::Value::String(*text) : jsonio::Value();
}

// The caller must have passed the hash through LowerHex64. The name has to agree with the one
// WriteSentCreation builds.
std::string RecordPath(const std::string& dir, std::string_view confirmation_hash) {
  return platform::NativePolicy().Join({dir, std::string(confirmation_hash) + ".json"});
}

// A record as written, whichever service it is of; `origin` its service.
base::Result<SentCreation> ReadRecord(const std::string& path, std::string& origin) {
  ASSIGN_OR_RETURN(std::string bytes, platform::ReadFileNoFollow(path, kMaxRecordBytes));
  jsonio::ReadOptions options;
  options.max_bytes = kMaxRecordBytes;
  ASSIGN_OR_RETURN(jsonio::Value value, jsonio::Parse(bytes, options));
  SentCreation out;
  std::string schema, device, installation, user, digest;
  std::optional<std::string> expires;
  // Undeclared keys are refused, so a key added to the writer must be declared below too, or
  // records that carry it stop reading.
  jsonio::ObjectReader r(value, jsonio::UndeclaredKeys::kRefuse);
  r.String("schema_version", schema, jsonio::kRequired)
      .String("server_origin", origin, jsonio::kRequired)
      .String("confirmation_hash", out.confirmation_hash, jsonio::kRequired)
      .String("idempotency_key", out.idempotency_key, jsonio::kRequired)
      .String("device_id", device, jsonio::kRequired)
      .String("installation_id", installation, jsonio::kRequired)
      .String("user_id", user, jsonio::kRequired)
      .String("credential_digest", digest, jsonio::kRequired)
      .String("team_id", out.input.team_id, jsonio::kRequired)
      .String("app_id", out.input.app_id, jsonio::kRequired)
      .String("title", out.input.title, jsonio::kRequired)
      .String("summary", out.input.summary, jsonio::kRequired)
      .String("goal", out.input.goal, jsonio::kRequired)
      .String("due_at", out.input.due_at)
      .String("due_timezone", out.input.due_timezone)
      .Strings("participants", out.input.participants, jsonio::kRequired)
      .String("expires_at", expires)
      .Bool("ended", out.ended);
  RETURN_IF_ERROR(r.Finish());
  if (schema != kSchema || !LowerHex64(out.confirmation_hash) || out.idempotency_key.empty()) return kErrSentCreation;
  // Without the key, expires_at keeps its default, the clock's epoch, which is why such a record
  // counts as lapsed. A time that is present but does not parse makes the whole record unusable.
  if (expires) {
    base::Result<timestamp::Timestamp> parsed = timestamp::Timestamp::ParseCanonical(*expires);
    base::Result<std::chrono::system_clock::time_point> at =
        parsed.ok() ? parsed->ToSystem() : base::Result<std::chrono::system_clock::time_point>(parsed.error());
    if (!at.ok()) return kErrSentCreation;
    out.expires_at = *at;
  }
  base::Result<uuid::UUID> device_id = uuid::Parse(device);
  base::Result<uuid::UUID> installation_id = uuid::Parse(installation);
  base::Result<uuid::UUID> user_id = uuid::Parse(user);
  base::Result<encoding::Bytes> digest_bytes = encoding::HexDecode(digest);
  // The size check has to come before the copy below: std::copy writes as many bytes as were
  // decoded and knows nothing of the array's length.
  if (!device_id.ok() || !installation_id.ok() || !user_id.ok() || !digest_bytes.ok() ||
      digest_bytes->size() != out.installation.credential_digest.size()) {
    return kErrSentCreation;
  }
  out.installation.device_id = *device_id;
  out.installation.installation_id = *installation_id;
  out.installation.user_id = *user_id;
  std::copy(digest_bytes->begin(), digest_bytes->end(), out.installation.credential_digest.begin());
  return out;
}

}  // namespace

base::Status WriteSentCreation(const std::string& app_directory, const std::string& server_origin,
                               const SentCreation& creation) {
  // Checked before the directory is touched, so a malformed hash leaves nothing on disk.
  if (!LowerHex64(creation.confirmation_hash)) return kErrSentCreation;
  ASSIGN_OR_RETURN(std::string dir, Directory(app_directory, true));
  const TaskInstallationBinding& who = creation.installation;
  const PrepareCreateTaskInput& in = creation.input;
  jsonio::Value participants = jsonio::Value::EmptyArray();
  for (const std::string& id : in.participants) participants.Append(jsonio::Value::String(id));
  jsonio::Value record = jsonio::Value::EmptyObject();
  record.Set("schema_version", jsonio::Value::String(kSchema));
  record.Set("server_origin", jsonio::Value::String(server_origin));
  record.Set("confirmation_hash", jsonio::Value::String(creation.confirmation_hash));
  record.Set("idempotency_key", jsonio::Value::String(creation.idempotency_key));
  record.Set("device_id", jsonio::Value::String(who.device_id.String()));
  record.Set("installation_id", jsonio::Value::String(who.installation_id.String()));
  record.Set("user_id", jsonio::Value::String(who.user_id.String()));
  record.Set("credential_digest", jsonio::Value::String(encoding::HexEncode(who.credential_digest)));
  record.Set("team_id", jsonio::Value::String(in.team_id));
  record.Set("app_id", jsonio::Value::String(in.app_id));
  record.Set("title", jsonio::Value::String(in.title));
  record.Set("summary", jsonio::Value::String(in.summary));
  record.Set("goal", jsonio::Value::String(in.goal));
  record.Set("due_at", OptionalText(in.due_at));
  record.Set("due_timezone", OptionalText(in.due_timezone));
  record.Set("participants", std::move(participants));
  // Written in UTC, as the reader accepts only the canonical form of a timestamp.
  record.Set("expires_at",
             jsonio::Value::String(timestamp::Timestamp::FromSystem(creation.expires_at).InUTC().Format()));
  // Written only when true; a record without the key reads as not ended.
  if (creation.ended) record.Set("ended", jsonio::Value::Bool(true));
  // The hash is the file name, so writing the same creation again replaces its record, which
  // EndSentCreation relies on. The atomic write keeps a reader from seeing half a record.
  return platform::WriteFileAtomic(dir, creation.confirmation_hash + ".json",
                                   jsonio::Write(record, jsonio::Escaping::kHtmlSafe));
}

base::Result<SentCreation> ReadSentCreation(const std::string& app_directory, const std::string& server_origin,
                                            std::string_view confirmation_hash) {
  if (!LowerHex64(confirmation_hash)) return kErrSentCreation;
  // Asking for a record does not create the directory.
  ASSIGN_OR_RETURN(std::string dir, Directory(app_directory, false));
  std::string origin;
  ASSIGN_OR_RETURN(SentCreation out, ReadRecord(RecordPath(dir, confirmation_hash), origin));
  // The hash inside must match the file name, so a record copied or renamed to another hash is
  // refused. Ended and lapsed records are still returned: the caller must look at ended and
  // expires_at itself.
  if (origin != server_origin || out.confirmation_hash != confirmation_hash) return kErrSentCreation;
  return out;
}

// The record is rewritten whole with its expires_at unchanged, so marking it does not prolong its
// life. One already ended is not written again.
void EndSentCreation(const std::string& app_directory, const std::string& server_origin,
                     std::string_view confirmation_hash) {
  base::Result<SentCreation> sent = ReadSentCreation(app_directory, server_origin, confirmation_hash);
  if (!sent.ok() || sent->ended) return;
  sent->ended = true;
  // A record that cannot be marked stays as it was: its creation, sent again under its key by a
  // later process, is at worst answered as the task it made.
  base::ConsumeError(WriteSentCreation(app_directory, server_origin, *sent));
}

// Goes by the hash alone, without reading the record, so its service is not compared and even an
// unreadable record can be removed.
void RemoveSentCreation(const std::string& app_directory, std::string_view confirmation_hash) {
  if (!LowerHex64(confirmation_hash)) return;
  base::Result<std::string> dir = Directory(app_directory, false);
  if (!dir.ok()) return;
  // A record left behind is found by a commit of its own hash, which the service settles, or goes
  // a while after it has lapsed.
  base::ConsumeError(platform::Remove(RecordPath(*dir, confirmation_hash)));
}

void RemoveLapsedSentCreations(const std::string& app_directory, std::chrono::system_clock::time_point now) {
  base::Result<std::string> dir = Directory(app_directory, false);
  if (!dir.ok()) return;
  base::Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(*dir);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : *entries) {
    const std::string_view name = entry.name;
    // The suffix test comes first, so the subtraction cannot wrap on a short name. A name that
    // passes has 69 characters, 64 of hash and 5 of suffix; other files in the directory are left
    // alone.
    if (entry.type != platform::FileType::kRegular || !name.ends_with(".json") ||
        !LowerHex64(name.substr(0, name.size() - 5))) {
      continue;
    }
    const std::string_view hash = name.substr(0, name.size() - 5);
    std::string origin;
    base::Result<SentCreation> record = ReadRecord(RecordPath(*dir, hash), origin);
    // With 24 hours of keeping, a record that expires at 10:00 on Monday stays until 10:00 on
    // Tuesday and goes at that very instant, since the comparison is strict. One without a time
    // counts from the epoch and goes at the first sweep.
    if (record.ok() && record->confirmation_hash == hash &&
        !(now < record->expires_at + kSentCreationKeptAfterLapse)) {
      RemoveSentCreation(app_directory, hash);
    }
  }
}

}  // namespace mcpserver
