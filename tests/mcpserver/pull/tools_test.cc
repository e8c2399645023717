// The pull tools as a host sees them: typed tools with the overwrite card on Codex, one sorted
// JSON text with the family's messages on DudoRazed, and DudoRazed's strict argument decoding.
#include <gtest/gtest.h>

#include "live_server.h"
#include "support/temp_dir.h"
#include "mcpserver/pull/host_adapter.h"
#include "mcpserver/pull/tools.h"
#include "pull_fixture.h"

namespace mcpserver::pull {
namespace {

using support::LiveServer;
using mcpserver::testing::JsonString;
using mcpserver::testing::Member;
using mcpserver::testing::Text;
using mcpserver::testing::TextJson;
using testing::PullTest;

// Fixture for the tests that talk to a running server. Each test picks a host through Serve, then
// drives the two tools by name with JSON built by PrepareArgs and CommitArgs. The hash that a
// prepare answers with is what the test passes on to the commit, so calls within a test depend on
// their order.
class PullToolsTest : public PullTest {
 protected:
  // Registers the pull tools for one host on a new server and initializes the connection. The old
  // live_ goes first because it was built on a reference to the old server_, which the next
  // assignment destroys. The returned reference holds until the next Serve or the end of the
  // fixture.
  LiveServer& Serve(credentialstore::Host host) {
    live_.reset();
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{"morvane", "test"});
    EXPECT_TRUE(AddPullTools(*server_, NewPull(), host).ok());
    live_ = std::make_unique<support::LiveServer>(*server_);
    live_->Initialize();
    return *live_;
  }

  // Leaves artifact_slug out altogether when the slug is empty, rather than sending an empty
  // string. The root is quoted through JsonString, but the slug is pasted in as it is, so it must
  // not hold quotes or backslashes.
  std::string PrepareArgs(const std::string& slug = "") const {
    return R"({"workspace_root":)" + JsonString(copy_) + (slug.empty() ? "" : R"(,"artifact_slug":")" + slug + "\"") + "}";
  }
  // The hash goes in unescaped, which suits plain letters and digits; a quote in it would end the
  // JSON string early.
  static std::string CommitArgs(const std::string& hash) { return R"({"confirmation_hash":")" + hash + R"("})"; }

  // Pulls the current revision into `copy` and changes one of its files.
  void PulledAndChanged() {
    auto pull = NewPull();
    ASSERT_EQ(PullCopy(*pull).status, "pulled");
    WriteSite("index.html", "<h1>two</h1>");
    PublishSite();
    support::WriteFile(copy_ + "/mine.txt", "mine");
  }

  // Declared before live_ so that it is destroyed after it: members go in reverse order, and live_
  // refers to this server.
  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<LiveServer> live_;
};

TEST_F(PullToolsTest, CodexShowsTheOverwriteCardOnlyForLocalChanges) {
  LiveServer& live = Serve(credentialstore::Host::kCodex);
  jsonio::Value tools = live.ListTools();
  // Fatal on a mismatch, since the checks below index both entries and rely on prepare being
  // listed before commit.
  ASSERT_EQ(tools.array().size(), 2u);
  EXPECT_EQ(Member(tools.array()[0], "name"), "artifact_prepare_pull");
  EXPECT_EQ(Member(tools.array()[0], "_meta.ui.resourceUri"), "ui://morvane/confirmation-v3");
  EXPECT_EQ(Member(tools.array()[1], "_meta"), "<absent>");
  EXPECT_EQ(Member(tools.array()[1], "outputSchema.type"), "object");

  // An empty folder is pulled without asking anyone.
  jsonio::Value empty = live.Call("artifact_prepare_pull", PrepareArgs(slug_));
  EXPECT_EQ(Member(empty, "structuredContent.next_action"), "commit_pull");
  EXPECT_EQ(Member(empty, "_meta"), "<absent>");
  jsonio::Value pulled =
      live.Call("artifact_commit_pull", CommitArgs(Member(empty, "structuredContent.confirmation_hash")));
  // The rest of the test needs a pulled copy in the folder, so it stops here if the commit failed.
  ASSERT_EQ(Member(pulled, "structuredContent.status"), "pulled");

  // Two changes are set up: a newly published revision, so there is something to pull, and an
  // extra file in the copy, so the pull meets local work.
  WriteSite("index.html", "<h1>two</h1>");
  PublishSite();
  support::WriteFile(copy_ + "/mine.txt", "mine");
  // No slug this time, yet the card below still names slug_: after the first pull the folder is
  // enough to find the artifact.
  jsonio::Value changed = live.Call("artifact_prepare_pull", PrepareArgs());
  std::string hash = Member(changed, "structuredContent.confirmation_hash");
  EXPECT_EQ(Member(changed, "structuredContent.next_action"), "confirm_pull");
  // The card is compared as one string, so key order and the empty fields count too. Its
  // commit_args must carry the same hash as the structured result, because that hash is what the
  // commit below accepts.
  EXPECT_EQ(Member(changed, "_meta.morvaneConfirmation"),
            R"({"kind":"pull","title":"覆盖本地文件","description":")" + slug_ +
                R"(","confirm_label":"确认拉取","commit_tool":"artifact_commit_pull","dispatch_tool":"",)"
                R"("commit_args":{"confirmation_hash":")" + hash +
                R"("},"title_required":false,"target_choice":false,"work_summary":"","conclusion":"",)"
                R"("comment_modes":null})");
  EXPECT_EQ(Member(changed, "_meta.ui.resourceUri"), "ui://morvane/confirmation-v3");
  EXPECT_EQ(Member(live.Call("artifact_commit_pull", CommitArgs(hash)), "structuredContent.backup_created"), "true");
}

