// Decoding and rules of tasks and task outputs.
#include "task/resource.h"

#include "task/timezones.h"

namespace task {
namespace {

bool ValidOptionalTime(const std::optional<Time>& t) { return !t || ValidTaskAPIResponseTime(*t); }

bool ValidOwner(const TaskOwnerResource& owner) {
  return !owner.user_id.IsNil() && ValidTaskAPIText(owner.display_name, owner.display_name.size(), false);
}

bool ValidDue(const TaskResource& t) {
  if (t.due_at.has_value() != t.due_timezone.has_value()) return false;
  if (!t.due_at) return true;
  return ValidTaskAPIResponseTime(*t.due_at) && ValidCanonicalTimezone(*t.due_timezone);
}

bool ValidDecision(const TaskOutputResource& o, const TaskOutputDecisionResource& d) {
  if (d.generation != o.submission_generation || d.revision != *o.submitted_revision) return false;
  if (!ValidTaskAPIText(d.reason, 4096, true)) return false;
  if (d.decision == AcceptanceDecision::kRejected && TrimSpace(d.reason).empty()) return false;
  return ValidTaskAPIResponseTime(d.decided_at) && d.decided_at >= *o.submitted_at;
}

// The phase an output in this state must show, or nullopt for a state that cannot be.
std::optional<OutputPhase> ExpectedPhase(const TaskOutputResource& o) {
  if (o.submission_generation == 0) {
    if (o.submitted_revision || o.submitted_at || o.submission_stale || o.current_decision) return std::nullopt;
    return OutputPhase::kWorking;
  }
  if (!o.submitted_revision || !o.submitted_at) return std::nullopt;
  if (o.submission_stale) {
    if (o.current_decision) return std::nullopt;
    return OutputPhase::kWorking;
  }
  if (!o.current_decision) return OutputPhase::kAwaitingDecision;
  return o.current_decision->decision == AcceptanceDecision::kAccepted ? OutputPhase::kAccepted : OutputPhase::kWorking;
}

}  // namespace

bool ValidTaskResource(const TaskResource& t) {
  if (t.team_id.IsNil()) return false;
  if (t.app_id.has_value() != t.app_version_id.has_value()) return false;
  if (t.app_id && (t.app_id->IsNil() || t.app_version_id->IsNil())) return false;
  if (!ValidTaskAPIPublicID("t_", t.public_id)) return false;
  if (!ValidTaskAPIText(t.title, 512, false) || !ValidTaskAPIText(t.summary, 4096, true) ||
      !ValidTaskAPIText(t.goal, 8192, true)) {
    return false;
  }
  if (!ValidDue(t)) return false;
  if (t.owner && !ValidOwner(*t.owner)) return false;
  if (t.status == Status::kCompleted && !t.completion_ready) return false;
  if (!ValidOptionalTime(t.archived_at)) return false;
  return ValidTaskAPIResponseTime(t.created_at) && ValidTaskAPIResponseTime(t.updated_at) &&
         t.updated_at >= t.created_at;
}

bool ValidTaskOutputResource(const TaskOutputResource& o) {
  if (!ValidTaskAPIPublicID("a_", o.artifact_slug) || !ValidTaskAPIText(o.title, 200, false)) return false;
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
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kTaskOwnerKeys));
  TaskOwnerResource owner;
  ASSIGN_OR_RETURN(owner.user_id, DecodeTaskAPICanonicalUUID(o["user_id"]));
  ASSIGN_OR_RETURN(owner.display_name, DecodeTaskAPIString(o["display_name"]));
  return std::optional<TaskOwnerResource>(std::move(owner));
}

base::Result<TaskResource> DecodeTaskAPIResource(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kTaskResourceKeys));
  return DecodeTaskAPIResourceObject(o);
}

