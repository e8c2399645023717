// The publish tools as a host sees them: the cards on Codex, the one JSON text on DudoRazed, the
// room link, and the answer shapes as golden JSON (whether an empty list is null or [] is part
// of the contract).
#include <gtest/gtest.h>

#include "live_server.h"
#include "mcpserver/publish/tools.h"
#include "publish_fixture.h"
#include "test_files.h"

namespace mcpserver::publish {
namespace {

using support::LiveServer;
using mcpserver::testing::JsonString;
using mcpserver::testing::Member;
using mcpserver::testing::Text;
using mcpserver::testing::TextJson;
using testing::PublishTest;

// Runs the tools through an MCP server and a client session, so the checks see the answer a host
// receives and not the coordinator's own structs.
class PublishToolsTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    Write("index.html", "<h1>hi</h1>");
    // Present to show that it is left out: the card in the first test counts one file, index.html.
    Write(".git/HEAD", "ref");
  }

  // Builds server, coordinator and session anew for one host and returns the initialized session.
  // The host goes both to the coordinator's options and to AddPublishTools. The returned reference
  // is valid until the next Serve call.
  LiveServer& Serve(credentialstore::Host host) {
    // The session was built on *server_, so it has to go before the next line destroys the old
    // server.
    live_.reset();
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{"morvane", "test"});
    coordinator_ = NewCoordinator([host](PublishOptions& o) { o.host = host; });
    EXPECT_TRUE(AddPublishTools(*server_, coordinator_, host).ok());
    live_ = std::make_unique<support::LiveServer>(*server_);
    live_->Initialize();
    return *live_;
  }

  // Builds the JSON by hand. The root passes through JsonString because a path may hold characters
  // that need escaping; target is pasted in as it is and must not need any.
  std::string RootArgs(const std::string& target) const {
    return R"({"workspace_root":)" + JsonString(Root()) + R"(,"target":")" + target + R"("})";
  }

  // Declared first so that it is destroyed last: members go in reverse order, which ends live_
  // before the server it was built on.
  std::unique_ptr<mcp::Server> server_;
  std::shared_ptr<PublishCoordinator> coordinator_;
  std::unique_ptr<LiveServer> live_;
};

TEST_F(PublishToolsTest, CodexPreparedAnswerCarriesThePublishCard) {
  LiveServer& live = Serve(credentialstore::Host::kCodex);
  jsonio::Value tools = live.ListTools();
  ASSERT_EQ(tools.array().size(), 4u);
  // Tools are picked by position, so this depends on the order in which they are listed: the first
  // carries a card resource, the third has none but still declares an output schema.
  EXPECT_EQ(Member(tools.array()[0], "_meta.ui.resourceUri"), "ui://morvane/confirmation-v3");
  EXPECT_EQ(Member(tools.array()[2], "_meta"), "<absent>");
  EXPECT_EQ(Member(tools.array()[2], "outputSchema.type"), "object");

  jsonio::Value prepared = live.Call("artifact_prepare_publish", RootArgs("new"));
  std::string hash = Member(prepared, "structuredContent.manifest_hash");
  EXPECT_EQ(Member(prepared, "structuredContent.next_action"), "confirm_publish");
  // The whole card is compared as text, including member order and empty fields. A new artifact
  // needs a title, hence title_required is true, and the hash from the structured answer has to
  // return in commit_args.
  EXPECT_EQ(Member(prepared, "_meta.morvaneConfirmation"),
            R"({"kind":"publish","title":"发布产出物","description":"文件数：1","confirm_label":"确认发布",)"
            R"("commit_tool":"artifact_commit_publish","dispatch_tool":"","commit_args":{"manifest_hash":")" +
                hash + R"(","target":"new"},"title_required":true,"target_choice":false,"work_summary":"",)"
                R"("conclusion":"","comment_modes":null})");

  // With "auto" on a folder that was never published there is nothing to decide from, so the card
  // asks for the target. Its button calls prepare again, and commit_args leaves target out because
  // that is what the person chooses.
  jsonio::Value choose = live.Call("artifact_prepare_publish", RootArgs("auto"));
  EXPECT_EQ(Member(choose, "structuredContent.status"), "target_choice_required");
  EXPECT_EQ(Member(choose, "_meta.morvaneConfirmation.kind"), "publish_target");
  EXPECT_EQ(Member(choose, "_meta.morvaneConfirmation.commit_tool"), "artifact_prepare_publish");
  EXPECT_EQ(Member(choose, "_meta.morvaneConfirmation.commit_args"), R"({"workspace_root":)" + JsonString(Root()) + "}");
  EXPECT_EQ(Member(choose, "_meta.morvaneConfirmation.target_choice"), "true");
}

