// Requests of task resolution, task updates and update bundles, and the rules of an update.
#include <algorithm>

#include "task/record_json.h"
#include "task/updates.h"
#include "unicode/unicode.h"

namespace task {
namespace {

// Checks the inputs and records of task updates and turns accepted inputs into Task API requests.
// Each request builder runs its check before it makes a path or body, so an id placed in a path
// has already decoded as a public id and a bad input costs only a fixed error. The builder then
// narrows the success statuses, and those for publishing and bundle preparation also set the
// response limit. TaskUpdateBundleBlobPath checks nothing and relies on its caller.
std::string UpdatePath(const TaskUpdateBundlePrepareInput& in) {
  return TaskPath(in.team_id, in.task_public_id) + "/updates/" + in.update_public_id;
}

// An empty file (size 0) is allowed, but a mime made only of white space is refused.
bool ValidSnapshotFile(const TaskUpdateFileResource& f) {
  return ValidAppBundlePath(f.path) && f.size >= 0 && !TrimSpace(f.mime).empty();
}

}  // namespace

bool ValidTaskUpdatePublishInput(const TaskUpdatePublishInput& in) {
  if (in.team_id.IsNil() || !ValidTaskAPIPublicID("t_", in.task_public_id) ||
      !ValidTaskAPIPublicID("tu_", in.parent_public_id) || WireText(in.kind).empty()) {
    return false;
  }
  // One comparison covers both mistakes: a branch update without a name and a progress or goal
  // update with one.
  if (in.branch_name.has_value() != (in.kind == TaskUpdateKind::kBranch)) return false;
  if (in.branch_name && !ValidTaskAPIText(*in.branch_name, 80, false)) return false;
  if (!ValidTaskAPIText(in.title, 512, false) || !ValidTaskAPIText(in.body, 8192, false)) return false;
  if (!ValidTaskAPIIdempotencyKey(in.idempotency_key)) return false;
  if (in.kind == TaskUpdateKind::kGoal && !in.snapshot) return false;
  return !in.snapshot || (ValidTaskAPIPublicID("a_", in.snapshot->artifact_slug) && in.snapshot->revision > 0);
}

// A key missing from the answer leaves its field empty, so these checks also catch absent members:
// without "title" the text is empty and the record is refused.
bool ValidTaskUpdateResource(const TaskUpdateResource& u) {
  if (!ValidTaskAPIPublicID("tu_", u.public_id) || !ValidTaskAPIPublicID("tu_", u.parent_public_id)) return false;
  bool branch = u.kind == "branch";
  if (!branch && u.kind != "progress" && u.kind != "goal") return false;
  if (u.branch_name.has_value() != branch) return false;
  if (!ValidTaskAPIText(u.title, 512, false) || !ValidTaskAPIText(u.body, 8192, false)) return false;
  if (u.author.user_id.IsNil() || u.author.display_name.empty() || !unicode::ValidUTF8(u.author.display_name)) {
    return false;
  }
  if (!ValidTaskAPIResponseTime(u.created_at)) return false;
  if (u.branch_name && !ValidTaskAPIText(*u.branch_name, 80, false)) return false;
  if (u.snapshot) {
    const auto& s = *u.snapshot;
    // The file count is bounded before the files are walked. An empty list passes, since all_of
    // holds for no elements.
    if (!ValidTaskAPIPublicID("a_", s.artifact_slug) || s.revision <= 0 || s.files.size() > kMaxBundleFiles ||
        !std::all_of(s.files.begin(), s.files.end(), ValidSnapshotFile)) {
      return false;
    }
  }
  return u.kind != "goal" || u.snapshot.has_value();
}

bool ValidTaskUpdateBundleInput(const TaskUpdateBundlePrepareInput& in) {
  return !in.team_id.IsNil() && ValidTaskAPIPublicID("t_", in.task_public_id) &&
         ValidTaskAPIPublicID("tu_", in.update_public_id);
}

base::Result<TaskAPIRequest> BuildResolveTaskRequest(std::string_view task_public_id) {
  if (!ValidTaskAPIPublicID("t_", task_public_id)) return base::Error::New("invalid Task resolve input");
  ASSIGN_OR_RETURN(TaskAPIRequest request,
                   NewTaskAPIRequest("GET", "/api/tasks/" + std::string(task_public_id) + "/resolve", std::nullopt, ""));
  request.success_statuses = {200};
  return request;
}

base::Result<TaskAPIRequest> BuildPublishTaskUpdateRequest(const TaskUpdatePublishInput& in) {
  if (!ValidTaskUpdatePublishInput(in)) return base::Error::New("invalid Task update publish input");
  // Stays default-constructed when the input has no snapshot; the "snapshot" key is set either
  // way, so the body has the same six keys for every kind.
  jsonio::Value snapshot;
  if (in.snapshot) {
    snapshot = jsonio::Value::EmptyObject();
    snapshot.Set("artifact_slug", jsonio::Value::String(in.snapshot->artifact_slug));
    snapshot.Set("revision", jsonio::Value::Int(in.snapshot->revision));
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("parent_public_id", jsonio::Value::String(in.parent_public_id));
  body.Set("kind", jsonio::Value::String(WireText(in.kind)));
  body.Set("branch_name", OptionalStringJSON(in.branch_name));
  body.Set("title", jsonio::Value::String(in.title));
  body.Set("body", jsonio::Value::String(in.body));
  body.Set("snapshot", std::move(snapshot));
  ASSIGN_OR_RETURN(TaskAPIRequest request, NewTaskAPIJSONRequest("POST", TaskPath(in.team_id, in.task_public_id) + "/updates",
                                                                 body, in.idempotency_key));
  request.success_statuses = {201};
  request.max_response_bytes = kMaxTaskUpdateResponseBytes;
  return request;
}

base::Result<TaskAPIRequest> BuildPrepareTaskUpdateBundleRequest(const TaskUpdateBundlePrepareInput& in) {
  if (!ValidTaskUpdateBundleInput(in)) return base::Error::New("invalid Task update bundle input");
  ASSIGN_OR_RETURN(TaskAPIRequest request, NewTaskAPIRequest("POST", UpdatePath(in) + "/bundle/prepare", "{}", ""));
  request.success_statuses = {200};
  request.max_response_bytes = kMaxTaskUpdateResponseBytes;
  return request;
}

// Shares UpdatePath with the prepare request, so both address the same update; the digest is
// appended exactly as given.
std::string TaskUpdateBundleBlobPath(const TaskUpdateBundlePrepareInput& in, std::string_view sha256) {
  return UpdatePath(in) + "/bundle/blobs/" + std::string(sha256);
}

}  // namespace task