TEST_F(PullToolsTest, DudoRazedAnswersOneSortedTextWithTheFamilysMessages) {
  WriteSite("a&b.txt", "and");
  PublishSite();
  LiveServer& live = Serve(credentialstore::Host::kDudorazed);
  jsonio::Value tools = live.ListTools();
  for (const jsonio::Value& tool : tools.array()) {
    EXPECT_EQ(Member(tool, "_meta"), "<absent>");
    EXPECT_EQ(Member(tool, "outputSchema"), "<absent>");
  }

  jsonio::Value empty = live.Call("artifact_prepare_pull", PrepareArgs(slug_));
  const std::string text = Member(empty, "content.0.text");
  jsonio::Value out = TextJson(empty);
  std::string hash = Member(out, "confirmation_hash");
  // Checks the exact bytes, with keys in alphabetical order from action to total_bytes. Both
  // hashes and the byte total are copied from the answer itself, so this pins their place and
  // form, not their values; total_bytes must be a bare number.
  EXPECT_EQ(text, R"({"action":"commit_pull","artifact_slug":")" + slug_ +
                      R"(","backup_required":false,"confirmation_hash":")" + hash +
                      R"(","dirty":false,"file_count":4,"manifest_hash":")" + Member(out, "manifest_hash") +
                      R"(","message":"本地没有需要人工确认的更改，可以继续执行拉取。","paths":["a\u0026b.txt","css/site.css",)"
                      R"("index.html","notes.txt"],"schema_version":"morvane.pull-prepare/v1","status":"prepared",)"
                      R"("target_revision":2,"total_bytes":)" + Member(out, "total_bytes") + "}");
  EXPECT_EQ(Member(empty, "structuredContent"), "<absent>");
  EXPECT_EQ(Member(empty, "isError"), "<absent>");

  jsonio::Value pulled = TextJson(live.Call("artifact_commit_pull", CommitArgs(hash)));
  EXPECT_EQ(Member(pulled, "action"), "done");
  EXPECT_EQ(Member(pulled, "message"), "最新版本已经拉取到本地。");

  // Nothing was published or edited since the commit, so prepare ends with done and offers nothing
  // to commit.
  jsonio::Value current = TextJson(live.Call("artifact_prepare_pull", PrepareArgs()));
  EXPECT_EQ(Member(current, "status") + " " + Member(current, "action"), "up_to_date done");
  EXPECT_EQ(Member(current, "message"), "本地内容已经是最新版本，无需拉取。");

  WriteSite("index.html", "<h1>three</h1>");
  PublishSite();
  support::WriteFile(copy_ + "/mine.txt", "mine");
  jsonio::Value changed = TextJson(live.Call("artifact_prepare_pull", PrepareArgs()));
  EXPECT_EQ(Member(changed, "action"), "confirm_pull");
  EXPECT_EQ(Member(changed, "fallback_action"), "await_dudorazed_manual_input");
  EXPECT_EQ(Member(changed, "dirty"), "true");
  // On this host the step is reported under action, so the name used in the Codex answers must not
  // appear as well.
  EXPECT_EQ(Member(changed, "next_action"), "<absent>");
  EXPECT_EQ(Member(changed, "message"),
            "拉取摘要已经准备好，本地更改将在覆盖前备份。优先使用 DudoRazed 原生选项框确认拉取或取消；控件不可用时可直接输入决定或补充信息。");

  // A hash that no prepare handed out. The refusal is an ordinary answer, not a tool error, and
  // its action sends the host back to prepare.
  jsonio::Value stale = live.Call("artifact_commit_pull", CommitArgs(std::string(64, 'a')));
  EXPECT_EQ(Member(stale, "isError"), "<absent>");
  EXPECT_EQ(Member(TextJson(stale), "message"), "这次拉取操作没有完成，请按 action 字段处理当前状态。");
  EXPECT_EQ(Member(TextJson(stale), "action"), "prepare_pull");
}

