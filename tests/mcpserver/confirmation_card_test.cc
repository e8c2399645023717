// The card's wire form, card arguments from commit inputs, and the app resource.
#include <gtest/gtest.h>

#include "app_page.h"
#include "live_server.h"
#include "mcpserver/confirmation_card.h"
#include "test_files.h"

namespace mcpserver {
namespace {

using testing::Text;

// A default card still writes every key, so a page can read each one without testing whether it
// exists. The unset values differ in form: strings are empty, commit_args is an empty object and
// comment_modes is null. The card travels in the result's meta alone, with no content and no
// structured content.
TEST(ConfirmationCard, EmptyCardWritesAllTwelveKeys) {
  mcp::ToolResult result = ConfirmationCallToolResult(ConfirmationCard{});
  EXPECT_TRUE(result.content.empty());
  EXPECT_FALSE(result.structured_content.has_value());
  ASSERT_TRUE(result.meta.has_value());
  EXPECT_EQ(Text(*result.meta),
            R"({"ui":{"resourceUri":"ui://morvane/confirmation-v3","visibility":["model","app"]},)"
            R"("morvaneConfirmation":{"kind":"","title":"","description":"","confirm_label":"","commit_tool":"",)"
            R"("dispatch_tool":"","commit_args":{},"title_required":false,"target_choice":false,"work_summary":"",)"
            R"("conclusion":"","comment_modes":null}})");
}

TEST(ConfirmationCard, CommentModesAndArguments) {
  ConfirmationCard card;
  card.commit_args = mcp::MakeObject({{"confirmation_hash", mcp::Str("h")}});
  card.comment_modes = std::vector<CommentModeChoice>{{"确认发布", "submit_only"}};
  // The value is kept in a local because body refers into it; binding body to a part of a
  // temporary would leave it dangling.
  const jsonio::Value meta = ConfirmationCardMeta(card);
  const jsonio::Value& body = *meta.Find("morvaneConfirmation");
  EXPECT_EQ(Text(*body.Find("commit_args")), R"({"confirmation_hash":"h"})");
  // The first member of a choice is written as label and the second as value, so swapping them in
  // the initializer would send the caption as the mode.
  EXPECT_EQ(Text(*body.Find("comment_modes")), R"([{"label":"确认发布","value":"submit_only"}])");
}

// Numbers lose their literal form and are written as doubles, at any depth. 9007199254740993 is
// 2^53 + 1, which a double cannot hold; it lies halfway between two doubles and rounds to the even
// one, 9007199254740992. In the same way 1.0 becomes 1 and 1e2 becomes 100.
TEST(EncodeConfirmationArgs, NumbersBecomeDoubles) {
  mcp::Json input = mcp::MakeObject({{"confirmation_hash", mcp::Str("h")},
                                     {"revision", mcp::Json::Number("9007199254740993").value()},
                                     {"ratio", mcp::Json::Number("1.0").value()},
                                     {"nested", mcp::MakeObject({{"n", mcp::Json::Number("1e2").value()}})}});
  EXPECT_EQ(Text(EncodeConfirmationArgs(input)),
            R"({"confirmation_hash":"h","revision":9007199254740992,"ratio":1,"nested":{"n":100}})");
}

// Both a failed result and a value that is not an object, here an array, give an empty object, so
// commit_args stays an object on the card whatever the input was.
TEST(EncodeConfirmationArgs, AnythingElseIsAnEmptyObject) {
  EXPECT_EQ(Text(EncodeConfirmationArgs(base::Result<mcp::Json>(jsonio::kUnsupportedValue))), "{}");
  EXPECT_EQ(Text(EncodeConfirmationArgs(mcp::MakeArray({mcp::Str("x")}))), "{}");
  ConfirmationCard card;
  card.commit_args = EncodeConfirmationArgs(base::Result<mcp::Json>(jsonio::kUnsupportedValue));
  EXPECT_EQ(Text(*ConfirmationCardMeta(card).Find("morvaneConfirmation")->Find("commit_args")), "{}");
}

TEST(ConfirmationApp, EmbeddedPageIsTheSourceFileWithTheHostBridge) {
  std::string page = testing::BuiltPage("src/mcpserver/confirmation_app.html");
  // BuiltPage returns an empty string when the source has no bridge marker, so this tells a broken
  // source page from a wrong embedded one.
  ASSERT_FALSE(page.empty());
  // The expected page is put together from the source files when the test runs, so a binary built
  // from older sources fails here.
  EXPECT_EQ(ConfirmationAppHtml(), page);
}

// The resource is added before the live server starts, and the handshake comes before the
// requests, since a server refuses listing calls until it is initialized.
TEST(ConfirmationApp, ListedAndReadOverTheWire) {
  mcp::Server server({"morvane", "test"});
  ASSERT_TRUE(AddConfirmationAppResource(server).ok());
  support::LiveServer live(server);
  live.Initialize();

  jsonio::Value listed = live.Request("1", "resources/list", "{}");
  EXPECT_EQ(Text(*listed.Find("result")->Find("resources")),
            R"([{"uri":"ui://morvane/confirmation-v3","name":"morvane-confirmation","title":"Morvane 操作确认",)"
            R"("description":"通过按钮确认发布、提交和其他需要人类批准的操作","mimeType":"text/html;profile=mcp-app",)"
            R"("_meta":{"ui":{"csp":{"connectDomains":[],"resourceDomains":[],"frameDomains":[]}}}}])");

  jsonio::Value read = live.Request("2", "resources/read", R"({"uri":"ui://morvane/confirmation-v3"})");
  const jsonio::Value& contents = *read.Find("result")->Find("contents");
  // Must hold before element 0 is taken below.
  ASSERT_EQ(contents.array().size(), 1u);
  const jsonio::Value& item = contents.array()[0];
  EXPECT_EQ(item.Find("uri")->string_value(), "ui://morvane/confirmation-v3");
  EXPECT_EQ(item.Find("mimeType")->string_value(), "text/html;profile=mcp-app");
  EXPECT_EQ(item.Find("text")->string_value(), ConfirmationAppHtml());
  // The csp metadata belongs to the listing entry; the content item read back carries none.
  EXPECT_EQ(item.Find("_meta"), nullptr);

  // The uri must match in full, version suffix included. A miss is answered with -32002 and the
  // uri that was asked for.
  jsonio::Value missing = live.Request("3", "resources/read", R"({"uri":"ui://morvane/confirmation-v2"})");
  ASSERT_NE(missing.Find("error"), nullptr);
  EXPECT_EQ(missing.Find("error")->Find("code")->number_literal(), "-32002");
  EXPECT_EQ(Text(*missing.Find("error")->Find("data")), R"({"uri":"ui://morvane/confirmation-v2"})");
}

// Calls the handler directly, without a server choosing it by uri, so the refusal must come from
// the handler's own check.
TEST(ConfirmationApp, HandlerRefusesAnyOtherUri) {
  base::Result<mcp::ResourceContents> other = ReadConfirmationApp(base::Context::Background(), "ui://morvane/onboarding");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(mcp::kResourceNotFound));
}

TEST(ConfirmationApp, PageGuards) {
  std::string_view page = ConfirmationAppHtml();
  // Recomputes the digests of the page's script and style and looks for them in its policy, so an
  // edit to either without new digests fails.
  testing::ExpectPageGuards(page);
  EXPECT_NE(page.find("'2026-01-26'"), std::string_view::npos);
}

}  // namespace
}  // namespace mcpserver
