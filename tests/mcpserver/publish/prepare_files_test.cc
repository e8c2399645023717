// Publishing chosen files: staging into a managed source set, reuse of a set by its id, the
// readiness that allows staging, the task-app authority that may stand in for it, and the
// task submission's narrow prepare of a staged set.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "localpublish/workspace_identity.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "publish_fixture.h"

namespace mcpserver::publish {
namespace {

using nlohmann::json;
using testing::PublishTest;

// Vouches for files under `root` while `grant` holds, on DudoRazed only, as the task tools'
// authority does for a verified task app.
struct FakeAuthority final : TaskAppPublishAuthority {
  localpublish::ManagedSourceSetBinding binding{"dudorazed", std::string(64, 'e')};
  std::string root;
  bool grant = true;

  std::optional<localpublish::ManagedSourceSetBinding> Binding(OptionalHost host,
                                                               const credentialstore::Installation&) override {
    if (!grant || !IsDudoRazed(host)) return std::nullopt;
    return binding;
  }
  std::optional<localpublish::ManagedSourceSetBinding> BindingForTask(OptionalHost host,
                                                                      const credentialstore::Installation& installation,
                                                                      const task::TaskResource&) override {
    return Binding(host, installation);
  }
  std::optional<std::vector<localpublish::ManagedSourceExpectation>> AuthorizeFiles(
      std::span<const PreparePublishFile> files) override {
    bool inside = !files.empty() && std::all_of(files.begin(), files.end(), [&](const PreparePublishFile& f) {
                    return f.source_path.starts_with(root + platform::NativePolicy().Separator());
                  });
    if (!inside) return std::nullopt;
    // Pins each file as it is now, as the real authority does.
    std::vector<localpublish::ManagedSourceExpectation> pinned;
    for (const PreparePublishFile& f : files) {
      auto info = platform::Lstat(f.source_path);
      if (!info.ok()) return std::nullopt;
      std::string bytes = support::ReadFile(f.source_path);
      pinned.push_back({info->identity, bytes.size(), crypto::Sha256Hex(bytes)});
    }
    return pinned;
  }
};

RuntimeState Ready(bool bound) {
  RuntimeState state;
  state.authenticated = true;
  state.workspace_bound = bound;
  return state;
}

class PrepareFilesTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    support::WriteFile(dir_.Join("loose/Report.html"), "<h1>report</h1>");
    support::WriteFile(dir_.Join("loose/app.js"), "run()");
    support::WriteFile(dir_.Join("loose/.env"), "SECRET=1");
    support::MakeDir(dir_.Join("project"));
    authority_ = std::make_shared<FakeAuthority>();
    authority_->root = dir_.Join("loose");
    coordinator_ = NewCoordinator([this](PublishOptions& o) { Configure(o); });
  }

  void Configure(PublishOptions& o) {
    o.current_workspace_root = [this] { return dir_.Join("project"); };
    o.resolve_state = [this](const base::Context&) { return state_; };
    o.task_app_publish = authority_;
  }

  PreparePublishFilesOutput Files(std::vector<PreparePublishFile> files, const std::string& entry = "",
                                  const std::string& target = "new", const std::string& set = "") {
    PreparePublishFilesInput input;
    input.files = std::move(files);
    input.entry_path = entry;
    input.source_set_id = set;
    input.target = target;
    return coordinator_->PrepareFiles(ctx_, input);
  }
  PreparePublishFile Loose(const std::string& name, const std::string& publish_path = "") {
    return {dir_.Join("loose/" + name), publish_path};
  }
  static std::string Words(const PreparePublishFilesOutput& out) { return out.status + " " + out.next_action; }

  RuntimeState state_ = Ready(true);
  std::shared_ptr<FakeAuthority> authority_;
  std::shared_ptr<PublishCoordinator> coordinator_;
};

TEST_F(PrepareFilesTest, SingleHtmlFilePublishesAsIndexUnderItsOwnName) {
  PreparePublishFilesOutput out = Files({Loose("Report.html")});
  ASSERT_EQ(out.status, "prepared") << out.next_action;
  EXPECT_EQ(out.paths, std::vector<std::string>{"index.html"});
  EXPECT_EQ(out.entry_path, "index.html");
  EXPECT_EQ(out.target.title, "Report");
  EXPECT_EQ(out.ignored, std::vector<std::string>());
  EXPECT_TRUE(out.source_set_id.starts_with("pf_"));

  CommitPublishOutput published = coordinator_->Commit(ctx_, {out.manifest_hash, "new", "", out.source_set_id});
  ASSERT_EQ(published.status, "published") << published.next_action;
  EXPECT_EQ(json::parse(RequestsOf("create")[0].body)["title"], "Report");
  // A published set is done with.
  EXPECT_EQ(Words(Files({}, "", "auto", out.source_set_id)), "source_set_expired fix_workspace_files");
}

