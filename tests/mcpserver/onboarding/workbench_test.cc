// The workbench link: only a (team, task) pair that the last task read showed opens a task page,
// and the tool's answers follow readiness and host.
#include "mcpserver/onboarding/workbench.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mcp/json.h"
#include "mcpserver/task/navigation.h"
#include "../task/task_ids.h"

namespace mcpserver {
namespace {

// Calls the workbench functions directly, with no server or network between. One function builds
// an address from an origin and a team and task pair; the other wraps that address in a tool
// answer with an optional card. Tests that expect a task link first fill a TaskNavigationAuthority
// through Replace, since a pair missing from it yields no address. The answer is settled in
// layers: runtime state first, then the pair, then the host and what the presenter callback
// returns.
constexpr const char* kOrigin = "https://app.morvane.example.com";
using testing::kOtherTask;
using testing::kOtherTeam;
using testing::kTask;
using testing::kTeam;

TEST(TaskWorkbenchURL, Table) {
  TaskNavigationAuthority authority;
  authority.Replace({{kTeam, kTask}});
  struct Case {
    const char* origin;
    std::string team;
    std::string task;
    std::optional<std::string> want;
  };
  const std::string base = std::string(kOrigin) + "/tasks";
  // An empty pair gives the plain task list and needs no entry in the authority, while half a pair
  // is refused rather than cut down to the list. The origin is checked even for the empty pair: a
  // trailing slash, plain http or an empty string each give no address.
  const Case cases[] = {
      {kOrigin, "", "", base},
      {kOrigin, kTeam, kTask, base + "/" + kTask + "?team_id=" + kTeam},
      {kOrigin, "", kTask, std::nullopt},
      {kOrigin, kTeam, "", std::nullopt},
      {kOrigin, kTeam, kOtherTask, std::nullopt},
      {kOrigin, kOtherTeam, kTask, std::nullopt},
      {kOrigin, "6F1C2A9E-4B3D-4E8F-9A1B-2C3D4E5F6A7B", kTask, std::nullopt},
      {"https://app.morvane.example.com/", "", "", std::nullopt},
      {"http://app.morvane.example.com", "", "", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.team + " " + c.task);
    EXPECT_EQ(TaskWorkbenchURL(c.origin, c.team, c.task, &authority), c.want);
  }
  // The same pair was accepted in the table, so the null pointer is the only difference here.
  EXPECT_EQ(TaskWorkbenchURL(kOrigin, kTeam, kTask, nullptr), std::nullopt) << "an absent authority allows nothing";
}

// The baseline that passes the readiness checks; the cases below each spoil a copy of it.
RuntimeState Ready() {
  RuntimeState state;
  state.authenticated = true;
  state.workspace_bound = true;
  return state;
}

TEST(OpenWorkbench, ReadinessComesFirst) {
  struct Case {
    const char* name;
    RuntimeState state;
    const char* status;
    const char* next_action;
    const char* card_title;
  };
  // Two problems at once, to pin the order: the missing login is reported and the root error stays
  // hidden.
  RuntimeState logged_out = Ready();
  logged_out.authenticated = false;
  logged_out.workspace_root_error = base::Error::New("root");
  // Here the root error has to win over the server error. The two states after this one carry a
  // single problem each.
  RuntimeState bad_root = Ready();
  bad_root.workspace_root_error = base::Error::New("root");
  bad_root.workspace_authorization_error = base::Error::New("server");
  RuntimeState server = Ready();
  server.workspace_authorization_error = base::Error::New("server");
  RuntimeState unbound = Ready();
  unbound.workspace_bound = false;
  const Case cases[] = {
      {"logged out", logged_out, "authentication_required", "login_required", "登录 Morvane"},
      {"bad root", bad_root, "invalid_workspace", "choose_valid_workspace", "当前项目目录不可用"},
      {"server", server, "server_unavailable", "retry_workspace_authorization", "暂时无法检查项目授权"},
      {"unbound", unbound, "workspace_authorization_required", "workspace_authorization_required", "授权当前项目"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool presented = false;
    // The presenter would accept, so the flag staying false proves it was not called. The null
    // authority shows that these answers are reached without looking up a pair.
    auto answer = OpenWorkbench(c.state, credentialstore::Host::kCodex, kOrigin, {}, nullptr, [&](const std::string&) {
      presented = true;
      return true;
    });
    EXPECT_EQ(answer.output.status, c.status);
    EXPECT_EQ(answer.output.next_action, c.next_action);
    EXPECT_EQ(answer.output.url, "");
    ASSERT_TRUE(answer.card);
    EXPECT_EQ(answer.card->title, c.card_title);
    EXPECT_EQ(answer.card->owner, "terminal");
    // The card only explains the state: with no address it gives the person nothing to open.
    EXPECT_EQ(answer.card->url, "");
    EXPECT_FALSE(presented);
  }
}

TEST(OpenWorkbench, LinkByHostAndPresentation) {
  TaskNavigationAuthority authority;
  authority.Replace({{kTeam, kTask}});
  const std::string link = std::string(kOrigin) + "/tasks/" + kTask + "?team_id=" + kTeam;
  OpenWorkbenchInput input{kTeam, kTask};

  auto dudorazed = OpenWorkbench(Ready(), credentialstore::Host::kDudorazed, kOrigin, input, &authority, nullptr);
  // Comparing the whole text pins the member order and the schema version as well as the values.
  EXPECT_EQ(mcp::WriteJson(dudorazed.output.ToJson()),
            R"({"schema_version":"morvane.open-workbench/v2","status":"browser_action_required","url":")" + link +
                R"(","next_action":"open_workbench_in_dudorazed"})");
  // This host gets the link in the output alone, with no card and no presenter.
  EXPECT_FALSE(dudorazed.card);

