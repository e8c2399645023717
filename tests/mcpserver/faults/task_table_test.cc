// The fault table of the task tools: submitting an output from staged files and from the bound
// workspace root, publishing a task update with files, creating a task, changing its status,
// deciding on an output and commenting. The person works on DudoRazed in the authorized workspace.
#include <gtest/gtest.h>

#include <algorithm>

#include "flow.h"
#include "localsync/state.h"

namespace mcpserver::faults {
namespace {

// Describes seven task changes as scripted call sequences and hands each to the fault table, which
// replays it under every fault. Flow drives them: First makes the opening call, then every answer
// goes to Step, which turns a prepare's answer into its commit; where Step gives nothing, Retries
// may send the recorded commit again and Restarts may begin a new attempt. Arrange runs once,
// before the setup is saved, so the ids it keeps stay valid after every restore, while what a run
// learns is dropped in Reset or overwritten. Verify then reads the fake's state, and for the
// workspace flow the folder too, and returns an empty string only when it finds the change as
// expected.
const std::map<std::string, std::string> kReport{{"index.html", "<h1>report</h1>"}};
// Has the same path as kReport with other bytes, so writing it over a kReport folder replaces the
// file instead of adding one, and HoldsFiles can tell the two revisions apart by hash.
const std::map<std::string, std::string> kEdited{{"index.html", "<h1>report, for the task</h1>"}};

// A task of a team of the person, owned by the person.
struct TaskSetup {
  std::string team;
  std::string task;

  // The team comes first because the task is made inside it, and the person is both its member and
  // the task's owner. The ids are the ones every later call and check uses.
  void Arrange(FaultTable& t, const std::string& title) {
    team = t.fake().AddTeam("Team", {t.user_id()});
    task = t.fake().AddTask(team, title, t.user_id());
  }
  // Returns a reference into `s`, so a caller that keeps it must hold the state in a named
  // variable; ServiceState returns a copy by value. at() throws when the task is not there.
  const fakeservice::FakeTask& Of(const fakeservice::State& s) const { return s.task_api.tasks.at(task); }
};

// Next actions the task tools answer when the same commit may be sent again.
bool RetriesTaskCommit(const std::string& next) { return next.starts_with("retry_commit") || next == "retry_later"; }

// Loose files staged as a source set and submitted as a new output of the task, with the AI
// summary comment.
class SubmitStagedFiles final : public Copyable<SubmitStagedFiles> {
 public:
  std::string Name() const override { return "submit staged files"; }
  void Arrange(FaultTable& t) override {
    task_.Arrange(t, "Quarterly report");
    for (const auto& [path, bytes] : kReport) t.Write(t.Home() + "/report", path, bytes);
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  // The output attached is no submission.
  bool HoldsNothing(FaultTable& t) override {
    // An output at generation 0 is attached but not submitted, so it still counts as nothing made.
    // A comment alone rules this out, because the summary comment belongs to the submission.
    const fakeservice::State s = ServiceState(t);
    const fakeservice::FakeTask& task = task_.Of(s);
    return task.comments.empty() && std::none_of(task.outputs.begin(), task.outputs.end(),
                                                 [](const fakeservice::FakeTaskOutput& o) { return o.generation > 0; });
  }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    const fakeservice::FakeTask& task = task_.Of(s);
    std::string wrong;
    // Returns at once because the checks below read outputs[0]. Two outputs would mean the
    // submission was made under two artifacts, and the row then reports "2 outputs; ".
    if (task.outputs.size() != 1) return std::to_string(task.outputs.size()) + " outputs; ";
    const fakeservice::FakeTaskOutput& output = task.outputs[0];
    // The first submission must stand at generation 1 and point at revision 1. The revision is
    // optional, and an unset one compares unequal to 1, so it is reported as well.
    if (output.generation != 1 || output.revision != 1) {
      wrong += "output at generation " + std::to_string(output.generation) + "; ";
    }
    const fakeservice::FakeArtifact& artifact = s.artifacts.artifacts.at(output.slug);
    if (artifact.current() != 1) wrong += std::to_string(artifact.current()) + " revisions; ";
    // The count is checked first so that back() is not called on an artifact that has no revision
    // yet, as when it was made but its files never arrived.
    if (artifact.current() > 0) wrong += HoldsFiles(artifact.revisions.back(), kReport);
    // The commit asks for "submit_with_ai_summary", so exactly one comment belongs to it: none
    // means the summary was lost, two that it was posted again.
    if (task.comments.size() != 1) wrong += std::to_string(task.comments.size()) + " comments; ";
    return wrong;
  }

