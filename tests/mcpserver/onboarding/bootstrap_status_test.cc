// The bootstrap status: the ladder from readiness facts to the single next action, the output
// built around it, the credential answers, the Codex workspace selection, and the tool as each
// host sees it on the wire.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apiclient/errors.h"
#include "credentialstore/errors.h"
#include "support/temp_dir.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/live_server.h"
#include "mcpserver/onboarding/bootstrap_status.h"
#include "mcpserver/server.h"
#include "platform/path_policy.h"
#include "taskbinding/errors.h"

namespace mcpserver {
namespace {

using credentialstore::Host;
using testing::JsonString;
using testing::Text;

// The baseline each test bends. The server URL ends in a slash on purpose: the answer is expected
// to show it without one. The app origin is already in the bare lower-case form the ladder
// accepts, so a test that wants a refused origin has to spoil it itself.
Config GoodConfig() {
  Config config;
  config.host = Host::kCodex;
  config.cli_version = "1.4.0";
  config.plugin_version = "1.4.0";
  config.server_url = "https://api.morvane.example.com/";
  config.app_origin = "https://app.morvane.example.com";
  config.protocol_version = "m2";
  return config;
}

// Every fact good: the ladder ends at "ready".
RuntimeState ReadyState() {
  // "unverified" does not hold the ladder back: together with the other facts it gives "ready",
  // just as "compatible" does in the last ladder case. Only "incompatible" is tried as a blocking
  // value.
  RuntimeState state;
  state.plugin_installed = true;
  state.cli_available = true;
  state.cli_source = "plugin";
  state.compatible = true;
  state.server_compatibility = "unverified";
  state.authenticated = true;
  state.workspace_bound = true;
  return state;
}

// One row of the ladder table. The change is applied to a fresh good configuration and state, so a
// row lists only what differs from "ready". A std::function is used because some rows capture the
// shared error.
struct LadderCase {
  const char* name;
  std::function<void(Config&, RuntimeState&)> change;
  const char* next_action;
};

// Several rows break two facts at once, and that is what pins the order of the rungs. "plugin ui"
// also sets the reload flag, for example, and must still answer "plugin_ui_required", because that
// rung is asked first. When a rung is added or moved, give it a row that also breaks a later rung.
TEST(BootstrapLadder, FirstRuleThatHoldsNamesTheNextAction) {
  // The rows hold this by reference, so it must be declared before the table and outlive it.
  const base::Error some_error = base::Error::New("boom");
  const std::vector<LadderCase> cases = {
      {"all good", [](Config&, RuntimeState&) {}, "ready"},
      {"plugin missing", [](Config&, RuntimeState& s) { s.plugin_installed = false; s.cli_available = false; },
       "plugin_required"},
      {"plugin ui", [](Config&, RuntimeState& s) { s.plugin_ui_required = true; s.plugin_reload_required = true; },
       "plugin_ui_required"},
      {"plugin reload", [](Config&, RuntimeState& s) { s.plugin_reload_required = true; s.cli_available = false; },
       "plugin_reload_required"},
      {"cli unavailable", [](Config&, RuntimeState& s) { s.cli_available = false; s.compatible = false; },
       "cli_unavailable"},
      {"incompatible", [](Config&, RuntimeState& s) { s.compatible = false; s.authenticated = false; },
       "plugin_required"},
      {"app origin with a path", [](Config& c, RuntimeState&) { c.app_origin = "https://app.morvane.example.com/x"; },
       "plugin_required"},
      {"app origin upper case", [](Config& c, RuntimeState&) { c.app_origin = "https://App.morvane.example.com"; },
       "plugin_required"},
      {"server URL unparsable", [](Config& c, RuntimeState&) { c.server_url = "not a url"; }, "plugin_required"},
      {"protocol m3", [](Config& c, RuntimeState&) { c.protocol_version = "m3"; }, "plugin_required"},
      {"server incompatible", [](Config&, RuntimeState& s) { s.server_compatibility = "incompatible"; },
       "plugin_required"},
      {"store unavailable",
       [&](Config&, RuntimeState& s) {
         // An authentication error that is neither "not found" nor "invalid" counts as trouble
         // with the store. It leads to its own rung, ahead of the login one, since a new login
         // would need the same store.
         s.authenticated = false;
         s.authentication_error = base::Error(credentialstore::kErrUnsupported);
       },
       "credential_store_unavailable"},
      {"not logged in", [](Config&, RuntimeState& s) { s.authenticated = false; s.workspace_bound = false; },
       "login_required"},
      {"invalid record",
       [](Config&, RuntimeState& s) {
         // The error is wrapped to show that the kind is found through added context. A record
         // that cannot be used is answered with a new login, not as a store failure.
         s.authenticated = false;
         s.authentication_error = base::Error(credentialstore::kErrInvalid).Wrap("load");
       },
       "login_required"},
      {"root error before authorization error",
       [&](Config&, RuntimeState& s) {
         // With both errors set, the root error decides: authorizing a folder makes no sense until
         // a valid one is chosen.
         s.workspace_root_error = some_error;
         s.workspace_authorization_error = some_error;
       },
       "choose_valid_workspace"},
      {"authorization error", [&](Config&, RuntimeState& s) { s.workspace_authorization_error = some_error; },
       "retry_workspace_authorization"},
      {"not bound",
       [](Config&, RuntimeState& s) {
         // The fallback flag is set as well, so this row shows that a missing binding is asked
         // about before the browser fallback.
         s.workspace_bound = false;
         s.browser_fallback_required = true;
       },
       "workspace_authorization_required"},
      {"browser fallback", [](Config&, RuntimeState& s) { s.browser_fallback_required = true; },
       "browser_fallback_required"},
      {"server compatible", [](Config&, RuntimeState& s) { s.server_compatibility = "compatible"; }, "ready"},
  };
  // The configuration and state are rebuilt for each row, so one row's change cannot reach the
  // next.
  for (const LadderCase& c : cases) {
    Config config = GoodConfig();
    RuntimeState state = ReadyState();
    c.change(config, state);
    // The daemon status is left at its default throughout the table, since the ladder does not
    // depend on it.
    BootstrapStatusOutput out = BootstrapStatus(config, state, DaemonRuntimeStatus{});
    EXPECT_EQ(out.next_action, c.next_action) << c.name;
    // Readiness is checked as a consequence of the next action, not as a separate fact: no other
    // action may come with ready set, and business_ready has to agree.
    EXPECT_EQ(out.ready, out.next_action == "ready") << c.name;
    EXPECT_EQ(out.business_ready, out.ready) << c.name;
  }
}

TEST(BootstrapStatus, ReadyAnswerInKeyOrder) {
  // The comparison is on the whole text, so it pins the key order as well as the values. It also
  // shows that parts with nothing to report leave out their failure_code, that the server URL
  // loses its trailing slash, and that the task URL is the app origin followed by "/tasks".
  RuntimeState state = ReadyState();
  state.account = AccountSummary{"Ada", "a***@example.com"};
  DaemonRuntimeStatus daemon{DaemonStatus::kReady, "", "", ""};
  EXPECT_EQ(Text(BootstrapStatus(GoodConfig(), state, daemon).ToJson()),
            R"({"schema_version":"morvane.bootstrap-status/v2","plugin":{"version":"1.4.0","status":"ready"},)"
            R"("cli":{"version":"1.4.0","source":"plugin","status":"ready"},)"
            R"("server":{"url":"https://api.morvane.example.com","protocol_version":"m2","status":"unverified"},)"
            R"("authentication":{"authenticated":true},"daemon":{"status":"ready","ready":true},)"
            R"("workspace":{"bound":true},"account":{"display_name":"Ada","email_masked":"a***@example.com"},)"
            R"("task_url":"https://app.morvane.example.com/tasks","ready":true,"business_ready":true,)"
            R"("bridge_ready":true,"next_action":"ready"})");
}

TEST(BootstrapStatus, ComponentStatusesAndFailureCodes) {
  // The two versions differ so that the check below can tell whether the plugin reports its own
  // version or the CLI's.
  Config differing = GoodConfig();
  differing.plugin_version = "1.3.9";
  RuntimeState state = ReadyState();
  state.compatible = false;
  BootstrapStatusOutput out = BootstrapStatus(differing, state, {});
  EXPECT_EQ(out.plugin.status, "incompatible");
  EXPECT_EQ(out.cli.status, "incompatible");
  EXPECT_EQ(out.plugin.version, "1.3.9");

  // The state still says incompatible from the step above. Absence must win over it: a plugin that
  // is not there is "missing" and a CLI that cannot be run is "unavailable".
  state.plugin_installed = false;
  state.cli_available = false;
  out = BootstrapStatus(differing, state, {});
  EXPECT_EQ(out.plugin.status, "missing");
  EXPECT_EQ(out.cli.status, "unavailable");

  // The protocol version alone makes the server incompatible here, although the state still says
  // "unverified".
  Config m3 = GoodConfig();
  m3.protocol_version = "m3";
  EXPECT_EQ(BootstrapStatus(m3, ReadyState(), {}).server.status, "incompatible");

  // An explicit port is enough to have the origin refused, and then the task URL stays empty
  // instead of pointing somewhere doubtful.
  Config bad_origin = GoodConfig();
  bad_origin.app_origin = "https://app.morvane.example.com:8443";
  EXPECT_EQ(BootstrapStatus(bad_origin, ReadyState(), {}).task_url, "");

  // The account is filled in although the login failed, to show that the answer drops it: account
  // details appear only beside a working authentication.
  RuntimeState unavailable = ReadyState();
  unavailable.authenticated = false;
  unavailable.authentication_error = base::Error::New("dbus is down");
  unavailable.account = AccountSummary{"Ada", "a***@example.com"};
  out = BootstrapStatus(GoodConfig(), unavailable, {});
  EXPECT_EQ(out.authentication.failure_code, "credential_store_unavailable");
  EXPECT_FALSE(out.account.has_value());
  // The Secret Service keeping the login out of this process's reach: the same rung, its cause named.
  unavailable.authentication_error =
      base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreUnreachable));
  // The failure code gets more precise while the next action keeps its general name, so a caller
  // that needs the cause has to read the code.
  out = BootstrapStatus(GoodConfig(), unavailable, {});
  EXPECT_EQ(out.authentication.failure_code, "credential_store_unreachable");
  EXPECT_EQ(out.next_action, "credential_store_unavailable");

