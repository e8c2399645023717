// The assembled server: which tools and resources each host and configuration gets, in table
// order, each listed exactly as the tool table defines it for that host.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "credentialstore/errors.h"
#include "credentialstore/failing_store.h"
#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "jsonio/value.h"
#include "localsync/lock.h"
#include "live_server.h"
#include "mcpserver/app_resource.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/daemon/lifecycle.h"
#include "mcpserver/server.h"
#include "platform/path_policy.h"
#include "mcpserver/tool_catalog.h"
#include "support/temp_dir.h"

namespace mcpserver {
namespace {

using credentialstore::Host;
using testing::Text;

// Every part that decides which tools are built is set here except the daemon, so a case gets a
// shorter list by clearing one field and the workspace authorization tools by adding a lifecycle.
// `host` may be nullopt, for a server tied to no host. The store uses the `kCodex` profile
// whatever the host, and each call makes its own backend, so two configurations share a store only
// when one is copied from the other.
Config FullConfig(std::optional<Host> host) {
  Config config;
  config.host = host;
  config.cli_version = "1.4.0";
  config.server_url = "https://api.morvane.example.com";
  config.app_origin = "https://app.morvane.example.com";
  auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kCodex,
                                                std::make_shared<credentialstore::MemoryBackend>());
  // A store that could not be made leaves the field empty without a message. The tests would then
  // see the short list of the "no credential store" case, which is where such a failure shows.
  if (store.ok()) config.credential_store = *store;
  // Touches no file; the publish family is built only with a lock manager.
  const bool drive_letters = !platform::NativePolicy().IsAbsolute("/nonexistent");
  // The path has to be absolute by the rules of the system running the test. Where "/nonexistent"
  // does not count as absolute, as on Windows, the drive-letter spelling is taken.
  config.lock_manager =
      localsync::NewLockManager(drive_letters ? "C:\\nonexistent\\morvane-locks" : "/nonexistent/morvane-locks").value();
  return config;
}

// Takes `a` by value, so the lists passed in stay as they were. All of `a` comes before all of
// `b`, which matters because the expected names are compared position by position.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keeps the order and any repeats of the listing, so comparing the result with a list of names
// also catches a tool that moved or was listed twice.
std::vector<std::string> Names(const jsonio::Value& tools) {
  std::vector<std::string> names;
  for (const jsonio::Value& tool : tools.array()) names.push_back(tool.Find("name")->string_value());
  return names;
}

// What a listed tool must look like on `host`: the table's description, title, annotations
// and `_meta` for that host; DudoRazed sees no output schema and no `_meta`.
void ExpectListedAsDefined(const jsonio::Value& tool, std::optional<Host> host) {
  const std::string name = tool.Find("name")->string_value();
  const ToolRow* row = FindToolRow(name);
  // An ASSERT returns from this helper alone, not from the test that called it, and it needs a
  // function returning void. The checks after it may rely on `row`.
  ASSERT_NE(row, nullptr) << name;
  // The definition is worked out for one host and is empty when the row is not offered there, so a
  // tool that reached the wrong host's list fails here and not on its texts.
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*row, host);
  ASSERT_TRUE(definition.has_value()) << name << " is not for this host";
  EXPECT_EQ(tool.Find("description")->string_value(), definition->description) << name;
  const jsonio::Value* title = tool.Find("title");
  // A missing title is read as "", so a definition without a title matches a listing that leaves
  // the member out.
  EXPECT_EQ(title != nullptr ? title->string_value() : "", definition->title) << name;
  const jsonio::Value* annotations = tool.Find("annotations");
  // Both sides are compared as JSON text, with "" for absent. A JSON object is never empty text,
  // so annotations present on one side only do not match.
  EXPECT_EQ(annotations != nullptr ? Text(*annotations) : "",
            definition->annotations ? Text(mcp::ToJson(*definition->annotations)) : "")
      << name;
  const jsonio::Value* meta = tool.Find("_meta");
  // Comparing an empty optional with a host gives false, so a server without a host is held to the
  // same rules as Codex: output schema and `_meta` are expected.
  bool dudorazed = host == Host::kDudorazed;
  // For DudoRazed the expected text is "" even when the definition carries a `_meta`, so one that
  // slips into that host's listing fails.
  EXPECT_EQ(meta != nullptr ? Text(*meta) : "", definition->meta && !dudorazed ? Text(*definition->meta) : "")
      << name;
  // The native-notification and task tools publish no output schema on any host.
  const bool hand_written = name.find("native_notification") != std::string::npos || name.find("task") != std::string::npos;
  // Absence is checked as strictly as presence: `artifact_open` must have an output schema on
  // Codex and must not have one on DudoRazed. The exception goes by substring, so a new tool with
  // "task" in its name falls under it too.
  EXPECT_EQ(tool.Find("outputSchema") != nullptr, !dudorazed && !hand_written) << name;
  EXPECT_EQ(tool.Find("inputSchema")->Find("type")->string_value(), "object") << name;
}

