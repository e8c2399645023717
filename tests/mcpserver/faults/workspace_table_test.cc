// The fault table of the workspace tools: publishing a folder and chosen files, pulling into a
// folder (with its workspace registration), restoring a revision, taking and giving back the edit
// lease, and the command line's pull. The person works on DudoRazed; Codex shares the folder.
#include <gtest/gtest.h>

#include "flow.h"
#include "localsync/state.h"

namespace mcpserver::faults {
namespace {

const std::map<std::string, std::string> kSite{{"index.html", "<h1>site</h1>"}};
const std::map<std::string, std::string> kSecond{{"index.html", "<h1>second</h1>"}};

// Empty when `root` is bound to `slug` at `revision` with exactly `files`, nothing pending.
std::string FolderAt(FaultTable& t, const std::string& root, const std::string& slug, std::int64_t revision,
                     const std::map<std::string, std::string>& files) {
  std::string wrong = t.FolderSettled(root);
  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(root);
  if (!local.ok()) return wrong + "the folder has no state; ";
  if (local->state.artifact_slug != slug || local->state.baseline_revision != revision) {
    wrong += "the folder is at " + local->state.artifact_slug + " revision " +
             std::to_string(local->state.baseline_revision) + "; ";
  }
  for (const auto& [path, bytes] : files) {
    if (!support::Exists(root + "/" + path) || support::ReadFile(root + "/" + path) != bytes) {
      wrong += path + " is not as published; ";
    }
  }
  return wrong;
}

// Whether the person, told to choose the artifact, chooses the same one again: a refusal of a
// request sent again after its answer was lost says nothing of the artifact, which is still there.
bool ChoosesAgain(const std::string& next) { return next == "choose_artifact"; }

// A new artifact published from the person's workspace folder.
class PublishFolder final : public Copyable<PublishFolder> {
 public:
  std::string Name() const override { return "publish a folder"; }
  void Arrange(FaultTable& t) override {
    for (const auto& [path, bytes] : kSite) t.Write(t.Workspace(), path, bytes);
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  const Profile* Other(FaultTable& t) const override { return &t.codex(); }
  std::optional<Call> OtherLooks(FaultTable& t) override { return Prepare(t, ""); }
  std::string Verify(FaultTable& t) override {
    std::string wrong;
    int published = 0;
    std::string slug;
    // An artifact whose creation answer was lost stays empty: a plain create takes no key that
    // would let the next attempt find it.
    for (const auto& [id, artifact] : ServiceState(t).artifacts.artifacts) {
      if (artifact.title != "Site" || artifact.current() == 0) continue;
      ++published;
      slug = id;
      if (artifact.current() != 1) wrong += id + " has " + std::to_string(artifact.current()) + " revisions; ";
      wrong += HoldsFiles(artifact.revisions.back(), kSite);
    }
    if (published != 1) return wrong + std::to_string(published) + " artifacts published; ";
    return wrong + FolderAt(t, t.Workspace(), slug, 1, kSite);
  }

 protected:
  // The first attempt asks for a new artifact; a later one publishes the folder as it is bound by
  // then.
  void Reset() override { attempts_ = 0; }
  Call Begin(FaultTable& t) override { return Prepare(t, attempts_++ == 0 ? "new" : ""); }
  std::optional<Call> Step(FaultTable& t, const Answer& a) override {
    // The person meant a new artifact, and says so again.
    if (a.next() == "choose_new_or_existing") return Prepare(t, "new");
    if (a.status() != "prepared") return std::nullopt;
    json commit{{"manifest_hash", a.Get("manifest_hash")}, {"target", a.Get("target.status")}};
    if (a.Get("target.status") == "new") commit["title"] = "Site";
    return Call{"artifact_commit_publish", commit.dump()};
  }
  bool Retries(const std::string& next) const override { return next == "retry_publish"; }
  bool Restarts(const std::string& next) const override {
    return next == "retry_recovery" || next == "prepare_publish" || next == "retry_later" ||
           next == "retry_publish_later";
  }

 private:
  static Call Prepare(FaultTable& t, const std::string& target) {
    json args{{"workspace_root", t.Workspace()}};
    if (!target.empty()) args["target"] = target;
    return {"artifact_prepare_publish", args.dump()};
  }
  int attempts_ = 0;
};

// Chosen files outside any workspace, staged as a source set and published as a new artifact. An
// attempt after the first prepares the staged set again by its id, as the first answer named it.
class PublishFiles final : public Copyable<PublishFiles> {
 public:
  std::string Name() const override { return "publish chosen files"; }
  void Arrange(FaultTable& t) override {
    for (const auto& [path, bytes] : kSite) t.Write(Loose(t), path, bytes);
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    int published = 0;
    std::string wrong;
    for (const auto& [id, artifact] : s.artifacts.artifacts) {
      if (artifact.current() == 0) continue;
      ++published;
      if (artifact.current() != 1) wrong += id + " has " + std::to_string(artifact.current()) + " revisions; ";
      wrong += HoldsFiles(artifact.revisions.back(), kSite);
    }
    if (published != 1) wrong += std::to_string(published) + " artifacts published; ";
    return wrong;
  }