  // The workspace's failure code follows the same precedence as the ladder: the root error hides
  // the authorization error until it is cleared.
  RuntimeState both = ReadyState();
  both.workspace_root_error = base::Error::New("no such folder");
  both.workspace_authorization_error = base::Error::New("timeout");
  EXPECT_EQ(BootstrapStatus(GoodConfig(), both, {}).workspace.failure_code, "invalid_workspace");
  both.workspace_root_error.reset();
  EXPECT_EQ(BootstrapStatus(GoodConfig(), both, {}).workspace.failure_code, "workspace_authorization_unavailable");
}

TEST(BootstrapStatus, DefaultsAndDisplayURL) {
  // Only the server URL is set, so the other values checked below come from defaults. The URL
  // carries a user, a password, a query and a fragment, none of which may reach the answer; the
  // path "/base" stays, without its final slash.
  Config bare;
  bare.server_url = "https://user:pw@api.morvane.example.com/base/?q=1#f";
  // The default state is built from the normalized configuration, while BootstrapStatus is handed
  // the raw one and must still answer with the defaults filled in.
  BootstrapStatusOutput out = BootstrapStatus(bare, DefaultRuntimeState(NormalizeConfig(bare)), {});
  EXPECT_EQ(out.cli.version, "dev");
  EXPECT_EQ(out.plugin.version, "dev");
  EXPECT_EQ(out.server.protocol_version, "m2");
  EXPECT_EQ(out.server.url, "https://api.morvane.example.com/base");
  EXPECT_EQ(out.authentication.failure_code, "credential_not_found");
  // The build's origin is missing, so the configuration cannot serve.
  EXPECT_EQ(out.next_action, "plugin_required");
}