// One row of the assembly test: a label for failure messages, the configuration handed to `New`,
// and the exact names expected, in order.
struct AssemblyCase {
  const char* name;
  Config config;
  std::vector<std::string> tools;
};

TEST(ServerAssembly, ToolsPerHostAndConfigurationInTableOrder) {
  // The variants below start from a full configuration and change one thing, or copy another
  // variant and add the daemon, so a difference in the tool list can be put down to that change.
  Config no_store = FullConfig(Host::kCodex);
  no_store.credential_store.reset();
  Config no_server = FullConfig(Host::kDudorazed);
  no_server.server_url.clear();
  Config bad_origin = FullConfig(Host::kCodex);
  // The capital letter in the host name is the whole difference from the usual origin. The row
  // that uses it expects `artifact_open_workbench` alone to go, with login and the publish list
  // still there.
  bad_origin.app_origin = "https://App.morvane.example.com";
  Config codex_daemon = FullConfig(Host::kCodex);
  // Null arguments are enough here because this test lists tools and calls none of them. The same
  // lifecycle object is shared by the three configurations that have a daemon.
  codex_daemon.daemon = std::make_shared<DaemonLifecycle>(nullptr, nullptr);
  Config no_host_daemon = FullConfig(std::nullopt);
  no_host_daemon.daemon = codex_daemon.daemon;
  // Copied after the URL was cleared, so it has a lifecycle but no server. Its row expects the
  // same six names as without the lifecycle: the daemon alone does not bring the authorization
  // tools.
  Config no_server_daemon = no_server;
  no_server_daemon.daemon = codex_daemon.daemon;
  // The families built so far; the rest of the table joins as their coordinators do. Without
  // Run there is no daemon lifecycle, so workspace authorization needs one set by hand; the
  // publish, sync, edit, pull, restore and task families need a credential store and a server URL;
  // the task link resolver is DudoRazed's alone.
  const std::string bootstrap = "artifact_bootstrap_status", login = "artifact_begin_login",
                    retry = "artifact_retry_daemon", workbench = "artifact_open_workbench",
                    authorize = "artifact_authorize_workspace", wait = "artifact_wait_workspace_authorization",
                    status = "artifact_get_native_notification_status",
                    prepare = "artifact_prepare_native_notification_change",
                    commit = "artifact_commit_native_notification_change";
  // Written in table order and joined in whole, so a configuration is expected to have all of
  // these tools or none. A new tool of these families has to be added at its place in the table,
  // not at the end.
  const std::vector<std::string> publish = {"artifact_prepare_publish", "artifact_prepare_publish_files",
                                            "artifact_commit_publish", "artifact_open", "artifact_get_sync_status",
                                            "artifact_request_edit", "artifact_release_edit", "artifact_prepare_pull",
                                            "artifact_commit_pull", "artifact_prepare_restore_revision",
                                            "artifact_commit_restore_revision", "artifact_list_task_inbox",
                                            "artifact_get_task_context", "artifact_ack_task_context",
                                            "artifact_prepare_create_task", "artifact_commit_create_task",
                                            "artifact_prepare_update_task_status", "artifact_commit_update_task_status",
                                            "artifact_prepare_submit_task_output", "artifact_mark_task_submit_dispatched",
                                            "artifact_commit_submit_task_output",
                                            "artifact_prepare_decide_task_output", "artifact_commit_decide_task_output",
                                            "artifact_add_task_comment"};
  // Bootstrap and retry stand in each row, even where there is no lifecycle to retry. A server
  // without a host loses the three notification tools, and with a lifecycle it gains `authorize`
  // but not `wait`, while Codex gains both. DudoRazed adds its five task tools after the shared
  // list.
  const std::vector<AssemblyCase> cases = {
      {"codex", FullConfig(Host::kCodex), Join({bootstrap, login, retry, workbench, status, prepare, commit}, publish)},
      {"dudorazed", FullConfig(Host::kDudorazed),
       Join(Join({bootstrap, login, retry, workbench, status, prepare, commit}, publish), {"artifact_resolve_task", "artifact_prepare_task_app", "artifact_prepare_task_update_source",
             "artifact_prepare_submit_task_update", "artifact_commit_submit_task_update"})},
      {"no host", FullConfig(std::nullopt), Join({bootstrap, login, retry, workbench}, publish)},
      {"no credential store", no_store, {bootstrap, retry, workbench, status, prepare, commit}},
      {"no server URL", no_server, {bootstrap, retry, workbench, status, prepare, commit}},
      {"no server URL, lifecycle", no_server_daemon, {bootstrap, retry, workbench, status, prepare, commit}},
      {"app origin not canonical", bad_origin, Join({bootstrap, login, retry, status, prepare, commit}, publish)},
      {"codex with lifecycle", codex_daemon,
       Join({bootstrap, login, retry, workbench, status, prepare, commit, authorize, wait}, publish)},
      {"no host with lifecycle", no_host_daemon, Join({bootstrap, login, retry, workbench, authorize}, publish)},
  };
  for (const AssemblyCase& c : cases) {
    // Each row gets a new server, so nothing carries over between configurations. `server` is
    // declared before `live`, which refers to it, and locals are destroyed in reverse order, so it
    // outlives the connection.
    std::unique_ptr<mcp::Server> server = New(c.config);
    support::LiveServer live(*server);
    // MCP opens a session with the initialize exchange, so this comes before the first listing or
    // call.
    live.Initialize();
    jsonio::Value tools = live.ListTools();
    ASSERT_TRUE(tools.is_array()) << c.name;
    EXPECT_EQ(Names(tools), c.tools) << c.name;
    std::size_t last = 0;
    for (const jsonio::Value& tool : tools.array()) {
      ExpectListedAsDefined(tool, c.config.host);
      // Both pointers lie in the same table, so their difference is the row's index. Indexes 0, 1,
      // 4 pass, while 0, 4, 1 fail at the last because 1 is below 4. This holds the listing
      // against the table itself, where the comparison of names holds it against the lists written
      // above.
      std::size_t at = FindToolRow(tool.Find("name")->string_value()) - ToolTable().data();
      EXPECT_GE(at, last) << c.name << ": out of table order";
      last = at;
    }
  }
}

