#include "mcpserver/submit/operation.h"

#include <algorithm>
#include <functional>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "jsonio/write.h"
#include "localpublish/managed_access.h"
#include "localsync/record_json.h"
#include "mcpserver/submit/summary_text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/error.h"
#include "platform/path_policy.h"

namespace mcpserver::submit {
namespace {

using jsonio::Value;

constexpr std::array<std::string_view, 11> kStages{
    stage::kSourcePrepared, stage::kOperationConfirmed, stage::kArtifactResolved,     stage::kRevisionPublished,
    stage::kOutputAttached, stage::kSubmissionPending,  stage::kSubmitted,            stage::kSummaryCommentPending,
    stage::kSummaryCommentAdded, stage::kSummaryCommentFailed, stage::kTerminal};

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool ValidKey(std::string_view key) {
  return key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
           return static_cast<unsigned char>(c) >= 0x01 && static_cast<unsigned char>(c) <= 0x7F;
         });
}

bool ValidSourceSetIDText(std::string_view id) { return id.size() == 27 && localpublish::ValidSourceSetID(id); }

bool StageRowHolds(const SubmitOperation& op) {
  const bool v3 = !op.legacy && op.schema_version == kOperationSchema;
  const bool key = !op.idempotency_key.empty();
  const bool ai = v3 && op.comment_mode == kSubmitWithAISummary;
  if (op.stage == stage::kSourcePrepared) return !key && op.terminal_status.empty();
  if (op.stage == stage::kTerminal) return !op.terminal_status.empty();
  if (!key) return false;
  if (op.stage == stage::kOperationConfirmed || op.stage == stage::kArtifactResolved ||
      op.stage == stage::kRevisionPublished || op.stage == stage::kOutputAttached) {
    return op.terminal_status.empty();
  }
  if (op.stage == stage::kSubmissionPending) {
    return op.terminal_status.empty() && op.revision > 0 && !op.workspace_id.IsNil() && !op.lease_id.IsNil() &&
           op.lease_epoch > 0;
  }
  if (op.stage == stage::kSubmitted) {
    if (op.revision <= 0) return false;
    return ai ? op.terminal_status.empty() : op.terminal_status == stage::kSubmitted;
  }
  if (op.stage == stage::kSummaryCommentPending) return ai && op.revision > 0 && op.terminal_status.empty();
  // summary_comment_added, summary_comment_failed
  return ai && op.revision > 0 && op.terminal_status == stage::kSubmitted;
}

// Field table: key, writer (nullopt: left out), reader.
struct OperationField {
  std::string_view key;
  std::function<std::optional<Value>(const SubmitOperation&)> write;
  std::function<base::Status(SubmitOperation&, const Value&)> read;
};

OperationField TextMember(std::string_view key, std::string SubmitOperation::*m, bool omit_empty) {
  return {key,
          [m, omit_empty](const SubmitOperation& op) -> std::optional<Value> {
            if (omit_empty && (op.*m).empty()) return std::nullopt;
            return Value::String(op.*m);
          },
          [m](SubmitOperation& op, const Value& v) -> base::Status {
            if (!v.is_string()) return kErrInvalidOperation;
            op.*m = v.string_value();
            return base::Ok();
          }};
}

OperationField IntMember(std::string_view key, std::int64_t SubmitOperation::*m, bool omit_zero) {
  return {key,
          [m, omit_zero](const SubmitOperation& op) -> std::optional<Value> {
            if (omit_zero && op.*m == 0) return std::nullopt;
            return Value::Int(op.*m);
          },
          [m](SubmitOperation& op, const Value& v) { return localsync::recordjson::ReadInt64(v, op.*m); }};
}

OperationField BoolMember(std::string_view key, bool SubmitOperation::*m, bool omit_false) {
  return {key,
          [m, omit_false](const SubmitOperation& op) -> std::optional<Value> {
            if (omit_false && !(op.*m)) return std::nullopt;
            return Value::Bool(op.*m);
          },
          [m](SubmitOperation& op, const Value& v) -> base::Status {
            if (!v.is_bool()) return kErrInvalidOperation;
            op.*m = v.bool_value();
            return base::Ok();
          }};
}

OperationField UUIDMember(std::string_view key, uuid::UUID SubmitOperation::*m) {
  return {key, [m](const SubmitOperation& op) -> std::optional<Value> { return Value::String((op.*m).String()); },
          [m](SubmitOperation& op, const Value& v) -> base::Status {
            if (!v.is_string()) return kErrInvalidOperation;
            ASSIGN_OR_RETURN(op.*m, uuid::Parse(v.string_value()));
            return base::Ok();
          }};
}