 protected:
  Call Begin(FaultTable& t) override {
    json args{{"target", "new"}};
    if (set_.empty()) {
      json files = json::array();
      for (const auto& [path, bytes] : kSite) files.push_back({{"source_path", Loose(t) + "/" + path}});
      args["files"] = files;
    } else {
      args["source_set_id"] = set_;
    }
    return {"artifact_prepare_publish_files", args.dump()};
  }
  std::optional<Call> Step(FaultTable&, const Answer& a) override {
    if (a.tool == "artifact_prepare_publish_files" && a.Get("source_set_id") != "<absent>") set_ = a.Get("source_set_id");
    if (a.status() != "prepared") return std::nullopt;
    json commit{{"manifest_hash", a.Get("manifest_hash")}, {"target", a.Get("target.status")}, {"source_set_id", set_}};
    if (a.Get("target.status") == "new") commit["title"] = "Chosen files";
    return Call{"artifact_commit_publish", commit.dump()};
  }
  bool Retries(const std::string& next) const override { return next == "retry_publish"; }
  bool Restarts(const std::string& next) const override {
    return next == "retry_recovery" || next == "prepare_publish" || next == "retry_later" ||
           next == "retry_publish_later" || next == "choose_new_or_existing";
  }

 private:
  void Reset() override { set_.clear(); }
  static std::string Loose(FaultTable& t) { return t.Home() + "/loose"; }
  std::string set_;
};

// The workspace's artifact pulled into an empty folder, which registers a workspace of its own.
class PullIntoFolder final : public Copyable<PullIntoFolder> {
 public:
  std::string Name() const override { return "pull into a folder"; }
  void Arrange(FaultTable& t) override {
    for (const auto& [path, bytes] : kSite) t.Write(t.Workspace(), path, bytes);
    slug_ = t.Publish(t.dudorazed(), t.Workspace(), "Pulled");
    support::MakeDir(Copy(t));
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  const Profile* Other(FaultTable& t) const override { return &t.codex(); }
  std::optional<Call> OtherLooks(FaultTable& t) override { return Prepare(t); }
  bool SettlesRefusedResend(const std::string& route) const override { return route != kBeginPull; }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    std::string wrong;
    int completed = 0;
    for (const auto& [id, pull] : s.artifacts.pulls) {
      if (pull.status == "completed") ++completed;
      if (pull.status == "pending") wrong += "pull " + id + " left pending; ";
    }
    if (completed != 1) wrong += std::to_string(completed) + " pulls completed; ";
    return wrong + FolderAt(t, Copy(t), slug_, 1, kSite);
  }

 protected:
  Call Begin(FaultTable& t) override { return Prepare(t); }
  std::optional<Call> Step(FaultTable&, const Answer& a) override {
    const std::string next = a.next();
    if (a.tool != "artifact_prepare_pull" || (next != "commit_pull" && !next.starts_with("confirm_pull"))) {
      return std::nullopt;
    }
    return Call{"artifact_commit_pull", json{{"confirmation_hash", a.Get("confirmation_hash")}}.dump()};
  }
  bool Retries(const std::string&) const override { return false; }
  // A commit uses its prepared pull up, whatever the outcome: every retry begins with a prepare.
  bool Restarts(const std::string& next) const override {
    return next == "prepare_pull" || next == "retry_sync" || next == "retry_recovery" || next == "retry_later" ||
           next == "recover_workspace" || ChoosesAgain(next);
  }