TEST_F(PublishToolsTest, CodexCommitCardsFollowTheCommitAnswer) {
  LiveServer& live = Serve(credentialstore::Host::kCodex);
  std::string hash = Member(live.Call("artifact_prepare_publish", RootArgs("new")), "structuredContent.manifest_hash");
  // Leaves the title member out altogether when it is empty, and otherwise pastes it in without
  // escaping.
  auto commit = [&](const std::string& title, const std::string& h) {
    return live.Call("artifact_commit_publish",
                     R"({"manifest_hash":")" + h + R"(","target":"new")" + (title.empty() ? "" : R"(,"title":")" + title + "\"") + "}");
  };
  // A title of two spaces is sent but counts as missing. The card hands back the same hash and
  // target, so the person only has to add a title.
  jsonio::Value untitled = commit("  ", hash);
  EXPECT_EQ(Member(untitled, "structuredContent.status"), "title_required");
  EXPECT_EQ(Member(untitled, "_meta.morvaneConfirmation.description"), "请输入新产出物标题后确认发布。");
  EXPECT_EQ(Member(untitled, "_meta.morvaneConfirmation.commit_args"), R"({"manifest_hash":")" + hash + R"(","target":"new"})");
  EXPECT_EQ(Member(untitled, "_meta.morvaneConfirmation.title_required"), "true");

  // Changes the folder after the prepare, so its content no longer fits the confirmed hash. The
  // refusal for the missing title did not use the hash up; otherwise this commit would give
  // confirmation_required.
  Overwrite("index.html", "changed");
  jsonio::Value changed = commit("Site", hash);
  EXPECT_EQ(Member(changed, "structuredContent.status"), "manifest_changed");
  EXPECT_EQ(Member(changed, "_meta.morvaneConfirmation.kind"), "publish_reprepare");
  // The card goes back to prepare by folder, with target "auto" in place of the "new" that was
  // sent.
  EXPECT_EQ(Member(changed, "_meta.morvaneConfirmation.commit_args"),
            R"({"workspace_root":)" + JsonString(Root()) + R"(,"target":"auto"})");

  // A hash no prepare gave: nothing to re-prepare, no card.
  jsonio::Value unknown = commit("Site", std::string(64, 'a'));
  EXPECT_EQ(Member(unknown, "structuredContent.status"), "confirmation_required");
  EXPECT_EQ(Member(unknown, "_meta"), "<absent>");
}