base::Result<TaskResource> DecodeTaskAPIResourceObject(const ExactObject& o) {
  TaskResource t;
  ASSIGN_OR_RETURN(t.team_id, DecodeTaskAPICanonicalUUID(o["team_id"]));
  ASSIGN_OR_RETURN(t.app_id, DecodeTaskAPINullableUUID(o["app_id"]));
  ASSIGN_OR_RETURN(t.app_version_id, DecodeTaskAPINullableUUID(o["app_version_id"]));
  ASSIGN_OR_RETURN(t.public_id, DecodeTaskAPIString(o["public_id"]));
  ASSIGN_OR_RETURN(t.title, DecodeTaskAPIString(o["title"]));
  ASSIGN_OR_RETURN(t.summary, DecodeTaskAPIString(o["summary"]));
  ASSIGN_OR_RETURN(t.goal, DecodeTaskAPIString(o["goal"]));
  ASSIGN_OR_RETURN(t.due_at, DecodeTaskAPINullableTime(o["due_at"]));
  ASSIGN_OR_RETURN(t.due_timezone, DecodeTaskAPINullableString(o["due_timezone"]));
  ASSIGN_OR_RETURN(t.owner, DecodeTaskAPIOwner(o["owner"]));
  // A status outside the vocabulary is a broken task, not a broken value.
  ASSIGN_OR_RETURN(std::string status, DecodeTaskAPIString(o["status"]));
  ASSIGN_OR_RETURN(t.completion_ready, DecodeTaskAPIBool(o["completion_ready"]));
  ASSIGN_OR_RETURN(t.archived_at, DecodeTaskAPINullableTime(o["archived_at"]));
  ASSIGN_OR_RETURN(t.created_at, DecodeTaskAPICanonicalTime(o["created_at"]));
  ASSIGN_OR_RETURN(t.updated_at, DecodeTaskAPICanonicalTime(o["updated_at"]));
  auto parsed = ParseStatus(status);
  if (parsed) t.status = *parsed;
  if (!parsed || !ValidTaskResource(t)) return base::Error::New("invalid Task resource");
  return t;
}

base::Result<std::optional<TaskOutputDecisionResource>> DecodeTaskAPIOutputDecision(const jsonio::Value& raw) {
  if (raw.is_null()) return std::optional<TaskOutputDecisionResource>();
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kTaskOutputDecisionKeys));
  TaskOutputDecisionResource d;
  ASSIGN_OR_RETURN(d.generation, DecodeTaskAPIInt64(o["generation"]));
  ASSIGN_OR_RETURN(d.revision, DecodeTaskAPIInt64(o["revision"]));
  ASSIGN_OR_RETURN(std::string decision, DecodeTaskAPIString(o["decision"]));
  ASSIGN_OR_RETURN(d.reason, DecodeTaskAPIString(o["reason"]));
  ASSIGN_OR_RETURN(d.decided_at, DecodeTaskAPICanonicalTime(o["decided_at"]));
  auto parsed = ParseAcceptanceDecision(decision);
  // The output's rule refuses a decision outside the vocabulary.
  if (!parsed) return base::Error::New("invalid Task output resource");
  d.decision = *parsed;
  return std::optional<TaskOutputDecisionResource>(std::move(d));
}

base::Result<TaskOutputResource> DecodeTaskAPIOutput(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kTaskOutputKeys));
  TaskOutputResource out;
  ASSIGN_OR_RETURN(out.artifact_slug, DecodeTaskAPIString(o["artifact_slug"]));
  ASSIGN_OR_RETURN(out.title, DecodeTaskAPIString(o["title"]));
  ASSIGN_OR_RETURN(out.submission_generation, DecodeTaskAPIInt64(o["submission_generation"]));
  ASSIGN_OR_RETURN(out.submitted_revision, DecodeTaskAPINullableInt64(o["submitted_revision"]));
  ASSIGN_OR_RETURN(out.submitted_at, DecodeTaskAPINullableTime(o["submitted_at"]));
  ASSIGN_OR_RETURN(out.submission_stale, DecodeTaskAPIBool(o["submission_stale"]));
  ASSIGN_OR_RETURN(out.artifact_deleted, DecodeTaskAPIBool(o["artifact_deleted"]));
  ASSIGN_OR_RETURN(out.owner_previewed, DecodeTaskAPIBool(o["owner_previewed"]));
  auto previewed_at = DecodeTaskAPINullableTime(o["owner_previewed_at"]);
  if (!previewed_at.ok() || previewed_at->has_value() != out.owner_previewed) {
    return base::Error::New("invalid Task output preview");
  }
  out.owner_previewed_at = *previewed_at;
  ASSIGN_OR_RETURN(std::string phase, DecodeTaskAPIString(o["phase"]));
  ASSIGN_OR_RETURN(out.current_decision, DecodeTaskAPIOutputDecision(o["current_decision"]));
  auto parsed = ParseOutputPhase(phase);
  if (parsed) out.phase = *parsed;
  if (!parsed || !ValidTaskOutputResource(out)) return base::Error::New("invalid Task output resource");
  return out;
}

}  // namespace task