OperationField TimeMember(std::string_view key, timestamp::Timestamp SubmitOperation::*m) {
  return {key, [m](const SubmitOperation& op) -> std::optional<Value> { return Value::String((op.*m).Format()); },
          [m](SubmitOperation& op, const Value& v) -> base::Status {
            if (!v.is_string()) return kErrInvalidOperation;
            ASSIGN_OR_RETURN(op.*m, timestamp::Timestamp::Parse(v.string_value()));
            return base::Ok();
          }};
}

const std::vector<OperationField>& Fields() {
  using S = SubmitOperation;
  static const std::vector<OperationField> fields{
      TextMember("schema_version", &S::schema_version, false),
      TextMember("fingerprint", &S::fingerprint, false),
      TextMember("confirmation_hash", &S::confirmation_hash, false),
      TextMember("idempotency_key", &S::idempotency_key, true),
      TextMember("comment_mode", &S::comment_mode, true),
      TextMember("work_summary", &S::work_summary, true),
      TextMember("conclusion", &S::conclusion, true),
      TextMember("stage", &S::stage, false),
      TextMember("terminal_status", &S::terminal_status, true),
      TextMember("action", &S::action, false),
      TextMember("source_set_id", &S::source_set_id, false),
      TextMember("source_manifest_hash", &S::source_manifest_hash, false),
      TextMember("entry_path", &S::entry_path, false),
      TextMember("title", &S::title, false),
      TextMember("server_origin", &S::server_origin, false),
      TextMember("host", &S::host, false),
      TextMember("workspace_identity", &S::workspace_identity, false),
      UUIDMember("device_id", &S::device_id),
      UUIDMember("principal_user_id", &S::principal_user_id),
      UUIDMember("task_team_id", &S::task_team_id),
      TextMember("task_public_id", &S::task_public_id, false),
      TextMember("task_title", &S::task_title, false),
      TimeMember("task_updated_at", &S::task_updated_at),
      TextMember("artifact_slug", &S::artifact_slug, true),
      TextMember("artifact_title", &S::artifact_title, true),
      IntMember("base_revision", &S::base_revision, false),
      IntMember("relation_generation", &S::relation_generation, false),
      BoolMember("attach_required", &S::attach_required, true),
      BoolMember("existing_revision_ready", &S::existing_revision_ready, true),
      UUIDMember("workspace_id", &S::workspace_id),
      IntMember("revision", &S::revision, true),
      UUIDMember("lease_id", &S::lease_id),
      IntMember("lease_epoch", &S::lease_epoch, true),
      IntMember("automatic_retry_count", &S::automatic_retry_count, false),
      BoolMember("retry_limit_reached", &S::retry_limit_reached, false),
      BoolMember("lease_wait_recorded", &S::lease_wait_recorded, true),
      TimeMember("created_at", &S::created_at),
      TimeMember("confirmation_expires_at", &S::confirmation_expires_at),
      TimeMember("expires_at", &S::expires_at),
  };
  return fields;
}

base::Result<SubmitOperation> DecodeOperation(std::string_view bytes) {
  // One object, nothing after it but white space, no repeated or undeclared key.
  ASSIGN_OR_RETURN(Value object, localsync::recordjson::ParseObject(bytes, kMaxOperationBytes, kErrInvalidOperationJSON));
  SubmitOperation op;
  for (const jsonio::Member& member : object.members()) {
    const auto& fields = Fields();
    if (std::none_of(fields.begin(), fields.end(), [&](const OperationField& f) { return f.key == member.key; })) {
      return kErrInvalidOperationJSON;
    }
  }
  for (const OperationField& field : Fields()) {
    const Value* value = object.Find(field.key);
    if (value == nullptr || value->is_null()) continue;
    if (!field.read(op, *value).ok()) return kErrInvalidOperation;
  }
  op.legacy = op.schema_version == kLegacyOperationSchema;
  if (!ValidOperation(op)) return kErrInvalidOperation;
  return op;
}

std::string HexSha256(std::string_view text) {
  return encoding::HexEncode(crypto::Sha256(text));
}

}  // namespace