TEST_F(PrepareFilesTest, SetIsReusedByItsId) {
  PreparePublishFilesOutput first = Files({Loose("Report.html", "site/index.html"), Loose("app.js", "site/app.js")},
                                          "site/index.html", "");
  EXPECT_EQ(Words(first), "target_choice_required choose_new_or_existing");
  EXPECT_EQ(first.paths, (std::vector<std::string>{"site/app.js", "site/index.html"}));
  EXPECT_EQ(first.entry_path, "site/index.html");
  EXPECT_EQ(first.file_count, 2);
  ASSERT_FALSE(first.source_set_id.empty());

  PreparePublishFilesOutput again = Files({}, "", "new", first.source_set_id);
  ASSERT_EQ(again.status, "prepared");
  EXPECT_EQ(again.source_set_id, first.source_set_id);
  EXPECT_EQ(again.manifest_hash, first.manifest_hash);
  // The commit must name the set it prepared.
  EXPECT_EQ(coordinator_->Commit(ctx_, {again.manifest_hash, "new", "Site", ""}).status, "confirmation_required");
  EXPECT_EQ(coordinator_->Commit(ctx_, {again.manifest_hash, "new", "Site", again.source_set_id}).status, "published");
}

TEST_F(PrepareFilesTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<PreparePublishFile> files;
    std::string entry;
    std::string set;
    std::string words;
  } cases[] = {
      {"nothing named", {}, "", "", "invalid_source_set fix_workspace_files"},
      {"a set together with files", {Loose("app.js")}, "", "pf_AAAAAAAAAAAAAAAAAAAAAAAA", "invalid_source_set fix_workspace_files"},
      {"a set together with an entry", {}, "index.html", "pf_AAAAAAAAAAAAAAAAAAAAAAAA",
       "invalid_source_set fix_workspace_files"},
      {"an unknown set", {}, "", "pf_AAAAAAAAAAAAAAAAAAAAAAAA", "invalid_source_set fix_workspace_files"},
      {"a protected name", {Loose(".env")}, "", "", "invalid_source_set fix_workspace_files"},
      {"a protected publish path", {Loose("app.js", ".git/app.js")}, "", "", "invalid_source_set fix_workspace_files"},
      {"a folder", {{dir_.Join("loose"), "x"}}, "", "", "invalid_source_set fix_workspace_files"},
  };
  for (const Case& c : cases) {
    PreparePublishFilesOutput out = Files(c.files, c.entry, "new", c.set);
    EXPECT_EQ(Words(out), c.words) << c.name;
    EXPECT_EQ(out.paths, std::vector<std::string>()) << c.name;
    EXPECT_EQ(out.target.status, "unbound") << c.name;
  }
  auto unmanaged = NewCoordinator([this](PublishOptions& o) {
    Configure(o);
    o.managed = nullptr;
  });
  EXPECT_EQ(Words(unmanaged->PrepareFiles(ctx_, {{Loose("app.js")}, "", "", "new", ""})),
            "managed_source_unavailable retry_publish");
}

TEST_F(PrepareFilesTest, ReadinessDecidesUnlessATaskAppVouches) {
  authority_->grant = false;
  RuntimeState logged_out;
  RuntimeState unreadable = Ready(false);
  unreadable.workspace_authorization_error = base::Error::New("down");
  // What Codex knows before any folder was chosen: no folder, and so nothing of the login.
  RuntimeState no_folder;
  no_folder.workspace_root_error = base::Error::New("no folder chosen");
  struct Case {
    const char* name;
    RuntimeState state;
    std::string words;
  } cases[] = {
      {"logged out", logged_out, "authentication_required begin_login"},
      {"not authorised", Ready(false), "workspace_authorization_required begin_workspace_authorization"},
      {"authorisation unreadable", unreadable, "workspace_authorization_unavailable retry_workspace_authorization"},
      {"no folder chosen yet", no_folder, "invalid_workspace choose_valid_workspace"},
  };
  for (const Case& c : cases) {
    state_ = c.state;
    EXPECT_EQ(Words(Files({Loose("app.js")})), c.words) << c.name;
  }
  state_ = Ready(true);
  auto rootless = NewCoordinator([this](PublishOptions& o) {
    Configure(o);
    o.current_workspace_root = [] { return std::string(); };
  });
  EXPECT_EQ(Words(rootless->PrepareFiles(ctx_, {{Loose("app.js")}, "", "", "new", ""})),
            "invalid_workspace choose_valid_workspace");
}