// The configuration and state are ready in each round, so only the daemon status can move
// bridge_ready. The unchanged "ready" action shows that a daemon that is down does not stop the
// rest.
TEST(BootstrapStatus, BridgeFollowsTheDaemonNotTheLadder) {
  struct BridgeCase {
    DaemonStatus status;
    bool bridge_ready;
  };
  for (const BridgeCase& c : {BridgeCase{DaemonStatus::kAlreadyRunning, true}, BridgeCase{DaemonStatus::kReady, true},
                              BridgeCase{DaemonStatus::kStarting, false}, BridgeCase{DaemonStatus::kUnavailable, false},
                              BridgeCase{DaemonStatus::kNotConfigured, false}}) {
    DaemonRuntimeStatus daemon{c.status, "", "", ""};
    BootstrapStatusOutput out = BootstrapStatus(GoodConfig(), ReadyState(), daemon);
    EXPECT_EQ(out.bridge_ready, c.bridge_ready) << DaemonStatusText(c.status);
    EXPECT_EQ(out.next_action, "ready");
  }
  // The daemon's own ready() is narrower than bridge_ready: a daemon that was already running
  // serves the bridge but does not count as ready itself. The two are not interchangeable.
  BootstrapStatusOutput running =
      BootstrapStatus(GoodConfig(), ReadyState(), DaemonRuntimeStatus{DaemonStatus::kAlreadyRunning, "", "", ""});
  EXPECT_FALSE(running.daemon.ready());
}