 protected:
  // First calls this at the start of a run. A set id kept from an earlier run would make Begin
  // skip the staging and name a set that the restored home need not hold.
  void Reset() override { set_.clear(); }
  Call Begin(FaultTable& t) override {
    // Staging happens once in a run. A restarted attempt finds set_ filled and goes straight to
    // the prepare, so it submits the same staged files again.
    if (set_.empty()) {
      // Dumps as {"files":[{"source_path":".../report/index.html"}]}; json::array keeps the single
      // entry an array. The file is named by hand, so a second file added to kReport would be
      // written to the folder but not staged, and Verify would then find other files than it
      // expects.
      json files = json::array({{{"source_path", t.Home() + "/report/index.html"}}});
      return {"artifact_prepare_publish_files", json{{"files", files}}.dump()};
    }
    return Prepare();
  }
  std::optional<Call> Step(FaultTable&, const Answer& a) override {
    if (a.tool == "artifact_prepare_publish_files") {
      set_ = a.Get("source_set_id");
      return Prepare();
    }
    // Only a prepare that asks for the person's confirmation leads to the commit. Any other
    // answer, the commit's own included, falls through to Retries and Restarts in Flow::Next.
    if (a.tool != "artifact_prepare_submit_task_output" || !a.next().starts_with("confirm_task_submit")) {
      return std::nullopt;
    }
    const std::string hash = a.Get("confirmation_hash");
    // The key is derived from the hash, so a commit built from the same confirmation carries the
    // same key, and a hash "abc" gives "ck_abc". A resend goes out unchanged from last_commit_.
    return Call{"artifact_commit_submit_task_output",
                json{{"confirmation_hash", hash}, {"idempotency_key", "ck_" + hash}, {"comment_mode", "submit_with_ai_summary"}}
                    .dump()};
  }
  bool Retries(const std::string& next) const override { return RetriesTaskCommit(next); }
  bool Restarts(const std::string& next) const override { return next == "prepare_task_submit"; }

 private:
  Call Prepare() const {
    return {"artifact_prepare_submit_task_output",
            json{{"team_id", task_.team}, {"task_public_id", task_.task}, {"source_set_id", set_},
                 {"work_summary", "Wrote the quarterly report."}, {"conclusion", "Ready for review."}}
                .dump()};
  }
  TaskSetup task_;
  std::string set_;
};

// The bound workspace folder, edited for the task, submitted from its root as the task's output:
// its files are published as the artifact's next revision, which is submitted.
class SubmitWorkspaceRoot final : public Copyable<SubmitWorkspaceRoot> {
 public:
  std::string Name() const override { return "submit from the workspace root"; }
  void Arrange(FaultTable& t) override {
    // The order matters: revision 1 must be published from kReport and submitted as generation 1
    // before kEdited overwrites the file. Written earlier, the edit would already be in revision 1
    // and the operation would have nothing new to publish.
    for (const auto& [path, bytes] : kReport) t.Write(t.Workspace(), path, bytes);
    slug_ = t.Publish(t.dudorazed(), t.Workspace(), "Report");
    task_.Arrange(t, "Report for the root");
    t.fake().SubmitOutput(task_.task, slug_);
    for (const auto& [path, bytes] : kEdited) t.Write(t.Workspace(), path, bytes);
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  const Profile* Other(FaultTable& t) const override { return &t.codex(); }
  std::optional<Call> OtherLooks(FaultTable& t) override {
    // A publish prepare from the Codex profile on the same folder, so the row meets whatever state
    // the fault left there, as another host would.
    return Call{"artifact_prepare_publish", json{{"workspace_root", t.Workspace()}}.dump()};
  }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    const fakeservice::FakeTask& task = task_.Of(s);
    std::string wrong;
    if (task.outputs.size() != 1) return std::to_string(task.outputs.size()) + " outputs; ";
    const fakeservice::FakeTaskOutput& output = task.outputs[0];
    // Arrange left generation 1 at revision 1, so one more submission gives 2 and 2. Generation 3
    // would mean it was submitted twice; an unset revision is printed as 0.
    if (output.generation != 2 || output.revision != 2) {
      wrong += "output at generation " + std::to_string(output.generation) + " revision " +
               std::to_string(output.revision.value_or(0)) + "; ";
    }
    const fakeservice::FakeArtifact& artifact = s.artifacts.artifacts.at(slug_);
    if (artifact.current() != 2) wrong += std::to_string(artifact.current()) + " revisions; ";
    if (artifact.current() > 0) wrong += HoldsFiles(artifact.revisions.back(), kEdited);
    // The service having revision 2 is not enough: the folder must have recorded it as its
    // baseline. A baseline still at 1 means the publish was applied but never completed locally.
    // ok() is tested first because the state can only be read from a successful load.
    base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(t.Workspace());
    if (!local.ok() || local->state.baseline_revision != 2) wrong += "the folder is not at revision 2; ";
    return wrong + t.FolderSettled(t.Workspace());
  }