 private:
  Call Prepare(FaultTable& t) const {
    return {"artifact_prepare_pull", json{{"workspace_root", Copy(t)}, {"artifact_slug", slug_}}.dump()};
  }
  static std::string Copy(FaultTable& t) { return t.Home() + "/copy"; }
  std::string slug_;
};

// The folder's first revision restored as the artifact's next one.
class RestoreRevision final : public Copyable<RestoreRevision> {
 public:
  std::string Name() const override { return "restore a revision"; }
  void Arrange(FaultTable& t) override {
    for (const auto& [path, bytes] : kSite) t.Write(t.Workspace(), path, bytes);
    slug_ = t.Publish(t.dudorazed(), t.Workspace(), "Restored");
    for (const auto& [path, bytes] : kSecond) t.Write(t.Workspace(), path, bytes);
    t.Publish(t.dudorazed(), t.Workspace());
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  const Profile* Other(FaultTable& t) const override { return &t.codex(); }
  std::optional<Call> OtherLooks(FaultTable& t) override { return Begin(t); }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    const fakeservice::FakeArtifact& artifact = s.artifacts.artifacts.at(slug_);
    if (artifact.current() != 3) return std::to_string(artifact.current()) + " revisions; ";
    return HoldsFiles(artifact.revisions.back(), kSite) + FolderAt(t, t.Workspace(), slug_, 3, kSite);
  }

 protected:
  Call Begin(FaultTable& t) override {
    return {"artifact_prepare_restore_revision", json{{"workspace_root", t.Workspace()}, {"source_revision", 1}}.dump()};
  }
  std::optional<Call> Step(FaultTable&, const Answer& a) override {
    const std::string next = a.next();
    if (a.tool != "artifact_prepare_restore_revision" ||
        (!next.starts_with("commit_restore") && !next.starts_with("confirm_restore"))) {
      return std::nullopt;
    }
    return Call{"artifact_commit_restore_revision", json{{"confirmation_hash", a.Get("confirmation_hash")}}.dump()};
  }
  bool Retries(const std::string&) const override { return false; }
  bool Restarts(const std::string& next) const override {
    return next == "prepare_restore" || next == "retry_sync" || next == "retry_recovery" || next == "retry_later" ||
           next == "recover_workspace" || ChoosesAgain(next) || next == "choose_workspace";
  }

 private:
  std::string slug_;
};

// The edit lease of the folder's artifact taken and given back.
class EditLease final : public Copyable<EditLease> {
 public:
  std::string Name() const override { return "request and release the edit"; }
  void Arrange(FaultTable& t) override {
    for (const auto& [path, bytes] : kSite) t.Write(t.Workspace(), path, bytes);
    slug_ = t.Publish(t.dudorazed(), t.Workspace(), "Edited");
  }
  const Profile& Actor(FaultTable& t) const override { return t.dudorazed(); }
  const Profile* Other(FaultTable& t) const override { return &t.codex(); }
  std::optional<Call> OtherLooks(FaultTable& t) override {
    return Call{"artifact_prepare_publish", json{{"workspace_root", t.Workspace()}}.dump()};
  }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    const fakeservice::FakeArtifact& artifact = s.artifacts.artifacts.at(slug_);
    std::string wrong;
    if (artifact.lease && artifact.lease->expires_at > s.Now()) wrong += "the lease is still held; ";
    if (!released_) wrong += "never released; ";
    return wrong;
  }

 protected:
  void Reset() override {
    released_ = false;
    handle_.clear();
  }
  Call Begin(FaultTable& t) override {
    return {"artifact_request_edit", json{{"workspace_root", t.Workspace()}, {"artifact_slug", slug_},
                                          {"resume_action", "prepare_publish"}, {"idempotency_key", "ck_fault_edit"}}
                                         .dump()};
  }
  std::optional<Call> Step(FaultTable& t, const Answer& a) override {
    if (a.tool == "artifact_release_edit" && a.status() == "released") released_ = true;
    if (a.tool == "artifact_request_edit" && a.status().starts_with("acquired")) handle_ = a.Get("lease_handle");
    // A release still pending is given back with the handle of the lease it releases.
    const bool release = (a.tool == "artifact_request_edit" && a.status().starts_with("acquired")) ||
                         (a.next() == "release_edit" && !handle_.empty());
    if (!release) return std::nullopt;
    return Call{"artifact_release_edit", json{{"workspace_root", t.Workspace()}, {"lease_handle", handle_},
                                              {"idempotency_key", "ck_fault_release"}}
                                             .dump()};
  }
  bool Changes(const std::string& tool) const override {
    return tool == "artifact_request_edit" || tool == "artifact_release_edit";
  }
  bool Retries(const std::string& next) const override { return next == "retry_later" || next == "retry_release"; }
  bool Restarts(const std::string& next) const override { return next == "request_edit" || ChoosesAgain(next); }

