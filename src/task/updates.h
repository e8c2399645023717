// Task resolution, task updates and task update bundles: the records, the request builders and
// the answer decoders. A task update is a note (progress, goal or branch) in a chain on a task,
// optionally with a snapshot of an artifact revision whose files are fetched as a bundle.
//
// Unlike the other Task API answers, the update and bundle answers are read by ordinary JSON
// rules: a key no record declares is refused at any depth, but a repeated key is not (the last
// value counts), a missing key leaves its field empty for the rules to judge, and UUIDs and times
// need not be in canonical form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "task/bundle_manifest.h"
#include "task/records.h"
#include "task/requests.h"

namespace task {

inline constexpr std::size_t kMaxTaskUpdateResponseBytes = 8'388'608;

enum class TaskUpdateKind { kProgress, kGoal, kBranch };
inline constexpr WireTable<TaskUpdateKind, 3> kTaskUpdateKindWire{{
    {TaskUpdateKind::kProgress, "progress"},
    {TaskUpdateKind::kGoal, "goal"},
    {TaskUpdateKind::kBranch, "branch"},
}};
inline std::string_view WireText(TaskUpdateKind v) { return WireText(kTaskUpdateKindWire, v); }

struct TaskMemberResource {
  uuid::UUID user_id;
  std::string display_name;
  friend bool operator==(const TaskMemberResource&, const TaskMemberResource&) = default;
};

struct TaskUpdateFileResource {
  std::string path;
  std::int64_t size = 0;
  std::string mime;
  friend bool operator==(const TaskUpdateFileResource&, const TaskUpdateFileResource&) = default;
};

struct TaskUpdateSnapshotResource {
  std::string artifact_slug;  // "a_" public id
  std::int64_t revision = 0;
  std::vector<TaskUpdateFileResource> files;
  friend bool operator==(const TaskUpdateSnapshotResource&, const TaskUpdateSnapshotResource&) = default;
};

struct TaskUpdateAcceptanceResource {
  std::int64_t submission_generation = 0;
  std::string phase;
  bool owner_previewed = false;
  std::optional<Time> owner_previewed_at;
  std::optional<AcceptanceDecision> decision;
  std::string reason;
  std::optional<Time> decided_at;
  friend bool operator==(const TaskUpdateAcceptanceResource&, const TaskUpdateAcceptanceResource&) = default;
};

struct TaskUpdateCapabilities {
  bool can_continue = false;
  bool can_preview = false;
  bool can_decide = false;
  friend bool operator==(const TaskUpdateCapabilities&, const TaskUpdateCapabilities&) = default;
};

struct TaskUpdateResource {
  std::string public_id;         // "tu_" public id
  std::string parent_public_id;  // the update this one follows
  std::string kind;              // "progress", "goal" or "branch" (checked by the rules, not the reader)
  std::optional<std::string> branch_name;  // exactly for "branch"
  std::string title;
  std::string body;
  TaskMemberResource author;
  Time created_at;
  std::optional<TaskUpdateSnapshotResource> snapshot;  // required for "goal"
  std::optional<TaskUpdateAcceptanceResource> acceptance;
  TaskUpdateCapabilities capabilities;
  friend bool operator==(const TaskUpdateResource&, const TaskUpdateResource&) = default;
};

struct TaskUpdateSnapshotInput {
  std::string artifact_slug;
  std::int64_t revision = 0;
};

struct TaskUpdatePublishInput {
  uuid::UUID team_id;
  std::string task_public_id;
  std::string parent_public_id;
  TaskUpdateKind kind = TaskUpdateKind::kProgress;
  std::optional<std::string> branch_name;  // exactly for kBranch, 1 to 80 bytes
  std::string title;                       // 1 to 512 bytes
  std::string body;                        // 1 to 8,192 bytes
  std::optional<TaskUpdateSnapshotInput> snapshot;  // required for kGoal
  std::string idempotency_key;
};

struct TaskUpdatePublishResult {
  TaskUpdateResource update;
  TaskResource task;
};

// Names a published update's bundle, for preparing it and for downloading its files.
struct TaskUpdateBundlePrepareInput {
  uuid::UUID team_id;
  std::string task_public_id;
  std::string update_public_id;
};

struct TaskUpdateBundlePrepareResult {
  AppBundleManifest manifest;
  std::string manifest_hash;   // the canonical content manifest hash of the files
  std::string download_token;  // sent as X-Voraveva-Bundle-Token with each blob download
  Time expires_at;
  std::int64_t byte_limit = 0;  // three times the files' total size
};

struct TaskResolveResult {
  uuid::UUID team_id;
  std::string task_public_id;
};

bool ValidTaskUpdatePublishInput(const TaskUpdatePublishInput& input);
bool ValidTaskUpdateResource(const TaskUpdateResource& update);
bool ValidTaskUpdateBundleInput(const TaskUpdateBundlePrepareInput& input);

// GET /api/tasks/{task}/resolve; 200. "invalid Task resolve input".
base::Result<TaskAPIRequest> BuildResolveTaskRequest(std::string_view task_public_id);
// POST .../tasks/{task}/updates; 201. "invalid Task update publish input".
base::Result<TaskAPIRequest> BuildPublishTaskUpdateRequest(const TaskUpdatePublishInput& input);
// POST .../updates/{update}/bundle/prepare with the body {}; 200. "invalid Task update bundle input".
base::Result<TaskAPIRequest> BuildPrepareTaskUpdateBundleRequest(const TaskUpdateBundlePrepareInput& input);
// The path of one file of the bundle; the caller has checked the input and the digest.
std::string TaskUpdateBundleBlobPath(const TaskUpdateBundlePrepareInput& input, std::string_view sha256);

// "invalid Task resolve response".
base::Result<TaskResolveResult> DecodeResolveTaskResponse(std::string_view task_public_id, std::string_view body);
// "invalid Task update publish response".
base::Result<TaskUpdatePublishResult> DecodePublishTaskUpdateResponse(const TaskUpdatePublishInput& input,
                                                                      std::string_view body);
// "invalid Task update bundle prepare response" for the answer, its hash, token, expiry and byte
// limit; "invalid Task update bundle manifest" for its files.
base::Result<TaskUpdateBundlePrepareResult> DecodePrepareTaskUpdateBundleResponse(std::string_view body);

}  // namespace task
