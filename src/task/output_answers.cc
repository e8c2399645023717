// Answers of attaching, submitting and deciding on task outputs.
#include "task/answers.h"
#include "task/resource.h"
#include "task/wire.h"

namespace task {
namespace {

// The answer {output, task} for the requested artifact, task and team.
base::Result<TaskOutputMutationResult> DecodeMutation(const uuid::UUID& team, std::string_view task_id,
                                                      std::string_view slug, std::string_view body) {
  // The key list makes the envelope exact: an answer lacking either key, or carrying a third,
  // fails before its parts are decoded.
  static constexpr std::array<std::string_view, 2> kKeys{"output", "task"};
  ASSIGN_OR_RETURN(jsonio::Value value, ReadTaskAPIResponseJSON(body));
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(value, kKeys));
  TaskOutputMutationResult result;
  ASSIGN_OR_RETURN(result.output, DecodeTaskAPIOutput(o["output"]));
  // A well-formed answer about a different artifact is still a failure, since the callers hand the
  // result on as the outcome of their own request.
  if (result.output.artifact_slug != slug) return base::Error::New("output names another artifact");
  ASSIGN_OR_RETURN(result.task, DecodeTaskAPIResource(o["task"]));
  // Both the team and the public id must match, so the same task id under another team is refused.
  if (result.task.team_id != team || result.task.public_id != task_id) {
    return base::Error::New("task is another task");
  }
  return result;
}

bool InProgressOrPending(Status s) { return s == Status::kInProgress || s == Status::kPendingAcceptance; }

// Only a 201 is held to the state of a fresh attachment. With any other status the output may
// already have a history: generation 3 passes with 200 but fails with 201.
bool ValidAttach(int status, const TaskOutputMutationResult& r) {
  if (r.output.artifact_deleted || r.task.archived_at) return false;
  if (status != 201) return true;
  return r.output.submission_generation == 0 && r.task.status == Status::kInProgress && !r.task.completion_ready;
}

// A submission must raise the generation by exactly one, so expecting 0 requires 1 in the answer.
// The new generation has to await a decision, which is why a current decision left in the answer
// fails it.
bool ValidSubmit(const TaskOutputSubmitInput& in, const TaskOutputMutationResult& r) {
  const TaskOutputResource& o = r.output;
  if (o.artifact_deleted || o.submission_stale || o.submission_generation != in.expected_submission_generation + 1 ||
      !o.submitted_revision || !o.submitted_at || o.current_decision || o.phase != OutputPhase::kAwaitingDecision) {
    return false;
  }
  return !r.task.archived_at && InProgressOrPending(r.task.status) && !r.task.completion_ready;
}

// Deciding leaves the generation as it was, unlike submitting. The decision in the answer must
// repeat the generation, verdict and exact reason text of the input.
bool ValidDecide(const TaskOutputDecisionInput& in, const TaskOutputMutationResult& r) {
  const TaskOutputResource& o = r.output;
  const TaskResource& t = r.task;
  if (o.submission_stale || o.artifact_deleted || o.submission_generation != in.submission_generation) return false;
  if (!o.current_decision) return false;
  const TaskOutputDecisionResource& d = *o.current_decision;
  if (d.generation != in.submission_generation || d.decision != in.decision || d.reason != in.reason) return false;
  if (t.archived_at || !InProgressOrPending(t.status)) return false;
  // A rejection returns the output to work, so the task has to be in progress and cannot be ready
  // for completion.
  if (in.decision == AcceptanceDecision::kRejected) {
    return o.phase == OutputPhase::kWorking && t.status == Status::kInProgress && !t.completion_ready;
  }
  // Other outputs may still be open after an acceptance, so a task that is not ready may have
  // either status. Once ready it must be pending acceptance: ready with in progress fails.
  return o.phase == OutputPhase::kAccepted && (!t.completion_ready || t.status == Status::kPendingAcceptance);
}

}  // namespace

base::Result<TaskOutputAttachResult> DecodeAttachTaskOutputResponse(const TaskOutputAttachInput& input, int status,
                                                                   std::string_view body) {
  auto r = DecodeMutation(input.team_id, input.task_public_id, input.artifact_slug, body);
  // The short circuit keeps *r from being read on a failed decode. Specific decode errors are
  // replaced by one message per operation.
  if (!r.ok() || !ValidAttach(status, *r)) return base::Error::New("invalid Task output attach response");
  // The last field tells the caller whether the answer was a 201.
  return TaskOutputAttachResult{std::move(r->output), std::move(r->task), status == 201};
}

base::Result<TaskOutputMutationResult> DecodeSubmitTaskOutputResponse(const TaskOutputSubmitInput& input,
                                                                      std::string_view body) {
  auto r = DecodeMutation(input.team_id, input.task_public_id, input.artifact_slug, body);
  if (!r.ok() || !ValidSubmit(input, *r)) return base::Error::New("invalid Task output submit response");
  return r;
}

base::Result<TaskOutputMutationResult> DecodeDecideTaskOutputResponse(const TaskOutputDecisionInput& input,
                                                                      std::string_view body) {
  auto r = DecodeMutation(input.team_id, input.task_public_id, input.artifact_slug, body);
  if (!r.ok() || !ValidDecide(input, *r)) return base::Error::New("invalid Task output decision response");
  return r;
}

}  // namespace task