  std::string asked;
  // The callback receives the finished link, and its true result means the page was shown, so the
  // card is marked as owned by the elicitation.
  auto accepted = OpenWorkbench(Ready(), credentialstore::Host::kCodex, kOrigin, input, &authority,
                                [&](const std::string& url) {
                                  asked = url;
                                  return true;
                                });
  EXPECT_EQ(asked, link);
  EXPECT_EQ(accepted.output.status, "presented");
  EXPECT_EQ(accepted.output.next_action, "continue_in_workbench");
  ASSERT_TRUE(accepted.card);
  EXPECT_EQ(accepted.card->owner, "elicitation_owned");
  EXPECT_EQ(accepted.card->url, link);

  // A false result is not an error: the link goes into the output and the card takes over as the
  // way to open it.
  auto declined = OpenWorkbench(Ready(), credentialstore::Host::kCodex, kOrigin, input, &authority,
                                [](const std::string&) { return false; });
  EXPECT_EQ(declined.output.status, "link_available");
  EXPECT_EQ(declined.output.next_action, "click_workbench_link");
  EXPECT_EQ(declined.output.url, link);
  ASSERT_TRUE(declined.card);
  EXPECT_EQ(declined.card->owner, "card_fallback");
  EXPECT_EQ(declined.card->summary, "可在系统默认浏览器中打开 Morvane 工作台的任务页。");
}

TEST(OpenWorkbench, APairNoReadShowedIsInvalidInput) {
  TaskNavigationAuthority authority;
  // The authority is filled on purpose, so the refusals come from the pairs and not from an empty
  // list. The last input names a listed task but lacks its team, and is still refused.
  authority.Replace({{kOtherTeam, kOtherTask}});
  for (const OpenWorkbenchInput& input :
       {OpenWorkbenchInput{kTeam, kTask}, OpenWorkbenchInput{kTeam, ""}, OpenWorkbenchInput{"", kOtherTask}}) {
    auto answer = OpenWorkbench(Ready(), credentialstore::Host::kDudorazed, kOrigin, input, &authority, nullptr);
    EXPECT_EQ(answer.output.status, "invalid_input");
    EXPECT_EQ(answer.output.next_action, "stop_terminal");
    EXPECT_EQ(answer.output.url, "");
  }
}

TEST(OpenWorkbenchInputRecord, RefusesUnknownMembers) {
  // The task is left out here, so a missing member parses; pairing the two is checked later, by
  // OpenWorkbench.
  auto input = OpenWorkbenchInput::FromJson(mcp::MakeObject({{"team_id", mcp::Str(kTeam)}}));
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(input->team_id, kTeam);
  // An unknown member fails the parse instead of being dropped, so a caller that sends its own
  // address learns it is not accepted. A number for the team is refused too, not converted.
  EXPECT_FALSE(OpenWorkbenchInput::FromJson(mcp::MakeObject({{"url", mcp::Str("https://evil.example")}})).ok());
  EXPECT_FALSE(OpenWorkbenchInput::FromJson(mcp::MakeObject({{"team_id", mcp::Json::Int(1)}})).ok());
}

}  // namespace
}  // namespace mcpserver
