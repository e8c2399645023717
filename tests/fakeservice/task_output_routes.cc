// The fake's task outputs: attaching an artifact to a task, submitting it (each submission a new
// generation) and the owner's decision on a submission. Errors use the bare form.
#include <algorithm>

#include "fakeservice/artifact_model.h"
#include "fakeservice/task_fake.h"

namespace fakeservice {
namespace {

using namespace taskapi;

// Points into the task's outputs vector, so the result holds until the next output is added:
// AttachOutput's push_back may move every element. Null when no output has the slug.
FakeTaskOutput* FindOutput(FakeTask& task, const std::string& slug) {
  auto it = std::find_if(task.outputs.begin(), task.outputs.end(), [&](const FakeTaskOutput& o) { return o.slug == slug; });
  return it == task.outputs.end() ? nullptr : &*it;
}

// Copies the task's resource as it stands at the call, so callers finish status changes,
// completion_ready and Touch first.
Reply Mutated(const FakeTaskOutput& output, const FakeTask& task, int status) {
  return Answer(status, {{"output", OutputJSON(output)}, {"task", task.resource}});
}

// The revision a submission records: the artifact's current revision when the fake holds the
// artifact, else the newest snapshot it knows of it.
std::int64_t CurrentRevision(const State& s, const std::string& slug) {
  // An artifact the fake holds but whose current() is 0 falls through to the snapshots below.
  if (auto it = s.artifacts.artifacts.find(slug); it != s.artifacts.artifacts.end() && it->second.current() > 0) {
    return it->second.current();
  }
  // The floor is 1: with snapshots at revisions 2 and 5 the answer is 5, with none it is 1.
  std::int64_t revision = 1;
  for (const auto& [key, files] : s.task_api.snapshots) {
    if (key.first == slug) revision = std::max(revision, key.second);
  }
  return revision;
}

Reply Attach(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  if (req.idempotency_key.empty()) return Reply::Fail(400, "idempotency_key_required");
  json b = ParseObject(req.body);
  if (!HasExactly(b, {"artifact_slug"}) || !b["artifact_slug"].is_string()) return Reply::Fail(400, "invalid_request");
  std::string slug = b["artifact_slug"];
  // Tested before the lookup of an existing output, so an archived task answers 409 even for a
  // slug it already carries.
  if (Archived(*c.task)) return Reply::Fail(409, "task_archived");
  // Attaching the same slug again, even under a new key, answers 200 with the output as it is and
  // adds no feed event; a first attachment answers 201.
  if (const FakeTaskOutput* existing = FindOutput(*c.task, slug)) return Mutated(*existing, *c.task, 200);
  FakeTaskOutput* attached = AttachOutput(s, *c.task, slug, c.installation);
  // The slug was just found to be absent, so null here means the task is pending_acceptance or
  // completed.
  if (attached == nullptr) return Reply::Fail(409, "status_conflict");
  return Mutated(*attached, *c.task, 201);
}

bool ValidSubmitBody(const json& b) {
  // HasExactly must come first: the body is const, and operator[] on a const json has no defined
  // result for a missing key. The generation's range is left to Submit, which compares it with the
  // output's own.
  return HasExactly(b, {"expected_submission_generation", "workspace_id", "lease_id", "lease_epoch"}) &&
         b["expected_submission_generation"].is_number_integer() && b["workspace_id"].is_string() &&
         b["lease_id"].is_string() && b["lease_epoch"].is_number_integer() && b["lease_epoch"].get<std::int64_t>() > 0;
}

Reply Submit(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  if (req.idempotency_key.empty()) return Reply::Fail(400, "idempotency_key_required");
  json b = ParseObject(req.body);
  if (!ValidSubmitBody(b)) return Reply::Fail(400, "invalid_request");
  FakeTaskOutput* output = FindOutput(*c.task, req.params.at(2));
  if (output == nullptr) return Reply::Fail(404, "not_found");
  // The caller names the generation it last saw. A new output is at 0, so the first submission
  // sends 0 and makes it 1; sending 0 again under another key then conflicts. This is tested
  // before the lease and the status, so it is the answer when several of them fail.
  if (b["expected_submission_generation"] != output->generation) return Reply::Fail(409, "generation_conflict");
  // A submission is accepted only from the holder of the artifact's edit lease. (Outputs of
  // artifacts the fake only knows as task snapshots have no lease to check.)
  auto artifact = s.artifacts.artifacts.find(output->slug);
  if (artifact != s.artifacts.artifacts.end() &&
      !HoldsLease(artifact->second, s.Now(), b["workspace_id"].get<std::string>(), b["lease_id"].get<std::string>(),
                  b["lease_epoch"].get<std::int64_t>())) {
    return Reply::Fail(409, "lease_lost");
  }
  std::string status = Status(*c.task);
  // pending_acceptance is allowed so that a waiting submission can be replaced or a second output
  // submitted. A completed task has to be reopened first.
  if (Archived(*c.task) || (status != "in_progress" && status != "pending_acceptance")) {
    return Reply::Fail(409, "status_conflict");
  }
  RecordSubmission(s, *c.task, *output, c.installation);
  return Mutated(*output, *c.task, 201);
}

bool ValidDecisionBody(const json& b) {
  return HasExactly(b, {"submission_generation", "decision", "reason"}) && b["submission_generation"].is_number_integer() &&
         (b["decision"] == "accepted" || b["decision"] == "rejected") && b["reason"].is_string();
}

Reply DecideOutput(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  if (req.idempotency_key.empty()) return Reply::Fail(400, "idempotency_key_required");
  json b = ParseObject(req.body);
  if (!ValidDecisionBody(b)) return Reply::Fail(400, "invalid_request");
  FakeTaskOutput* output = FindOutput(*c.task, req.params.at(2));
  if (output == nullptr) return Reply::Fail(404, "not_found");
  // Deciding moves the phase on, so a second decision on the same generation conflicts.
  // RecordSubmission sets this phase and the revision together, which is what lets the code below
  // dereference the revision.
  if (output->phase != "awaiting_decision" || b["submission_generation"] != output->generation || Archived(*c.task)) {
    return Reply::Fail(409, "decision_conflict");
  }
  bool accepted = b["decision"] == "accepted";
  ordered_json decision;
  decision["generation"] = output->generation;
  decision["revision"] = *output->revision;
  decision["decision"] = b["decision"];
  decision["reason"] = b["reason"];
  decision["decided_at"] = Now(s);
  output->decision = decision;
  // A rejected output keeps its generation: after generation 2 is rejected, the next submission
  // expects 2 and becomes 3.
  output->phase = accepted ? "accepted" : "working";
  if (!accepted && Status(*c.task) == "pending_acceptance") ChangeStatus(s, *c.task, "in_progress", "projection", nullptr);
  // Comes after ChangeStatus, which sets completion_ready itself, and before Touch and the reply,
  // which carries the result.
  c.task->resource["completion_ready"] = accepted && Status(*c.task) == "pending_acceptance";
  Touch(s, *c.task);
  AddEvent(s, *c.task, "task.output_decided",
           {{"artifact_slug", output->slug},
            {"generation", output->generation},
            {"decision", b["decision"]},
            {"revision", *output->revision}},
           c.installation);
  return Mutated(*output, *c.task, 201);
}

}  // namespace

FakeTaskOutput* taskapi::AttachOutput(State& s, FakeTask& task, const std::string& slug, const Installation* actor) {
  // Looked up before the status is tested, so an attached output is returned whatever state the
  // task is in.
  if (FakeTaskOutput* existing = FindOutput(task, slug)) return existing;
  std::string status = Status(task);
  if (status == "pending_acceptance" || status == "completed") return nullptr;
  // The first attachment starts the task, with the reason a manual start records; the status event
  // therefore precedes the attachment in the feed.
  if (status == "not_started") ChangeStatus(s, task, "in_progress", "manual_start", actor);
  // Filled by position, so the values must follow the field order of FakeTaskOutput: generation 0,
  // no revision, not submitted, phase "working", no decision, not previewed.
  task.outputs.push_back(FakeTaskOutput{slug, "Output " + slug, 0, std::nullopt, "", false, "working", nullptr, ""});
  Touch(s, task);
  AddEvent(s, task, "task.output_attached", {{"artifact_slug", slug}}, actor);
  return &task.outputs.back();
}

// Checks nothing itself: the caller has already settled that the task's status, the generation and
// the lease allow a submission.
void taskapi::RecordSubmission(State& s, FakeTask& task, FakeTaskOutput& output, const Installation* actor) {
  ++output.generation;
  output.revision = CurrentRevision(s, output.slug);
  output.submitted_at = Now(s);
  output.stale = false;
  output.phase = "awaiting_decision";
  // The decision and the preview belong to one generation, so the new one starts without either.
  output.decision = nullptr;
  output.previewed_at.clear();
  // A task already in pending_acceptance stays there and gets no second status event.
  if (Status(task) == "in_progress") ChangeStatus(s, task, "pending_acceptance", "projection", nullptr);
  // Takes back the readiness an earlier acceptance gave: accepting one output sets it true,
  // submitting another sets it false again.
  task.resource["completion_ready"] = false;
  AddEvent(s, task, "task.output_submitted",
           {{"artifact_slug", output.slug}, {"generation", output.generation}, {"revision", *output.revision}}, actor);
}

void AddTaskOutputRoutes(FakeService::Impl& impl) {
  // Handlers read the groups by position: 0 is the team, 1 the task and, in the routes under one
  // output, 2 the slug. A new group placed ahead of these would shift them.
  const std::string outputs = "/api/teams/([0-9a-f-]{36})/tasks/(t_[A-Za-z0-9_-]{16})/outputs";
  const std::string output = outputs + "/(a_[A-Za-z0-9_-]{16})";
  impl.Route("POST", outputs, Mutations(), Attach);
  impl.Route("POST", output + "/submissions", Mutations(), Submit);
  impl.Route("POST", output + "/decisions", Mutations(), DecideOutput);
}

}  // namespace fakeservice