 protected:
  Call Begin(FaultTable& t) override {
    return {"artifact_prepare_submit_task_output",
            json{{"team_id", task_.team}, {"task_public_id", task_.task}, {"workspace_root", t.Workspace()},
                 {"work_summary", "Updated the report."}, {"conclusion", "Done."}}
                .dump()};
  }
  std::optional<Call> Step(FaultTable&, const Answer& a) override {
    const std::string next = a.next();
    // Here a prepare may also answer "retry_commit_task_submit", for a submission already under
    // way. Step runs before Retries, so the commit is built from this answer instead of taken from
    // last_commit_, which may be empty.
    if (a.tool != "artifact_prepare_submit_task_output" ||
        (!next.starts_with("confirm_task_submit") && next != "retry_commit_task_submit")) {
      return std::nullopt;
    }
    const std::string hash = a.Get("confirmation_hash");
    // "<absent>" is what Get gives for a missing member. A key named by the answer wins, since a
    // commit under a new key would not be recognised as the same submission; only without one is
    // it derived from the hash.
    const std::string key = a.Get("idempotency_key") != "<absent>" ? a.Get("idempotency_key") : "ck_" + hash;
    return Call{"artifact_commit_submit_task_output",
                json{{"confirmation_hash", hash}, {"idempotency_key", key}, {"comment_mode", "submit_only"}}.dump()};
  }
  bool Retries(const std::string& next) const override { return RetriesTaskCommit(next); }
  bool Restarts(const std::string& next) const override {
    // All four lead to the same Begin, even "prepare_publish", because the submission's prepare
    // publishes the folder itself. None starts with "retry_commit", so Retries does not take them
    // first.
    return next == "prepare_task_submit" || next == "retry_prepare_task_submit" || next == "retry_recovery" ||
           next == "prepare_publish";
  }

 private:
  TaskSetup task_;
  std::string slug_;
};

// A goal update of the task carrying staged files, which are published as a snapshot first.
class PublishTaskUpdate final : public Copyable<PublishTaskUpdate> {
 public:
  std::string Name() const override { return "publish a task update"; }
  void Arrange(FaultTable& t) override {
    task_.Arrange(t, "Landing page");
    for (const auto& [path, bytes] : kReport) t.Write(t.Home() + "/draft", path, bytes);
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  bool HoldsNothing(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    const auto& updates = task_.Of(s).updates;
    // Looks only at updates with the operation's title. An artifact already made for the snapshot
    // does not count, as it comes before the update itself.
    return std::none_of(updates.begin(), updates.end(),
                        [](const auto& update) { return update.second.value("title", "") == "Draft ready"; });
  }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    const fakeservice::FakeTask& task = task_.Of(s);
    std::string wrong;
    int updates = 0;
    for (const auto& [id, update] : task.updates) {
      // The title picks out this operation's updates, so others the task may hold are not counted.
      // Counting comes before the snapshot check, so an update without a snapshot is reported for
      // that and not also as missing.
      if (update.value("title", "") != "Draft ready") continue;
      ++updates;
      const nlohmann::ordered_json& snapshot = update["snapshot"];
      if (!snapshot.is_object()) {
        wrong += "the update has no snapshot; ";
        continue;
      }
      const fakeservice::FakeArtifact& artifact = s.artifacts.artifacts.at(snapshot["artifact_slug"].get<std::string>());
      if (artifact.current() != 1) wrong += "the snapshot's artifact has " + std::to_string(artifact.current()) + " revisions; ";
    }
    if (updates != 1) wrong += std::to_string(updates) + " updates; ";
    return wrong;
  }

