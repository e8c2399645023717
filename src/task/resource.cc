// Decoding and rules of tasks and task outputs.
#include "task/resource.h"

#include "task/record_json.h"
#include "task/timezones.h"

namespace task {
namespace {

// Turns JSON values into task and task output records and accepts a record only when its fields
// agree with one another. The main decoders read the fields through a field table first and then
// hand the assembled record to ValidTaskResource or ValidTaskOutputResource, since those rules
// compare fields across the whole record. An output's phase is not taken on trust: it is derived
// again from the submission fields, and the phase sent must match. The owner and decision decoders
// map null to an empty optional and leave the cross-field rules to the validators.
bool ValidOptionalTime(const std::optional<Time>& t) { return !t || ValidTaskAPIResponseTime(*t); }

bool ValidOwner(const TaskOwnerResource& owner) {
  // The limit passed is the name's own length, so this rule sets no cap on how long a name may be.
  return !owner.user_id.IsNil() && ValidTaskAPIText(owner.display_name, owner.display_name.size(), false);
}

// A due time and its zone come as a pair or not at all. Comparing their presence first is what
// lets the last line dereference due_timezone after testing only due_at.
bool ValidDue(const TaskResource& t) {
  if (t.due_at.has_value() != t.due_timezone.has_value()) return false;
  if (!t.due_at) return true;
  return ValidTaskAPIResponseTime(*t.due_at) && ValidCanonicalTimezone(*t.due_timezone);
}

// Dereferences submitted_revision and submitted_at untested, so call it only after ExpectedPhase
// has returned a phase; for an output with a decision that implies both are set. A decision must
// concern the current submission: one made for generation 2 fails once the output is at generation
// 3.
bool ValidDecision(const TaskOutputResource& o, const TaskOutputDecisionResource& d) {
  if (d.generation != o.submission_generation || d.revision != *o.submitted_revision) return false;
  if (!ValidTaskAPIText(d.reason, 4096, true)) return false;
  if (d.decision == AcceptanceDecision::kRejected && TrimSpace(d.reason).empty()) return false;
  return ValidTaskAPIResponseTime(d.decided_at) && d.decided_at >= *o.submitted_at;
}

// The phase an output in this state must show, or nullopt for a state that cannot be.
std::optional<OutputPhase> ExpectedPhase(const TaskOutputResource& o) {
  if (o.submission_generation == 0) {
    // Generation 0 means nothing was submitted, so any trace of a submission or decision
    // contradicts it.
    if (o.submitted_revision || o.submitted_at || o.submission_stale || o.current_decision) return std::nullopt;
    return OutputPhase::kWorking;
  }
  if (!o.submitted_revision || !o.submitted_at) return std::nullopt;
  if (o.submission_stale) {
    if (o.current_decision) return std::nullopt;
    return OutputPhase::kWorking;
  }
  if (!o.current_decision) return OutputPhase::kAwaitingDecision;
  // A rejection sends the output back to working, the same phase a stale submission shows, so
  // working alone does not tell the two apart.
  return o.current_decision->decision == AcceptanceDecision::kAccepted ? OutputPhase::kAccepted : OutputPhase::kWorking;
}

}  // namespace

bool ValidTaskResource(const TaskResource& t) {
  if (t.team_id.IsNil()) return false;
  // Both ids are set or both absent; the next line relies on this when it dereferences
  // app_version_id.
  if (t.app_id.has_value() != t.app_version_id.has_value()) return false;
  if (t.app_id && (t.app_id->IsNil() || t.app_version_id->IsNil())) return false;
  if (!ValidTaskAPIPublicID("t_", t.public_id)) return false;
  if (!ValidTaskAPIText(t.title, 512, false) || !ValidTaskAPIText(t.summary, 4096, true) ||
      !ValidTaskAPIText(t.goal, 8192, true)) {
    return false;
  }
  if (!ValidDue(t)) return false;
  if (t.owner && !ValidOwner(*t.owner)) return false;
  // The implication runs one way: a task may be ready for completion without being completed.
  if (t.status == Status::kCompleted && !t.completion_ready) return false;
  if (!ValidOptionalTime(t.archived_at)) return false;
  return ValidTaskAPIResponseTime(t.created_at) && ValidTaskAPIResponseTime(t.updated_at) &&
         t.updated_at >= t.created_at;
}

bool ValidTaskOutputResource(const TaskOutputResource& o) {
  if (!ValidTaskAPIPublicID("a_", o.artifact_slug) || !ValidTaskAPIText(o.title, 200, false)) return false;
  // Must precede ExpectedPhase, which singles out only 0 and would treat -1 as a submitted
  // generation.
  if (o.submission_generation < 0) return false;
  if (o.submitted_revision && *o.submitted_revision <= 0) return false;
  if (!ValidOptionalTime(o.submitted_at)) return false;
  if (o.owner_previewed != o.owner_previewed_at.has_value() || !ValidOptionalTime(o.owner_previewed_at)) return false;
  auto phase = ExpectedPhase(o);
  if (!phase || *phase != o.phase) return false;
  return !o.current_decision || ValidDecision(o, *o.current_decision);
}

base::Result<std::optional<TaskOwnerResource>> DecodeTaskAPIOwner(const jsonio::Value& raw) {
  if (raw.is_null()) return std::optional<TaskOwnerResource>();
  ASSIGN_OR_RETURN(TaskOwnerResource owner, DecodeWireRecord(raw, TaskOwnerFields()));
  return std::optional<TaskOwnerResource>(std::move(owner));
}

base::Result<TaskResource> DecodeTaskAPIResource(const jsonio::Value& raw) {
  // The exact key check happens here, because the object decoder below ignores undeclared keys so
  // that wider objects can use it.
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, jsonio::KeysOf(TaskResourceFields())));
  return DecodeTaskAPIResourceObject(o);
}

base::Result<TaskResource> DecodeTaskAPIResourceObject(const ExactObject& o) {
  TaskResource t;
  RETURN_IF_ERROR(ReadWireRecord(o.value(), t, TaskResourceFields(), jsonio::UndeclaredKeys::kIgnore));
  if (!ValidTaskResource(t)) return base::Error::New("invalid Task resource");
  return t;
}

base::Result<std::optional<TaskOutputDecisionResource>> DecodeTaskAPIOutputDecision(const jsonio::Value& raw) {
  if (raw.is_null()) return std::optional<TaskOutputDecisionResource>();
  ASSIGN_OR_RETURN(TaskOutputDecisionResource decision, DecodeWireRecord(raw, TaskOutputDecisionFields()));
  return std::optional<TaskOutputDecisionResource>(std::move(decision));
}

base::Result<TaskOutputResource> DecodeTaskAPIOutput(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(TaskOutputResource out, DecodeWireRecord(raw, TaskOutputFields()));
  if (!ValidTaskOutputResource(out)) return base::Error::New("invalid Task output resource");
  return out;
}

}  // namespace task
