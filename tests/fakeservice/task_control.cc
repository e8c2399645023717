// What tests steer in the fake's Task API: teams and their members, what people do on the web
// (comment, edit or archive a task, preview an output), an agent's output submission, and the files of artifact revisions that task updates snapshot.
#include <mutex>

#include "fakeservice/task_fake.h"

namespace fakeservice {

using namespace taskapi;

// Changes the fake's teams and tasks directly, the way people on the web or a working agent would,
// without going through the Task API's routes. The methods that touch the state lock its mutex
// themselves and work through the shared task helpers, so the results show up in what the routes
// serve. TaskControl maps command names with JSON arguments onto these methods and takes no lock
// of its own, because the mutex is not recursive and the method it calls would deadlock. An
// unknown task or team gives an empty or zero result, or no change, rather than an error.
std::string FakeService::AddTeam(const std::string& name, const std::vector<std::string>& member_user_ids) {
  std::lock_guard lock(impl_->mu);
  State& s = impl_->state;
  std::string id = s.Uuid();
  s.task_api.teams[id] = FakeTeam{name, {member_user_ids.begin(), member_user_ids.end()}};
  return id;
}

// Records the comment twice, as an entry in the task's comments and as a feed item of kind
// "comment", then adds a task event pointing to it. Returns the new comment's id, or an empty
// string when the task is unknown.
std::string FakeService::AddHumanComment(const std::string& task_public_id, const std::string& user_id,
                                         const std::string& body) {
  std::lock_guard lock(impl_->mu);
  State& s = impl_->state;
  auto it = s.task_api.tasks.find(task_public_id);
  if (it == s.task_api.tasks.end()) return {};
  FakeTask& task = it->second;
  std::string id = NewPublicID(s, "tc_");
  // Taken once and shared by the comment, its feed item and its event: if last_seq was 4, all
  // three carry 5.
  std::int64_t seq = ++task.last_seq;
  ordered_json comment;
  comment["public_id"] = id;
  comment["created_seq"] = seq;
  comment["author"] = {{"user_id", user_id}, {"display_name", DisplayName(user_id)}, {"kind", "human"}, {"agent_type", nullptr}};
  comment["body"] = body;
  comment["mentions"] = ordered_json::array();
  comment["hop_count"] = 0;
  comment["causation_comment_public_id"] = nullptr;
  comment["created_at"] = Now(s);
  comment["deleted"] = false;
  task.comments.push_back({comment, ""});
  ordered_json payload;
  payload["comment_public_id"] = id;
  // Unlike the author in the comment itself, the feed's form has an installation id and no display
  // name.
  payload["author"] = {{"user_id", user_id}, {"kind", "human"}, {"agent_type", nullptr}, {"installation_id", nullptr}};
  payload["body"] = body;
  payload["untrusted_content_ref"] = nullptr;
  payload["hop_count"] = 0;
  payload["causation_comment_public_id"] = nullptr;
  // Copied rather than read from the clock again, so both records carry the same time.
  payload["created_at"] = comment["created_at"];
  payload["deleted"] = false;
  // The empty last field keeps this text out of the untrusted list that GetContext builds; the
  // body travels in the payload.
  task.feed.push_back({seq, "comment", std::move(payload), std::nullopt});
  // Passing seq makes AddEvent reuse the number instead of taking the next one.
  AddEvent(s, task, "task.comment_created", {{"comment_public_id", id}}, nullptr, seq);
  return id;
}

std::string FakeService::AddTask(const std::string& team_id, const std::string& title,
                                 const std::string& owner_user_id) {
  std::lock_guard lock(impl_->mu);
  State& s = impl_->state;
  auto team = s.task_api.teams.find(team_id);
  if (team == s.task_api.teams.end()) return {};
  json body = {{"app_id", s.Uuid()}, {"title", title}, {"summary", ""}, {"goal", ""}, {"due_timezone", nullptr}};
  ordered_json owner;
  // An owner who is not a member of the team is no error: owner stays null and the task is still
  // created.
  if (team->second.members.contains(owner_user_id)) {
    owner["user_id"] = owner_user_id;
    owner["display_name"] = DisplayName(owner_user_id);
  }
  return NewTask(s, team_id, body, ordered_json(), owner, nullptr).resource["public_id"];
}

// Changes the title and updated_at only. No feed item is added, so a reader of the feed sees the
// new title in the page's task, not as an event.
void FakeService::EditTask(const std::string& task_public_id, const std::string& title) {
  std::lock_guard lock(impl_->mu);
  State& s = impl_->state;
  auto it = s.task_api.tasks.find(task_public_id);
  if (it == s.task_api.tasks.end()) return;
  it->second.resource["title"] = title;
  Touch(s, it->second);
}

// Returns the output's submission generation, or 0 when the task is unknown or archived or
// AttachOutput gives no output.
std::int64_t FakeService::SubmitOutput(const std::string& task_public_id, const std::string& artifact_slug) {
  std::lock_guard lock(impl_->mu);
  State& s = impl_->state;
  auto it = s.task_api.tasks.find(task_public_id);
  if (it == s.task_api.tasks.end() || Archived(it->second)) return 0;
  FakeTaskOutput* output = AttachOutput(s, it->second, artifact_slug, nullptr);
  if (output == nullptr) return 0;
  RecordSubmission(s, it->second, *output, nullptr);
  // Read after RecordSubmission has worked on the output, so the value reflects this submission.
  return output->generation;
}

void FakeService::PreviewOutput(const std::string& task_public_id, const std::string& artifact_slug) {
  std::lock_guard lock(impl_->mu);
  State& s = impl_->state;
  auto it = s.task_api.tasks.find(task_public_id);
  if (it == s.task_api.tasks.end()) return;
  for (FakeTaskOutput& output : it->second.outputs) {
    // An output without a submitted revision is left alone. Previewing again replaces the time,
    // and OutputJSON reports owner_previewed from it being non-empty.
    if (output.slug == artifact_slug && output.revision) output.previewed_at = Now(s);
  }
}

void FakeService::ArchiveTask(const std::string& task_public_id) {
  std::lock_guard lock(impl_->mu);
  State& s = impl_->state;
  auto it = s.task_api.tasks.find(task_public_id);
  if (it == s.task_api.tasks.end()) return;
  // A non-null archived_at is what Archived tests, so from here on GetContext answers 404 and
  // SubmitOutput returns 0.
  it->second.resource["archived_at"] = Now(s);
  Touch(s, it->second);
  AddEvent(s, it->second, "task.archived", ordered_json::object(), nullptr);
}

void FakeService::AddArtifactSnapshot(const std::string& artifact_slug, std::int64_t revision,
                                      std::vector<FakeSnapshotFile> files) {
  std::lock_guard lock(impl_->mu);
  // Files already stored for the same slug and revision are replaced, not added to.
  impl_->state.task_api.snapshots[{artifact_slug, revision}] = std::move(files);
}

std::vector<json> FakeService::TaskUpdates(const std::string& task_public_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<json> updates;
  auto it = impl_->state.task_api.tasks.find(task_public_id);
  if (it == impl_->state.task_api.tasks.end()) return updates;
  // Each update goes through text into a fresh json value, so the result stays usable after the
  // lock is released.
  for (const auto& [id, update] : it->second.updates) updates.push_back(json::parse(update.dump()));
  return updates;
}

// Null means the arguments are not an object or the command is unknown; a command with nothing to
// report answers an empty object instead, so the two can be told apart.
json FakeService::TaskControl(const std::string& command, const json& args) {
  if (!args.is_object()) return nullptr;
  // A missing key reads as an empty string, but a value of another type makes the JSON library
  // throw.
  auto text = [&](const char* key) { return args.value(key, std::string()); };
  if (command == "add_team") {
    return {{"team_id", AddTeam(text("name"), args.value("members", std::vector<std::string>()))}};
  }
  if (command == "add_task") {
    return {{"task_public_id", AddTask(text("team_id"), text("title"), text("owner_id"))}};
  }
  // The comma runs the void method first and then returns the empty object; preview_output and
  // archive_task do the same.
  if (command == "edit_task") return EditTask(text("task_public_id"), text("title")), json::object();
  if (command == "submit_output") {
    return {{"generation", SubmitOutput(text("task_public_id"), text("artifact_slug"))}};
  }
  if (command == "preview_output") return PreviewOutput(text("task_public_id"), text("artifact_slug")), json::object();
  if (command == "add_human_comment") {
    return {{"comment_public_id", AddHumanComment(text("task_public_id"), text("user_id"), text("body"))}};
  }
  if (command == "archive_task") return ArchiveTask(text("task_public_id")), json::object();
  if (command == "task_updates") return {{"updates", TaskUpdates(text("task_public_id"))}};
  if (command == "add_artifact_snapshot") {
    std::vector<FakeSnapshotFile> files;
    for (const auto& f : args.value("files", json::array())) {
      files.push_back({f.value("path", ""), f.value("mime", ""), f.value("content", "")});
    }
    AddArtifactSnapshot(text("artifact_slug"), args.value("revision", std::int64_t{0}), std::move(files));
    return json::object();
  }
  return nullptr;
}

}  // namespace fakeservice