TEST_F(PrepareFilesTest, TaskAppOutputsAreStagedUnderTheAuthority) {
  state_ = Ready(false);
  PreparePublishFilesOutput out = Files({Loose("app.js")}, "app.js");
  ASSERT_EQ(out.status, "prepared") << out.next_action;
  // Staged under the authority's owner: the workspace's owner does not find the set.
  EXPECT_FALSE(NewCoordinator()->PrepareFiles(ctx_, {{}, "", out.source_set_id, "new", ""}).status == "prepared");
  EXPECT_EQ(coordinator_->Commit(ctx_, {out.manifest_hash, "new", "App", out.source_set_id}).status, "published");

  // Outside the task app, or on Codex, the readiness answer stands.
  EXPECT_EQ(Words(Files({{dir_.Join("project/x.txt"), ""}})),
            "workspace_authorization_required begin_workspace_authorization");
  auto codex = NewCoordinator([this](PublishOptions& o) {
    Configure(o);
    o.host = credentialstore::Host::kCodex;
  });
  EXPECT_EQ(Words(codex->PrepareFiles(ctx_, {{Loose("app.js")}, "app.js", "", "new", ""})),
            "workspace_authorization_required begin_workspace_authorization");

  // A commit whose authority has gone is refused.
  PreparePublishFilesOutput again = Files({Loose("Report.html")});
  ASSERT_EQ(again.status, "prepared");
  authority_->grant = false;
  EXPECT_EQ(coordinator_->Commit(ctx_, {again.manifest_hash, "new", "", again.source_set_id}).status,
            "workspace_authorization_required");
}

TEST_F(PrepareFilesTest, TaskSourceIsPreparedForTheResolvedArtifactOnly) {
  localpublish::ManagedSourceSetBinding owner{"dudorazed", localpublish::WorkspaceIdentity(dir_.Join("project"))};
  PublishOptions probe = testing::OptionsFor(fake_.origin(), dir_.path(), store_);
  localpublish::ManagedFile file{dir_.Join("loose/app.js"), "app.js"};
  auto set = probe.managed->StageFiles(std::span(&file, 1), "app.js", owner);
  ASSERT_TRUE(set.ok());
  auto artifact = Service().CreateArtifact(ctx_, "Task output");
  ASSERT_TRUE(artifact.ok());

  apiclient::ArtifactSummary moved = *artifact;
  moved.current_revision = 3;
  EXPECT_EQ(coordinator_->PrepareTaskSource(ctx_, *set, moved, owner, false).status, "revision_conflict");
  fake_.Control("grant_artifact", {{"slug", artifact->public_slug}, {"user_id", installation_.user_id}, {"permission", "commenter"}});
  PreparePublishOutput demoted = coordinator_->PrepareTaskSource(ctx_, *set, *artifact, owner, false);
  EXPECT_EQ(demoted.status + " " + demoted.next_action, "revision_conflict stop_terminal");
  fake_.Control("grant_artifact", {{"slug", artifact->public_slug}, {"user_id", installation_.user_id}, {"permission", "editor"}});

  PreparePublishOutput prepared = coordinator_->PrepareTaskSource(ctx_, *set, *artifact, owner, false);
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  EXPECT_EQ(prepared.target.status, "existing");
  EXPECT_EQ(prepared.deletions, std::nullopt);
  EXPECT_EQ(coordinator_->Commit(ctx_, {prepared.manifest_hash, "existing", "title", set->source_set_id}).status,
            "confirmation_required");
  ASSERT_EQ(coordinator_->Commit(ctx_, {prepared.manifest_hash, "existing", "", set->source_set_id}).status, "published");
  // The submission owns the set: it is not marked terminal.
  EXPECT_TRUE(probe.managed->Load(set->source_set_id, owner).ok());

  // A staged file changed on disk refuses, and leaves nothing prepared.
  support::WriteFile(set->root + "/extra.txt", "x");
  PreparePublishOutput changed = coordinator_->PrepareTaskSource(ctx_, *set, *artifact, owner, true);
  EXPECT_EQ(changed.status + " " + changed.next_action, "manifest_changed stop_terminal");
  EXPECT_EQ(coordinator_->Commit(ctx_, {prepared.manifest_hash, "existing", "", set->source_set_id}).status,
            "confirmation_required");
}

}  // namespace
}  // namespace mcpserver::publish
