// The edit tools as a host sees them: typed tools whose answers are their records on Codex, the
// canonical one-text form on DudoRazed; the handle appears in the acquired answer only.
#include <gtest/gtest.h>

#include "edit_fixture.h"
#include "live_server.h"
#include "mcpserver/edit/tools.h"

namespace mcpserver::edit {
namespace {

using support::LiveServer;
using mcpserver::testing::JsonString;
using mcpserver::testing::Member;
using mcpserver::testing::TextJson;
using testing::EditTest;

// Each test serves the edit tools for one host through a live MCP session, acquires an edit, then
// releases it with the handle taken from the first answer. Serve has to run before any call, since
// it builds both the server and the session; the argument builders only produce JSON text. Answers
// are compared as exact text.
class EditToolsTest : public EditTest {
 protected:
  LiveServer& Serve(credentialstore::Host host) {
    // The old session was built on *server_, so it has to go before the next line destroys that
    // server; on a first call this does nothing.
    live_.reset();
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{"morvane", "test"});
    // EXPECT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(AddEditTools(*server_, NewEdit(), host).ok());
    live_ = std::make_unique<support::LiveServer>(*server_);
    live_->Initialize();
    return *live_;
  }
  std::string RequestArgs(const std::string& key) const {
    // JsonString supplies the quotes around the path, while the slug and key are pasted in raw and
    // so must need no escaping.
    return R"({"workspace_root":)" + JsonString(site_) + R"(,"artifact_slug":")" + slug_ +
           R"(","resume_action":"prepare_pull","idempotency_key":")" + key + R"("})";
  }
  std::string ReleaseArgs(const std::string& handle) const {
    return R"({"workspace_root":)" + JsonString(site_) + R"(,"lease_handle":")" + handle + R"(","idempotency_key":"ck_rel"})";
  }

  // Declared before live_, so it is destroyed after the session that uses it.
  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<LiveServer> live_;
};

TEST_F(EditToolsTest, CodexAnswersTheRecords) {
  LiveServer& live = Serve(credentialstore::Host::kCodex);
  jsonio::Value tools = live.ListTools();
  // Fatal on a mismatch, because the checks below index both entries.
  ASSERT_EQ(tools.array().size(), 2u);
  EXPECT_EQ(Member(tools.array()[0], "name"), "artifact_request_edit");
  EXPECT_EQ(Member(tools.array()[0], "inputSchema.required"),
            R"(["workspace_root","artifact_slug","resume_action","idempotency_key"])");
  EXPECT_EQ(Member(tools.array()[1], "name"), "artifact_release_edit");

  jsonio::Value acquired = live.Call("artifact_request_edit", RequestArgs("ck_edit"));
  // The handle is spliced into the expected record; were it missing, "<absent>" would be expected
  // there and the comparison would fail.
  std::string handle = Member(acquired, "structuredContent.lease_handle");
  EXPECT_EQ(Member(acquired, "structuredContent"),
            R"({"schema_version":"morvane.edit-request/v1","request_id":"","status":"acquired_pull",)"
            R"("observed_epoch":0,"expires_at":"","lease_handle":")" + handle +
                R"(","new_idempotency_key_required":false,"next_action":"prepare_pull"})");
  EXPECT_EQ(Member(live.Call("artifact_release_edit", ReleaseArgs(handle)), "structuredContent"),
            R"({"schema_version":"morvane.edit-release/v1","status":"released","next_action":"done"})");
  // Arguments the schema refuses never reach the coordinator.
  EXPECT_EQ(Member(live.Call("artifact_request_edit", R"({"workspace_root":"/x"})"), "isError"), "true");
}

TEST_F(EditToolsTest, DudoRazedAnswersOneText) {
  LiveServer& live = Serve(credentialstore::Host::kDudorazed);
  jsonio::Value acquired = TextJson(live.Call("artifact_request_edit", RequestArgs("ck_edit")));
  EXPECT_EQ(Member(acquired, "status") + " " + Member(acquired, "action"), "acquired_pull prepare_pull");
  // Member yields "<absent>" for a missing path; here the next step is under "action".
  EXPECT_EQ(Member(acquired, "next_action"), "<absent>");
  EXPECT_NE(Member(acquired, "message"), "<absent>");
  jsonio::Value released = TextJson(live.Call("artifact_release_edit", ReleaseArgs(Member(acquired, "lease_handle"))));
  EXPECT_EQ(Member(released, "status") + " " + Member(released, "action"), "released done");
}

}  // namespace
}  // namespace mcpserver::edit