// Lists the resources, reads back each URI exactly as it was listed, then asks for one that does
// not exist, so a resource that is listed but cannot be read fails too.
TEST(ServerAssembly, ResourcesAndTheirNotFoundAnswer) {
  for (std::optional<Host> host : {std::optional<Host>(Host::kCodex), std::optional<Host>(Host::kDudorazed)}) {
    std::unique_ptr<mcp::Server> server = New(FullConfig(host));
    support::LiveServer live(*server);
    live.Initialize();
    jsonio::Value listed = live.Request("50", "resources/list", "{}");
    const jsonio::Value* resources = listed.Find("result")->Find("resources");
    ASSERT_NE(resources, nullptr);
    std::vector<std::string> uris;
    for (const jsonio::Value& r : resources->array()) {
      uris.push_back(r.Find("uri")->string_value());
      EXPECT_EQ(r.Find("mimeType")->string_value(), kAppMimeType);
    }
    std::vector<std::string> expected = {std::string(kOnboardingAppUri), std::string(kConfirmationAppUri)};
    // Codex alone lists this page. DudoRazed has the notification tools, as the assembly test
    // shows, but is not offered the page.
    if (host == Host::kCodex) expected.emplace_back(kNativeNotificationConfirmationAppUri);
    EXPECT_EQ(uris, expected);

    for (const std::string& uri : uris) {
      // The URI is pasted between the quotes without escaping, which works as long as no listed
      // URI holds a quote or a backslash.
      jsonio::Value read = live.Request("51", "resources/read", R"({"uri":")" + uri + R"("})");
      EXPECT_EQ(read.Find("result")->Find("contents")->array()[0].Find("mimeType")->string_value(), kAppMimeType);
    }

    jsonio::Value missing = live.Request("52", "resources/read", R"({"uri":"ui://morvane/nothing"})");
    // The whole error is compared as text, so the order of its members counts as well. `data`
    // repeats the URI that was asked for, which lets a client tell which read failed.
    EXPECT_EQ(Text(*missing.Find("error")),
              R"({"code":-32002,"message":"Resource not found","data":{"uri":"ui://morvane/nothing"}})");
  }
}

// The retry tool is listed even when no lifecycle is set, so calling it has to give an ordinary
// structured answer: the daemon is `not_configured`, and `attempted` is false because nothing was
// tried.
TEST(ServerAssembly, RetryWithoutLifecycleAnswersNotConfigured) {
  std::unique_ptr<mcp::Server> server = New(FullConfig(Host::kCodex));
  support::LiveServer live(*server);
  live.Initialize();
  jsonio::Value result = live.Call("artifact_retry_daemon", "{}");
  const jsonio::Value* out = result.Find("structuredContent");
  ASSERT_NE(out, nullptr) << Text(result);
  EXPECT_EQ(out->Find("daemon")->Find("status")->string_value(), "not_configured");
  EXPECT_FALSE(out->Find("attempted")->bool_value());
}

TEST(ServerAssembly, WorkbenchAnswersFromTheServersResolverWithTheOnboardingCard) {
  Config config = FullConfig(Host::kCodex);
  // The resolver ignores its arguments and returns a default `RuntimeState`, which the tool has to
  // report as a device that still needs to log in.
  config.resolve_workspace_state = [](const base::Context&, const std::string&) { return RuntimeState{}; };
  std::unique_ptr<mcp::Server> server = New(config);
  support::LiveServer live(*server);
  live.Initialize();
  jsonio::Value result = live.Call("artifact_open_workbench", "{}");
  const jsonio::Value* out = result.Find("structuredContent");
  ASSERT_NE(out, nullptr) << Text(result);
  EXPECT_EQ(out->Find("status")->string_value(), "authentication_required");
  EXPECT_EQ(out->Find("next_action")->string_value(), "login_required");
  const jsonio::Value* meta = result.Find("_meta");
  ASSERT_NE(meta, nullptr) << Text(result);
  // The card is named in the result's own `_meta`, next to the name of the tool that was called.
  EXPECT_EQ(meta->Find("ui")->Find("resourceUri")->string_value(), kOnboardingAppUri);
  EXPECT_EQ(meta->Find("morvane")->Find("toolName")->string_value(), "artifact_open_workbench");
  // The text tells the agent that this device is not logged in and to call `artifact_begin_login`
  // first, in agreement with `login_required` in the structured answer.
  EXPECT_EQ(result.Find("content")->array()[0].Find("text")->string_value(),
            "当前设备尚未登录，请先调用 artifact_begin_login。");
}

// A store no retry mends (its keyring locked, or its session bus out of reach) stops every tool that
// needs the login alike, on both hosts: the status and failure code the bootstrap status gives, and
// the agent stopped; on DudoRazed the message says what the person does about it.
TEST(ServerAssembly, AStoreNoRetryMendsStopsEveryToolAlikeNamingItsCause) {
  support::TempDir scratch;
  // `JsonString` brings the quotes and escapes with it, so the pieces below join `root` straight
  // after the colon. A Windows path full of backslashes stays valid JSON this way.
  const std::string root = testing::JsonString(scratch.path());
  const std::string team = R"("team_id":"0b9e6f5c-3d2a-4c1b-8e7f-6a5d4c3b2a19")";
  struct ToolCall {
    const char* tool;
    std::string args;
  };
  // The arguments have to be good enough to bring each tool to the store. If one were refused
  // first, the answer would be about that argument and not the `credential_store_unavailable`
  // expected below. No commit tool is called.
  const ToolCall calls[] = {
      {"artifact_begin_login", "{}"},
      {"artifact_open_workbench", "{}"},
      {"artifact_prepare_publish", R"({"workspace_root":)" + root + R"(,"target":"new"})"},
      {"artifact_get_sync_status", R"({"workspace_root":)" + root + "}"},
      {"artifact_request_edit",
       R"({"workspace_root":)" + root +
           R"(,"artifact_slug":"a_AAAAAAAAAAAAAAAA","resume_action":"prepare_pull","idempotency_key":"ck_edit"})"},
      {"artifact_release_edit", R"({"workspace_root":)" + root +
                                    R"(,"lease_handle":"lh_AAAAAAAAAAAAAAAAAAAAAA","idempotency_key":"ck_release"})"},
      {"artifact_prepare_pull", R"({"workspace_root":)" + root + R"(,"artifact_slug":"a_AAAAAAAAAAAAAAAA"})"},
      {"artifact_prepare_restore_revision", R"({"workspace_root":)" + root + R"(,"source_revision":1})"},
      {"artifact_list_task_inbox", "{" + team + "}"},
      {"artifact_prepare_update_task_status",
       "{" + team +
           R"(,"task_public_id":"t_AAAAAAAAAAAAAAAA","expected_status":"in_progress","next_status":"completed"})"},
  };
  struct Cause {
    const char* failure_code;
    base::Error error;
  };
  // Both errors carry the same general `kErrStoreUnavailable` and differ only in the error joined
  // to it, so the two failure codes can be told apart only by looking for the joined cause.
  const Cause causes[] = {
      {"credential_store_locked",
       base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreLocked))},
      {"credential_store_unreachable",
       base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreUnreachable))},
  };
  for (Host host : {Host::kCodex, Host::kDudorazed}) {
    for (const Cause& cause : causes) {
      SCOPED_TRACE(std::string(credentialstore::ToString(host)) + ", " + cause.failure_code);
      Config config = FullConfig(host);
      // The same error is planted twice, in the store itself and in the state the resolvers
      // return, so a tool meets the same cause whichever of the two it asks.
      config.credential_store = std::make_shared<credentialstore::testing::FailingStore>(cause.error);
      RuntimeState state;
      // The other conditions are met, which leaves the authentication error as the one reason to
      // stop.
      state.plugin_installed = state.cli_available = state.compatible = true;
      state.authentication_error = cause.error;
      // The state is captured by copy, so the resolver does not depend on a local of this loop.
      config.resolve_state = [state](const base::Context&) { return state; };
      config.resolve_workspace_state = [state](const base::Context&, const std::string&) { return state; };
      std::unique_ptr<mcp::Server> server = New(config);
      support::LiveServer live(*server);
      live.Initialize();
      // DudoRazed's answer is parsed from the text content, Codex's taken from
      // `structuredContent`. If the latter is missing, the whole result is returned, so the failed
      // checks print what did come back.
      auto answer = [&](std::string_view tool, std::string_view args) {
        jsonio::Value result = live.Call(tool, args);
        if (host == Host::kDudorazed) return testing::TextJson(result);
        const jsonio::Value* out = result.Find("structuredContent");
        return out != nullptr ? *out : result;
      };
      const jsonio::Value bootstrap =
          answer("artifact_bootstrap_status", host == Host::kCodex ? "{\"workspace_root\":" + root + "}" : "{}");
      // The tools below are held to the code that bootstrap gives, so a wrong one here ends the
      // test before they are called.
      ASSERT_EQ(testing::Member(bootstrap, "authentication.failure_code"), cause.failure_code)
          << testing::Text(bootstrap);
      if (host == Host::kDudorazed) {
        EXPECT_EQ(testing::Member(bootstrap, "message"), StoreFailureMessage(cause.failure_code));
      }
      for (const ToolCall& call : calls) {
        SCOPED_TRACE(call.tool);
        const jsonio::Value out = answer(call.tool, call.args);
        EXPECT_EQ(testing::Member(out, "status"), "credential_store_unavailable") << testing::Text(out);
        EXPECT_EQ(testing::Member(out, "failure_code"), cause.failure_code) << testing::Text(out);
        // The same instruction goes by a different member on each host: `action` on DudoRazed,
        // `next_action` on Codex.
        EXPECT_EQ(testing::Member(out, host == Host::kDudorazed ? "action" : "next_action"), "stop_terminal")
            << testing::Text(out);
        if (host == Host::kDudorazed) {
          EXPECT_EQ(testing::Member(out, "message"), StoreFailureMessage(cause.failure_code));
        }
      }
    }
  }
}

// An answer that never came fails the test that reads it, naming the request, rather than ending
// the test binary.
TEST(LiveServerAnswers, AToolAnswerThatNeverCameFailsTheTestNamingTheRequest) {
  // The macro passes only if the statement records exactly one non-fatal failure whose text
  // contains the second argument. A plain string, where a result object is expected, is passed on
  // as the message.
  EXPECT_NONFATAL_FAILURE(testing::TextJson(jsonio::Value::String("no answer to artifact_commit_publish (request 3)")),
                          "no answer to artifact_commit_publish (request 3)");
  // An object without content is the other way to have nothing to read; the message then shows the
  // object itself.
  EXPECT_NONFATAL_FAILURE(testing::TextJson(jsonio::Value::EmptyObject()), "no text content in {}");
}

}  // namespace
}  // namespace mcpserver