 protected:
  // origin_ needs no clearing, because every attempt begins with the task read that sets it before
  // Prepare uses it.
  void Reset() override { set_.clear(); }
  // Each attempt reads the task first, as the update tools trust only what the agent read.
  Call Begin(FaultTable&) override {
    return {"artifact_get_task_context", json{{"team_id", task_.team}, {"task_public_id", task_.task}}.dump()};
  }
  std::optional<Call> Step(FaultTable& t, const Answer& a) override {
    if (a.tool == "artifact_get_task_context") {
      origin_ = a.Get("update_origin_public_id");
      // On a restart the files are already staged, so the fresh origin goes straight into a new
      // prepare. A first attempt stages them in between.
      if (!set_.empty()) return Prepare();
      json files = json::array({{{"source_path", t.Home() + "/draft/index.html"}}});
      return Call{"artifact_prepare_publish_files", json{{"files", files}}.dump()};
    }
    if (a.tool == "artifact_prepare_publish_files") {
      set_ = a.Get("source_set_id");
      return Prepare();
    }
    if (a.tool != "artifact_prepare_submit_task_update" || a.status() != "prepared") return std::nullopt;
    // Token, hash and key all come from the prepare's answer; unlike the other commits here, none
    // is derived.
    return Call{"artifact_commit_submit_task_update",
                json{{"operation_token", a.Get("operation_token")}, {"confirmation_hash", a.Get("confirmation_hash")},
                     {"idempotency_key", a.Get("idempotency_key")}}
                    .dump()};
  }
  bool Retries(const std::string& next) const override { return next == "retry_commit_task_update"; }
  bool Restarts(const std::string& next) const override { return next == "prepare_task_update"; }

 private:
  Call Prepare() const {
    return {"artifact_prepare_submit_task_update",
            json{{"team_id", task_.team}, {"task_public_id", task_.task}, {"parent_update_public_id", origin_},
                 {"kind", "goal"}, {"branch_name", nullptr}, {"title", "Draft ready"},
                 {"body", "The first draft is up."}, {"source_set_id", set_}}
                .dump()};
  }
  TaskSetup task_;
  std::string set_;
  std::string origin_;
};

// A prepare answered with a confirmation hash, and its commit under the hash's own key: the
// task creation, status change and output decision.
class ConfirmedTaskChange : public Flow {
 public:

 protected:
  std::optional<Call> Step(FaultTable&, const Answer& a) override {
    // Prepare() is the leaf class's tool name, so the commit's own answer is not mistaken for a
    // prepare and goes on to Retries or Restarts.
    if (a.tool != Prepare() || a.status() != "prepared") return std::nullopt;
    const std::string hash = a.Get("confirmation_hash");
    return Call{Commit(), json{{"confirmation_hash", hash}, {"idempotency_key", "ck_" + hash}}.dump()};
  }
  bool Retries(const std::string& next) const override { return RetriesTaskCommit(next); }
  bool Restarts(const std::string& next) const override { return next == PrepareAction(); }
  virtual std::string Prepare() const = 0;
  virtual std::string Commit() const = 0;
  virtual std::string PrepareAction() const = 0;

  TaskSetup task_;
};

class CreateTask final : public Copyable<CreateTask, ConfirmedTaskChange> {
 public:
  std::string Name() const override { return "create a task"; }
  // Only the team is used later. The task's title differs from the one Verify counts, so it does
  // not add to the total.
  void Arrange(FaultTable& t) override { task_.Arrange(t, "Existing task"); }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  std::string Verify(FaultTable& t) override {
    int created = 0;
    for (const auto& [id, task] : ServiceState(t).task_api.tasks) {
      // Counts by title because the new task's id is not known here; a creation repeated by a
      // retry shows as "2 tasks created; ".
      if (task.resource.value("title", "") == "Created by the agent") ++created;
    }
    return created == 1 ? "" : std::to_string(created) + " tasks created; ";
  }

 protected:
  Call Begin(FaultTable&) override {
    return {Prepare(), json{{"team_id", task_.team}, {"app_id", "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
                            {"title", "Created by the agent"}, {"summary", ""}, {"goal", "Ship it"},
                            {"participants", json::array()}}
                           .dump()};
  }
  std::string Prepare() const override { return "artifact_prepare_create_task"; }
  std::string Commit() const override { return "artifact_commit_create_task"; }
  std::string PrepareAction() const override { return "prepare_create_task"; }
};

class ChangeTaskStatus final : public Copyable<ChangeTaskStatus, ConfirmedTaskChange> {
 public:
  std::string Name() const override { return "change a task's status"; }
  void Arrange(FaultTable& t) override { task_.Arrange(t, "Status to change"); }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    const fakeservice::FakeTask& task = task_.Of(s);
    const std::string status = task.resource.value("status", "");
    return status == "in_progress" ? "" : "the task is " + status + "; ";
  }