 private:
  std::string slug_;
  std::string handle_;
  bool released_ = false;
};

// `artifact pull` at the terminal: each call is the command run once, and a person runs the same
// command again when it says to (with --force once it asks for it).
class CommandLinePull : public Flow {
 public:
  bool SettlesRefusedResend(const std::string& route) const override { return route != kBeginPull; }
  std::string Verify(FaultTable& t) override {
    const fakeservice::State s = ServiceState(t);
    std::string wrong;
    for (const auto& [id, pull] : s.artifacts.pulls) {
      if (pull.status == "pending") wrong += "pull " + id + " left pending; ";
    }
    return wrong + FolderAt(t, Folder(t), slug_, revision_, files_);
  }

 protected:
  void Reset() override { force_ = false; }
  Call Begin(FaultTable& t) override {
    json args{"pull", "--workspace", Folder(t), "--artifact", slug_, "--json"};
    if (force_) args.push_back("--force");
    return {"artifact", args.dump()};
  }
  std::optional<Call> Step(FaultTable& t, const Answer& a) override {
    if (a.status() != "force_required" || force_) return std::nullopt;
    force_ = true;
    return Begin(t);
  }
  bool Changes(const std::string&) const override { return true; }
  bool Retries(const std::string& next) const override {
    return next.starts_with("retry") || next.starts_with("recover") || next == "pull_latest" || ChoosesAgain(next);
  }
  bool Restarts(const std::string&) const override { return false; }
  virtual std::string Folder(FaultTable& t) const = 0;

  std::string slug_;
  std::int64_t revision_ = 1;
  std::map<std::string, std::string> files_ = kSite;
  bool force_ = false;
};

// The person's artifact pulled at the terminal into a new folder, which registers a workspace.
class TerminalPull final : public Copyable<TerminalPull, CommandLinePull> {
 public:
  std::string Name() const override { return "artifact pull"; }
  void Arrange(FaultTable& t) override {
    for (const auto& [path, bytes] : kSite) t.Write(t.Workspace(), path, bytes);
    slug_ = t.Publish(t.dudorazed(), t.Workspace(), "Pulled at the terminal");
    support::MakeDir(Folder(t));
  }
  const Profile& Actor(FaultTable& t) const override { return t.terminal(); }
  const Profile* Other(FaultTable& t) const override { return &t.codex(); }
  std::optional<Call> OtherLooks(FaultTable& t) override {
    return Call{"artifact_prepare_pull", json{{"workspace_root", Folder(t)}}.dump()};
  }

 protected:
  std::string Folder(FaultTable& t) const override { return t.Home() + "/terminal-copy"; }
};

// Another account, which the person shared the artifact with, pulls it at the terminal into the
// person's folder, where the person's DudoRazed works.
class OtherAccountPull final : public Copyable<OtherAccountPull, CommandLinePull> {
 public:
  std::string Name() const override { return "another account's artifact pull"; }
  void Arrange(FaultTable& t) override {
    for (const auto& [path, bytes] : kSite) t.Write(t.Workspace(), path, bytes);
    slug_ = t.Publish(t.dudorazed(), t.Workspace(), "Shared");
    t.fake().ArtifactControl("grant_artifact",
                             {{"slug", slug_}, {"user_id", t.other_account().account.user_id}, {"permission", "viewer"}});
  }
  const Profile& Actor(FaultTable& t) const override { return t.other_account(); }
  const Profile* Other(FaultTable& t) const override { return &t.dudorazed(); }
  std::optional<Call> OtherLooks(FaultTable& t) override {
    return Call{"artifact_prepare_publish", json{{"workspace_root", t.Workspace()}}.dump()};
  }

 protected:
  std::string Folder(FaultTable& t) const override { return t.Workspace(); }
};

TEST_F(FaultTable, PublishFolder) {
  PublishFolder op;
  RunTable(op);
}

TEST_F(FaultTable, PublishFiles) {
  PublishFiles op;
  RunTable(op);
}

TEST_F(FaultTable, PullIntoFolder) {
  PullIntoFolder op;
  RunTable(op);
}

TEST_F(FaultTable, RestoreRevision) {
  RestoreRevision op;
  RunTable(op);
}

TEST_F(FaultTable, EditLease) {
  EditLease op;
  RunTable(op);
}

TEST_F(FaultTable, TerminalPull) {
  TerminalPull op;
  RunTable(op);
}

TEST_F(FaultTable, OtherAccountPull) {
  OtherAccountPull op;
  RunTable(op);
}

}  // namespace
}  // namespace mcpserver::faults