// The last two strings of a failure are its failure code and its next action. A missing and an
// invalid credential both lead to a login but keep different codes; an unrecognized error is taken
// for store trouble that a retry may mend.
TEST(CredentialAnswers, ClassificationAndLoad) {
  EXPECT_EQ(ClassifyCredentialFailure(base::Error(credentialstore::kErrNotFound).Wrap("load installation")),
            (CredentialFailure{"authentication_required", "credential_not_found", "begin_login"}));
  EXPECT_EQ(ClassifyCredentialFailure(credentialstore::kErrInvalid),
            (CredentialFailure{"credential_invalid", "credential_invalid", "begin_login"}));
  EXPECT_EQ(ClassifyCredentialFailure(base::Error::New("locked keyring")),
            (CredentialFailure{"credential_store_unavailable", "credential_store_unavailable", "retry_credential_store"}));
  // A store no retry in this session mends stops the agent, and says why in its failure code.
  const base::Error unreachable =
      base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreUnreachable));
  const base::Error locked =
      base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreLocked));
  EXPECT_EQ(ClassifyCredentialFailure(unreachable.Wrap("load installation")),
            (CredentialFailure{"credential_store_unavailable", "credential_store_unreachable", "stop_terminal"}));
  EXPECT_EQ(ClassifyCredentialFailure(locked),
            (CredentialFailure{"credential_store_unavailable", "credential_store_locked", "stop_terminal"}));
  // The same as a store's failure met by a tool: its cause, and a retry only where one may mend it.
  EXPECT_EQ(StoreFailure(unreachable, "retry_login"),
            (CredentialFailure{"credential_store_unavailable", "credential_store_unreachable", "stop_terminal"}));
  // The second argument is the caller's own retry action. It is used only when a retry may help;
  // for the unreachable store above it gives way to "stop_terminal".
  EXPECT_EQ(StoreFailure(base::Error::New("locked keyring"), "retry_login"),
            (CredentialFailure{"credential_store_unavailable", "credential_store_unavailable", "retry_login"}));

  // Passing nullptr here must yield an ordinary failure with a retry action, not a crash or an
  // installation.
  LoadedInstallation none = LoadCurrentInstallation(base::Context::Background(), nullptr);
  EXPECT_FALSE(none.installation.has_value());
  EXPECT_EQ(none.failure.next_action, "retry_credential_store");

  // An authenticated state gives an empty failure, so callers can test failed() first. Once the
  // flag is off and no error was recorded, the reason defaults to "credential_not_found".
  RuntimeState authenticated = ReadyState();
  EXPECT_FALSE(RuntimeAuthenticationFailure(authenticated).failed());
  authenticated.authenticated = false;
  EXPECT_EQ(RuntimeAuthenticationFailure(authenticated).failure_code, "credential_not_found");
}