 protected:
  Call Begin(FaultTable&) override {
    // The change is stated as a move from one status to another, so a new attempt after an applied
    // commit still names "not_started" as its starting point.
    return {Prepare(), json{{"team_id", task_.team}, {"task_public_id", task_.task}, {"expected_status", "not_started"},
                            {"next_status", "in_progress"}}
                           .dump()};
  }
  std::string Prepare() const override { return "artifact_prepare_update_task_status"; }
  std::string Commit() const override { return "artifact_commit_update_task_status"; }
  std::string PrepareAction() const override { return "prepare_task_status"; }
};

class DecideTaskOutput final : public Copyable<DecideTaskOutput, ConfirmedTaskChange> {
 public:
  std::string Name() const override { return "decide on a task output"; }
  void Arrange(FaultTable& t) override {
    task_.Arrange(t, "Output to decide");
    // The output has to be submitted before it can be previewed. This one submission is the
    // generation 1 that Begin decides on and Verify expects to find unmoved.
    t.fake().SubmitOutput(task_.task, kSlug);
    t.fake().PreviewOutput(task_.task, kSlug);
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    const fakeservice::FakeTask& task = task_.Of(s);
    const fakeservice::FakeTaskOutput& output = task.outputs.at(0);
    // An undecided output may hold a null decision, and value() throws on anything but an object,
    // so the type is tested first.
    if (!output.decision.is_object() || output.decision.value("decision", "") != "accepted") return "not decided; ";
    return output.generation == 1 ? "" : "the output moved to generation " + std::to_string(output.generation) + "; ";
  }

 protected:
  Call Begin(FaultTable&) override {
    return {Prepare(), json{{"team_id", task_.team}, {"task_public_id", task_.task}, {"artifact_slug", kSlug},
                            {"submission_generation", 1}, {"decision", "accepted"}}
                           .dump()};
  }
  std::string Prepare() const override { return "artifact_prepare_decide_task_output"; }
  std::string Commit() const override { return "artifact_commit_decide_task_output"; }
  std::string PrepareAction() const override { return "prepare_task_decision"; }

 private:
  static constexpr char kSlug[] = "a_BBBBBBBBBBBBBBBB";
};

// One call, no prepare: the comment goes again under the same key when its answer says so.
class CommentOnTask final : public Copyable<CommentOnTask> {
 public:
  std::string Name() const override { return "comment on a task"; }
  void Arrange(FaultTable& t) override { task_.Arrange(t, "Task to comment on"); }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  std::string Verify(FaultTable& t) override {
    // The temporary state lives until the end of this statement, long enough to read the count
    // from it.
    const std::size_t comments = task_.Of(ServiceState(t)).comments.size();
    return comments == 1 ? "" : std::to_string(comments) + " comments; ";
  }

 protected:
  Call Begin(FaultTable&) override {
    return {"artifact_add_task_comment", json{{"team_id", task_.team}, {"task_public_id", task_.task},
                                              {"body", "The draft is ready."}, {"mentions", json::array()},
                                              {"idempotency_key", "ck_fault_comment"}}
                                             .dump()};
  }
  std::optional<Call> Step(FaultTable&, const Answer&) override { return std::nullopt; }
  // Makes Flow record the opening call as the last commit. The default looks for the
  // "artifact_commit_" prefix, which this tool lacks, so a retry would find nothing to send again
  // and the operation would end.
  bool Changes(const std::string&) const override { return true; }
  bool Retries(const std::string& next) const override { return next.starts_with("retry"); }
  bool Restarts(const std::string&) const override { return false; }

 private:
  TaskSetup task_;
};

// Each test gets a fixture of its own from GoogleTest, so operations share neither fake service
// nor home.
TEST_F(FaultTable, SubmitStagedFiles) {
  SubmitStagedFiles op;
  RunTable(op);
}

TEST_F(FaultTable, SubmitWorkspaceRoot) {
  SubmitWorkspaceRoot op;
  RunTable(op);
}

TEST_F(FaultTable, PublishTaskUpdate) {
  PublishTaskUpdate op;
  RunTable(op);
}

TEST_F(FaultTable, CreateTask) {
  CreateTask op;
  RunTable(op);
}

TEST_F(FaultTable, ChangeTaskStatus) {
  ChangeTaskStatus op;
  RunTable(op);
}

TEST_F(FaultTable, DecideTaskOutput) {
  DecideTaskOutput op;
  RunTable(op);
}

TEST_F(FaultTable, CommentOnTask) {
  CommentOnTask op;
  RunTable(op);
}

}  // namespace
}  // namespace mcpserver::faults