TEST_F(PublishToolsTest, DudoRazedAnswersOneTextWithTheFamilysMessages) {
  // Same tools and folder as on Codex, but the answer is one JSON text: cards, output schemas and
  // structured content must all be absent.
  LiveServer& live = Serve(credentialstore::Host::kDudorazed);
  jsonio::Value tools = live.ListTools();
  for (const jsonio::Value& tool : tools.array()) {
    EXPECT_EQ(Member(tool, "_meta"), "<absent>");
    EXPECT_EQ(Member(tool, "outputSchema"), "<absent>");
  }
  jsonio::Value prepared = live.Call("artifact_prepare_publish", RootArgs("new"));
  EXPECT_EQ(Member(prepared, "_meta"), "<absent>");
  EXPECT_EQ(Member(prepared, "structuredContent"), "<absent>");
  // Parses the JSON out of the text content; the fields checked from here on are those of that
  // text.
  jsonio::Value out = TextJson(prepared);
  // On this host the step to take is called "action", with a second one for when the native
  // control is not available; next_action must not appear beside them.
  EXPECT_EQ(Member(out, "action"), "confirm_publish_in_dudorazed");
  EXPECT_EQ(Member(out, "fallback_action"), "await_dudorazed_manual_input");
  EXPECT_EQ(Member(out, "next_action"), "<absent>");
  EXPECT_EQ(Member(out, "message"),
            "发布摘要已经准备好。优先使用 DudoRazed 原生选项框确认或取消；控件不可用时接受用户直接输入决定或补充信息。");

  // Kept as one string so that the second commit below repeats the first exactly.
  std::string commit = R"({"manifest_hash":")" + Member(out, "manifest_hash") + R"(","target":"new","title":"Site"})";
  jsonio::Value published = TextJson(live.Call("artifact_commit_publish", commit));
  EXPECT_EQ(Member(published, "status"), "published");
  EXPECT_EQ(Member(published, "action"), "open_room");
  EXPECT_EQ(Member(published, "message"), "产出物已经发布。");
  EXPECT_EQ(Member(published, "fallback_action"), "<absent>");
  // The successful commit used the confirmation up, so the same arguments now ask for a new
  // prepare. No second artifact or revision comes from the repeat.
  jsonio::Value again = TextJson(live.Call("artifact_commit_publish", commit));
  EXPECT_EQ(Text(again),
            R"({"action":"prepare_publish","message":"这次发布操作没有完成，请按 action 字段处理当前状态。",)"
            R"("schema_version":"morvane.publish-commit/v1","status":"confirmation_required"})");

  jsonio::Value room = TextJson(live.Call("artifact_open", R"({"artifact_slug":")" + Member(published, "artifact_slug") + R"("})"));
  EXPECT_EQ(Member(room, "message"), "产出物页面已经准备好打开。");
  EXPECT_EQ(Member(TextJson(live.Call("artifact_prepare_publish", RootArgs("existing"))), "message"),
            "请选择新建或更新已有产出物。");

  // The result builder expects an object. A bare number takes the failure path, which gives an
  // error result with the fixed text.
  mcp::ToolResult broken = DudoRazedPublishToolResult(mcp::Json::Int(1));
  EXPECT_TRUE(broken.is_error);
  EXPECT_EQ(broken.content[0].text, kDudoRazedPublishFailureText);
}

// The link is put together from the configured server address and the slug alone. The request log
// is checked at the very end, so it covers the good, the refused and the cancelled calls.
TEST_F(PublishToolsTest, RoomLinkNeedsNoRequestAndNoLogin) {
  auto coordinator = NewCoordinator([this](PublishOptions& o) {
    // The trailing slash must not show up twice: the expected link has a single slash between
    // origin and "artifacts".
    o.server_url = fake_.origin() + "/";
    o.credentials = testing::OpenStore(dir_.Join("logged-out"));
  });
  fake_.ClearRequests();
  const std::string slug = "a_AAAAAAAAAAAAAAAA";
  OpenOutput room = coordinator->Open(ctx_, slug);
  EXPECT_EQ(room.ToJson(), (OpenOutput{"morvane.open/v1", "room_ready", fake_.origin() + "/artifacts/" + slug,
                                       "open_in_embedded_browser"}.ToJson()));
  // One slug is a character short, one has the wrong prefix and one is empty. All three are
  // refused with an empty room_url, so a caller has no half-built link to open.
  for (const std::string& bad : {std::string("a_AAAAAAAAAAAAAAA"), std::string("t_AAAAAAAAAAAAAAAA"), std::string()}) {
    OpenOutput refused = coordinator->Open(ctx_, bad);
    EXPECT_EQ(refused.status + " " + refused.next_action, "invalid_target choose_artifact") << bad;
    EXPECT_EQ(refused.room_url, "");
  }
  // The slug is the good one from above, so the status can come from nothing but the cancelled
  // context.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(coordinator->Open(cancelled, slug).status, "cancelled");
  EXPECT_TRUE(fake_.Requests().empty());
}