TEST_F(PullToolsTest, DudoRazedRefusesArgumentsThatDoNotDecode) {
  LiveServer& live = Serve(credentialstore::Host::kDudorazed);
  const std::string invalid =
      R"({"action":"stop_terminal","message":"Morvane 无法处理这次拉取请求，请检查参数后重试。","status":"invalid_input"})";
  // In order: a missing hash, a hash of the wrong type, a repeated key, an extra source_revision,
  // a missing root and a null root. All six must give the same text.
  struct Case {
    const char* tool;
    std::string arguments;
  } cases[] = {
      {"artifact_commit_pull", "{}"},
      {"artifact_commit_pull", R"({"confirmation_hash":1})"},
      {"artifact_commit_pull", R"({"confirmation_hash":"a","confirmation_hash":"b"})"},
      {"artifact_prepare_pull", R"({"workspace_root":"/x","source_revision":1})"},
      {"artifact_prepare_pull", R"({"artifact_slug":"a_AAAAAAAAAAAAAAAA"})"},
      {"artifact_prepare_pull", R"({"workspace_root":null})"},
  };
  for (const Case& c : cases) {
    jsonio::Value answer = live.Call(c.tool, c.arguments);
    EXPECT_EQ(Member(answer, "content.0.text"), invalid) << c.arguments;
    EXPECT_EQ(Member(answer, "isError"), "true") << c.arguments;
  }
  // No prepare ran: nothing was read or written.
  EXPECT_TRUE(support::List(copy_).empty());
}

// Calls the result shaping directly, without a server, and parses the text it gives. For outputs
// that are expected to succeed; the error case below looks at the raw result instead.
jsonio::Value Shaped(PullRestoreKind kind, const mcp::Json& output) {
  mcp::ToolResult result = DudoRazedPullRestoreToolResult(kind, output);
  EXPECT_FALSE(result.is_error);
  jsonio::ReadOptions options;
  // The limit follows the text, so size alone cannot fail the parse: 120 bytes are read with a
  // limit of 121.
  options.max_bytes = result.content.at(0).text.size() + 1;
  return jsonio::Parse(result.content.at(0).text, options).value();
}

TEST(PullRestoreResults, RestoreWordsAndEncodingFailure) {
  auto output = [](const char* status, const char* next) {
    return mcp::MakeObject({{"status", mcp::Str(status)}, {"next_action", mcp::Str(next)}});
  };
  EXPECT_EQ(Member(Shaped(PullRestoreKind::kRestore, output("restored", "done")), "message"), "指定版本已经恢复到本地。");
  // The kind chooses the wording here: the stale pull commit above gets the same sentence with the
  // word for pull in place of restore.
  EXPECT_EQ(Member(Shaped(PullRestoreKind::kRestore, output("prepare_required", "prepare_restore")), "message"),
            "这次恢复操作没有完成，请按 action 字段处理当前状态。");
  jsonio::Value local = Shaped(PullRestoreKind::kRestore, output("local_confirmation_required", "confirm_local_overwrite"));
  EXPECT_EQ(Member(local, "fallback_action"), "await_dudorazed_manual_input");
  EXPECT_EQ(Member(local, "message"),
            "检测到恢复过程中的本地更改，继续恢复会先备份再覆盖。优先使用 DudoRazed 原生选项框确认或取消；控件不可用时可直接输入决定或补充信息。");
  // The action rows hold for either kind.
  EXPECT_EQ(Member(Shaped(PullRestoreKind::kPull, output("recovery_pending", "commit_restore")), "message"),
            "已有确认过的恢复操作等待继续，可以继续恢复。");

  // The outputs lack next_action, have it empty, or have it as a number with no status. Each must
  // turn into an error with a fixed text, so the host still gets an action to follow.
  for (const mcp::Json& broken : {mcp::MakeObject({{"status", mcp::Str("pulled")}}), output("pulled", ""),
                                  mcp::MakeObject({{"next_action", mcp::Json::Int(1)}})}) {
    mcp::ToolResult result = DudoRazedPullRestoreToolResult(PullRestoreKind::kPull, broken);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.content.at(0).text,
              R"({"action":"stop_terminal","message":"Morvane 暂时无法返回这次拉取结果。","status":"service_unavailable"})");
  }
}

}  // namespace
}  // namespace mcpserver::pull