using support::TempDir;

TEST(CodexWorkspace, SelectionResolvesThatRootAndABadRootKeepsTheLast) {
  TempDir dir;
  // Records each root handed to the resolver. It is declared before the workspace context because
  // the callback writes to it by reference.
  std::vector<std::string> resolved;
  Config config = NormalizeConfig(GoodConfig());
  config.resolve_workspace_state = [&](const base::Context&, const std::string& root) {
    resolved.push_back(root);
    return ReadyState();
  };
  CodexWorkspaceContext workspace(config);
  // Nothing has been selected yet, so the context answers by itself with an invalid-argument root
  // error and never calls the resolver.
  RuntimeState before = workspace.ResolveState(base::Context::Background());
  EXPECT_FALSE(before.workspace_bound);
  ASSERT_TRUE(before.workspace_root_error.has_value());
  EXPECT_TRUE(before.workspace_root_error->Is(taskbinding::kErrInvalidArgument));
  EXPECT_TRUE(resolved.empty());

  ASSERT_TRUE(workspace.SelectRoot(dir.path()).ok());
  // Later checks compare with this value rather than with the directory's path, so the test does
  // not depend on how the context spells the selected root.
  std::string selected = workspace.CurrentRoot();
  EXPECT_FALSE(selected.empty());
  EXPECT_FALSE(workspace.SelectRoot(dir.path() + "/missing").ok());
  EXPECT_EQ(workspace.CurrentRoot(), selected);
  EXPECT_TRUE(workspace.ResolveState(base::Context::Background()).workspace_bound);
  // Exactly one entry: selecting a root does not resolve it, the failed selection left no trace,
  // and the single ResolveState call used the root that was kept.
  EXPECT_EQ(resolved, std::vector<std::string>{selected});
}

// The tool through the assembled server.
class BootstrapTool : public ::testing::Test {
 protected:
  // The callback captures the fixture, so a server built from this configuration must not outlive
  // the test. Both tests keep the server in a local variable, which is destroyed before the
  // fixture.
  Config ServerConfig(Host host) {
    Config config = GoodConfig();
    config.host = host;
    config.resolve_state = [](const base::Context&) { return ReadyState(); };
    config.resolve_workspace_state = [this](const base::Context&, const std::string& root) {
      resolved_roots_.push_back(root);
      return ReadyState();
    };
    return config;
  }
  // One entry for each root that reached the resolver; its size tells whether a call got past the
  // root check.
  std::vector<std::string> resolved_roots_;
  TempDir dir_;
};