// The answers of every shape, with the values that differ between runs replaced.
class GoldenTest : public PublishToolsTest {
 protected:
  // Turns the answer into text, replaces run-dependent values by placeholders and compares the
  // rest with the golden file byte for byte. Trailing newlines of the file are ignored.
  void ExpectGolden(const std::string& name, const mcp::Json& output) {
    std::string text = Text(output);
    auto replace = [&text](const std::string& from, const std::string& to) {
      // An empty search string would match at the same place forever, so it is skipped. The search
      // goes on from the start of the replacement, which is why a placeholder must not contain the
      // text it replaces.
      for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
      }
    };
    replace(fake_.origin(), "<origin>");
    for (const std::string& slug : slugs_) replace(slug, "<slug>");
    for (const std::string& set : sets_) replace(set, "<source_set_id>");
    std::string golden = mcpserver::testing::ReadFile(mcpserver::testing::TestPath("publish/golden/" + name + ".json"));
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(text, golden) << name;
  }
  // Artifact slugs and source set ids met so far. A test has to add a value here before it checks
  // an answer that contains it.
  std::vector<std::string> slugs_;
  std::vector<std::string> sets_;
};

// One folder is led through its life, so the order of the steps is part of the test: unpublished,
// published, changed, interrupted and recovered. Moving a step changes the shapes that follow.
TEST_F(GoldenTest, AnswerShapes) {
  auto coordinator = NewCoordinator();
  ExpectGolden("prepare_bare", coordinator->Prepare(ctx_, Root(), "existing", "").ToJson());
  ExpectGolden("prepare_summary", coordinator->Prepare(ctx_, Root(), "auto", "").ToJson());
  ExpectGolden("prepare_prepared_new", coordinator->Prepare(ctx_, Root(), "new", "").ToJson());
  CommitPublishOutput published = Publish(*coordinator);
  slugs_.push_back(published.artifact_slug);
  ExpectGolden("commit_published", published.ToJson());
  // Repeats the hash that Publish has just used up, which gives the failure shape.
  ExpectGolden("commit_failure", coordinator->Commit(ctx_, {published.manifest_hash, "new", "x", ""}).ToJson());

  // Swapping one file for another makes a change set with both a deletion and an addition. The
  // folder is bound by now, so prepare is called without a target.
  Remove("index.html");
  Write("page.html", "<p>page</p>");
  ExpectGolden("prepare_prepared_deletions", coordinator->Prepare(ctx_, Root(), "", "").ToJson());

  // A publish whose change set was sent, finished by the next prepare.
  auto stopping = NewCoordinator([](PublishOptions& o) {
    // Returns an error at this one checkpoint and lets the others pass, which stops the commit
    // after the change set went out.
    o.fault = [](std::string_view checkpoint) {
      return checkpoint == "change_set_committed" ? base::Status(base::Error::New("stopped")) : base::Ok();
    };
  });
  PreparePublishOutput prepared = stopping->Prepare(ctx_, Root(), "", "");
  // The result is dropped on purpose: the commit is meant to stop. What counts is what it leaves
  // behind for the next prepare.
  stopping->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""});
  // A new coordinator shares no memory with the stopped one, so it can recover only from what was
  // stored.
  ExpectGolden("prepare_recovered", NewCoordinator()->Prepare(ctx_, Root(), "", "").ToJson());

  support::WriteFile(dir_.Join("loose/a.txt"), "a");
  support::WriteFile(dir_.Join("loose/b.txt"), "b");
  PreparePublishFilesInput files;
  files.files = {{dir_.Join("loose/a.txt"), ""}, {dir_.Join("loose/b.txt"), ""}};
  files.entry_path = "a.txt";
  auto staging = NewCoordinator([](PublishOptions& o) {
    o.workspace_identity = [] { return std::string(64, 'f'); };
  });
  PreparePublishFilesOutput staged = staging->PrepareFiles(ctx_, files);
  sets_.push_back(staged.source_set_id);
  ExpectGolden("files_staged", staged.ToJson());
  // The same coordinator with an empty input, for the shape of an answer without a staged set.
  ExpectGolden("files_bare", staging->PrepareFiles(ctx_, {}).ToJson());
  ExpectGolden("open", coordinator->Open(ctx_, published.artifact_slug).ToJson());
}

}  // namespace
}  // namespace mcpserver::publish