bool ValidOperation(const SubmitOperation& op) {
  const bool v3 = op.schema_version == kOperationSchema;
  if (!v3 && op.schema_version != kLegacyOperationSchema) return false;
  if (op.fingerprint.size() != 64 || op.confirmation_hash.size() != 64) return false;
  if (!ValidSourceSetIDText(op.source_set_id)) return false;
  if (op.source_manifest_hash.empty() || op.entry_path.empty() || op.server_origin.empty() ||
      op.workspace_identity.empty()) {
    return false;
  }
  if (op.device_id.IsNil() || op.principal_user_id.IsNil() || op.task_team_id.IsNil()) return false;
  if (op.task_public_id.empty() || op.task_title.empty() || op.title.empty()) return false;
  if (op.action != "new" && op.action != "update") return false;
  if (op.base_revision < 0 || op.relation_generation < 0 || op.revision < 0 || op.lease_epoch < 0) return false;
  if (op.automatic_retry_count < 0 || op.automatic_retry_count > 3) return false;
  if (op.retry_limit_reached && op.automatic_retry_count != 3) return false;
  if (op.created_at.IsZero() || op.confirmation_expires_at.IsZero() || op.expires_at.IsZero()) return false;
  if (!(op.created_at < op.expires_at)) return false;
  if (!op.idempotency_key.empty() && !ValidKey(op.idempotency_key)) return false;
  if (v3) {
    if (!NormalizeSummary(op.work_summary, op.conclusion, op.artifact_title).ok()) return false;
    const std::vector<std::string> identities{op.task_public_id,     op.artifact_slug,
                                              op.task_team_id.String(), op.device_id.String(),
                                              op.principal_user_id.String(), op.workspace_identity,
                                              op.source_set_id,      op.idempotency_key,
                                              op.workspace_id.String(), op.lease_id.String()};
    // The nil UUID of an unset workspace or lease is no identity of anything.
    std::vector<std::string> values;
    for (const std::string& v : identities) {
      if (v != uuid::UUID().String()) values.push_back(v);
    }
    if (SummaryContainsInternalIdentity(op.work_summary, op.conclusion, values)) return false;
    if (op.idempotency_key.empty() ? !op.comment_mode.empty()
                                   : op.comment_mode != kSubmitOnly && op.comment_mode != kSubmitWithAISummary) {
      return false;
    }
  } else if (!op.comment_mode.empty() || !op.work_summary.empty() || !op.conclusion.empty() || op.lease_wait_recorded) {
    return false;
  }
  if (op.action == "update" && op.artifact_slug.empty()) return false;
  if (std::find(kStages.begin(), kStages.end(), op.stage) == kStages.end()) return false;
  SubmitOperation row = op;
  row.legacy = !v3;
  return StageRowHolds(row);
}

base::Result<std::string> EncodeOperation(const SubmitOperation& op) {
  Value object = Value::EmptyObject();
  for (const OperationField& field : Fields()) {
    if (std::optional<Value> v = field.write(op)) object.Set(std::string(field.key), std::move(*v));
  }
  if (!localsync::recordjson::TextsAreUTF8(object)) return kErrInvalidOperation;
  return jsonio::Write(object, jsonio::Escaping::kHtmlSafe);
}

bool OperationsEqual(const SubmitOperation& a, const SubmitOperation& b) {
  base::Result<std::string> x = EncodeOperation(a);
  base::Result<std::string> y = EncodeOperation(b);
  return x.ok() && y.ok() && *x == *y;
}

bool ValidOperationTemporaryName(std::string_view name) {
  constexpr std::string_view kMarker = ".json.tmp-";
  if (name.find(kMarker) != 64 || name.size() <= 74) return false;
  if (!IsHex(name.substr(0, 64))) return false;
  return uuid::Parse(name.substr(74)).ok();
}

base::Result<std::string> OperationDirectory(const std::string& root) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (root.empty() || !policy.IsAbsolute(root) || policy.Base(root) != "root") return kErrInvalidOperationRoot;
  std::string parent = policy.Dir(root);
  if (parent == policy.Clean(root) || parent.empty()) return kErrInvalidOperationRoot;
  std::string dir = policy.Join({parent, kOperationDirectoryName});
  base::Result<platform::FileInfo> info = platform::Lstat(dir);
  if (!info.ok() && info.error().Is(platform::kNotExist)) {
    RETURN_IF_ERROR(platform::Mkdir(dir, 0700));
    RETURN_IF_ERROR(localpublish::SecureManagedPrivateDirectory(dir));
    info = platform::Lstat(dir);
  }
  if (!info.ok() || !platform::IsRealDirectory(*info)) return kErrInvalidOperationDirectory;
  RETURN_IF_ERROR(localpublish::SecureManagedPrivateDirectory(dir));
  if (!localpublish::ValidManagedPrivateDirectory(dir)) return kErrInvalidOperationDirectoryPermissions;
  return dir;
}

base::Result<std::string> OperationPath(const std::string& root, std::string_view confirmation_hash) {
  if (confirmation_hash.size() != 64 || !IsHex(confirmation_hash)) return kErrInvalidConfirmationHash;
  ASSIGN_OR_RETURN(std::string dir, OperationDirectory(root));
  return platform::NativePolicy().Join({dir, HexSha256(confirmation_hash) + ".json"});
}