TEST_F(BootstrapTool, CodexSelectsTheRootAndAnUnusableRootAsksForAnother) {
  std::unique_ptr<mcp::Server> server = New(ServerConfig(Host::kCodex));
  support::LiveServer live(*server);
  live.Initialize();
  // The path is quoted by JsonString because a native path may hold characters, such as
  // backslashes, that JSON needs escaped.
  jsonio::Value ok = live.Call("artifact_bootstrap_status", R"({"workspace_root":)" + JsonString(dir_.path()) + "}");
  ASSERT_NE(ok.Find("structuredContent"), nullptr) << Text(ok);
  EXPECT_EQ(ok.Find("structuredContent")->Find("next_action")->string_value(), "ready");
  ASSERT_EQ(resolved_roots_.size(), 1u);

  // This call follows a successful one on the same server. The answer must be about the root just
  // given, not quietly fall back to the earlier selection.
  jsonio::Value bad =
      live.Call("artifact_bootstrap_status", R"({"workspace_root":)" + JsonString(dir_.path() + "/no/such/dir") + "}");
  const jsonio::Value* out = bad.Find("structuredContent");
  ASSERT_NE(out, nullptr) << Text(bad);
  EXPECT_EQ(out->Find("next_action")->string_value(), "choose_valid_workspace");
  EXPECT_FALSE(out->Find("ready")->bool_value());
  // The resolver would have said authenticated, but it was not asked for this root, so the answer
  // carries the unauthenticated default.
  EXPECT_EQ(Text(*out->Find("authentication")), R"({"authenticated":false,"failure_code":"credential_not_found"})");
  EXPECT_EQ(Text(*out->Find("workspace")), R"({"bound":false,"failure_code":"invalid_workspace"})");
  // The temporary directory's own name stands for its path, however an answer escapes that.
  EXPECT_EQ(Text(bad).find(platform::NativePolicy().Base(dir_.path())), std::string::npos) << "a local path leaked";
  EXPECT_EQ(resolved_roots_.size(), 1u) << "an unusable root must not be resolved";

  // In turn: the root missing, an unknown key beside it, and a root of the wrong type. Each must
  // come back as a tool result marked as an error.
  for (const char* args : {"{}", R"({"workspace_root":"/tmp","extra":1})", R"({"workspace_root":7})"}) {
    jsonio::Value refused = live.Call("artifact_bootstrap_status", args);
    ASSERT_NE(refused.Find("isError"), nullptr) << args;
    // rfind with position 0 looks only at the start, so this checks for a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(refused.Find("content")->array()[0].Find("text")->string_value().rfind(R"(validating "arguments": )", 0),
              0u)
        << Text(refused);
  }
}

TEST_F(BootstrapTool, DudoRazedAnswersTheCanonicalFormAndTakesNoArguments) {
  Config config = ServerConfig(Host::kDudorazed);
  // Only the login is taken away; the remaining facts stay good, so "login_required" is the one
  // action the ladder can give.
  config.resolve_state = [](const base::Context&) {
    RuntimeState state = ReadyState();
    state.authenticated = false;
    return state;
  };
  std::unique_ptr<mcp::Server> server = New(config);
  support::LiveServer live(*server);
  live.Initialize();
  jsonio::Value result = live.Call("artifact_bootstrap_status", "{}");
  // This host gets the answer as text alone, with the action under "action". The last check of
  // this group makes sure that the other host's key name does not slip in.
  EXPECT_EQ(result.Find("structuredContent"), nullptr);
  std::string text = result.Find("content")->array()[0].Find("text")->string_value();
  EXPECT_NE(text.find(R"("action":"login_required")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("status":"login_required")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("message":"请按 action 字段处理 Morvane 当前状态。")"), std::string::npos) << text;
  EXPECT_EQ(text.find("next_action"), std::string::npos) << text;

  // The argument that Codex must give is refused here: the accepted arguments depend on the host.
  jsonio::Value refused = live.Call("artifact_bootstrap_status", R"({"workspace_root":"/tmp"})");
  ASSERT_NE(refused.Find("isError"), nullptr);
  EXPECT_EQ(refused.Find("content")->array()[0].Find("text")->string_value().rfind(R"(validating "arguments": )", 0), 0u);
}

}  // namespace
}  // namespace mcpserver