base::Status WriteOperation(const std::string& root, const SubmitOperation& op) {
  if (!ValidOperation(op)) return kErrInvalidOperation;
  ASSIGN_OR_RETURN(std::string path, OperationPath(root, op.confirmation_hash));
  base::Result<std::string> bytes = EncodeOperation(op);
  if (!bytes.ok() || bytes->size() > kMaxOperationBytes) return kErrInvalidOperation;
  ASSIGN_OR_RETURN(uuid::UUID nonce, uuid::NewV4());
  RETURN_IF_ERROR(
      localpublish::ReplaceManagedPrivateFile(path + ".tmp-" + nonce.String(), path, *bytes, kErrOperationWriteFailed));
  base::Result<SubmitOperation> back = ReadOperation(path);
  if (!back.ok() || !OperationsEqual(*back, op)) return kErrOperationVerificationFailed;
  return base::Ok();
}

base::Result<SubmitOperation> ReadOperation(const std::string& path) {
  base::Result<platform::FileInfo> info = platform::Lstat(path);
  if (!info.ok() || !platform::IsRegular(*info) || !localpublish::ValidManagedPrivateFile(path) ||
      info->size > kMaxOperationBytes) {
    return kErrInvalidOperationFile;
  }
  base::Result<std::string> bytes = platform::ReadFileNoFollow(path, kMaxOperationBytes + 1);
  if (!bytes.ok()) return bytes.error();
  if (bytes->size() > kMaxOperationBytes) return kErrInvalidOperationFile;
  return DecodeOperation(*bytes);
}

base::Status RemoveOperation(const std::string& root, std::string_view confirmation_hash) {
  ASSIGN_OR_RETURN(std::string path, OperationPath(root, confirmation_hash));
  base::Status removed = platform::Remove(path);
  if (!removed.ok() && removed.error().Is(platform::kNotExist)) return base::Ok();
  return removed;
}

base::Result<std::vector<SubmitOperation>> LoadOperations(const std::string& root) {
  ASSIGN_OR_RETURN(std::string dir, OperationDirectory(root));
  ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, platform::ReadDir(dir));
  std::vector<SubmitOperation> out;
  for (const platform::DirEntry& entry : entries) {
    if (ValidOperationTemporaryName(entry.name)) continue;
    if (entry.type == platform::FileType::kDirectory || !std::string_view(entry.name).ends_with(".json")) {
      return kErrInvalidOperationEntry;
    }
    if (out.size() >= kMaxOperations) return kErrTooManyOperations;
    ASSIGN_OR_RETURN(SubmitOperation op, ReadOperation(platform::NativePolicy().Join({dir, entry.name})));
    out.push_back(std::move(op));
  }
  return out;
}

bool UnreadableOperation(const base::Error& error) {
  return error.Is(kErrInvalidOperationFile) || error.Is(kErrInvalidOperationJSON) || error.Is(kErrInvalidOperation);
}

namespace {

base::Status SetAsideEntry(const std::string& directory, const std::string& name) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  ASSIGN_OR_RETURN(std::string to, localpublish::MoveIntoPrivateAside(
                                       directory, name, policy.Join({policy.Dir(directory), kOperationSetAsideDirectoryName}),
                                       kErrInvalidOperationDirectory, kErrInvalidOperationDirectoryPermissions));
  // Rewritten whole by its commit just before the move: it goes back unless its place was taken.
  if (!to.empty() && ReadOperation(to).ok()) {
    base::ConsumeError(platform::RenameNoReplace(to, policy.Join({directory, name})));
  }
  return base::Ok();
}

}  // namespace

base::Status SetAsideOperation(const std::string& root, std::string_view confirmation_hash) {
  ASSIGN_OR_RETURN(std::string path, OperationPath(root, confirmation_hash));
  const platform::PathPolicy& policy = platform::NativePolicy();
  return SetAsideEntry(policy.Dir(path), policy.Base(path));
}

base::Status SetAsideUnreadableOperations(const std::string& root) {
  ASSIGN_OR_RETURN(std::string dir, OperationDirectory(root));
  ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, platform::ReadDir(dir));
  for (const platform::DirEntry& entry : entries) {
    if (ValidOperationTemporaryName(entry.name)) continue;
    if (entry.type == platform::FileType::kDirectory || !std::string_view(entry.name).ends_with(".json")) {
      RETURN_IF_ERROR(SetAsideEntry(dir, entry.name));
      continue;
    }
    const std::string path = platform::NativePolicy().Join({dir, entry.name});
    base::Result<SubmitOperation> op = ReadOperation(path);
    if (!op.ok() && UnreadableOperation(op.error())) op = ReadOperation(path);
    if (op.ok()) continue;
    if (!UnreadableOperation(op.error())) return op.error();
    RETURN_IF_ERROR(SetAsideEntry(dir, entry.name));
  }
  return base::Ok();
}

}  // namespace mcpserver::submit
