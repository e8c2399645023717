// The records of the workspace authorization tools (inputs, output, card), what the service is
// told about a workspace, and the registration of the two tools.
#include <array>
#include <utility>

#include "crypto/hash.h"
#include "jsonio/object_reader.h"
#include "mcpserver/onboarding/workspace_authorization.h"
#include "mcpserver/record_fields.h"
#include "mcpserver/tool_catalog.h"
#include "platform/path_policy.h"
#include "url/url.h"

namespace mcpserver {
namespace {

// Fixed for each status and for both tools; only the summary line below changes with the outcome.
constexpr std::string_view kAuthorizationCardTitle = "第 2 步：授权当前项目";

constexpr std::string_view kChallengeDescription =
    "Optional opaque local challenge ID in the ch_ format. The model always omits it. Only the Morvane card replays "
    "the exact value it received in _meta.morvane.challenge_id.";

// Statuses with a sentence of their own. Any other status takes kAuthorizationCardSummaryOther, so
// "server_unavailable" reads as "not finished yet". Keep the array size equal to the number of
// rows: too small does not compile, too large leaves an empty row at the end.
constexpr std::array<WordRow, 3> kAuthorizationCardSummaries{{
    {"declined", "你已拒绝第 2 步：授权当前项目。"},
    {"authorized", "第 2 步：授权当前项目已完成。"},
    {"challenge_stale", "这张项目授权卡片已过期。需要时请重新开始第 2 步：授权当前项目。"},
}};
constexpr std::string_view kAuthorizationCardSummaryOther = "第 2 步：授权当前项目尚未完成。";

std::string_view CardSummary(std::string_view status) { return LookupWord(kAuthorizationCardSummaries, status, kAuthorizationCardSummaryOther); }

// The Codex form of the input: the same keys, both optional.
struct CodexAuthorizeWorkspaceInput : AuthorizeWorkspaceInput {
  // Hides the base's static Schema, so a template instantiated with this type gets the schema in
  // which workspace_root is optional.
  static mcp::Schema Schema() { return AuthorizeWorkspaceInput::CodexSchema(); }
  // Parsing is the base's, so both forms accept the same keys. The result is moved into the base
  // subobject by aggregate initialisation, which stops compiling if this struct is given a
  // constructor.
  static base::Result<CodexAuthorizeWorkspaceInput> FromJson(const mcp::Json& json) {
    ASSIGN_OR_RETURN(AuthorizeWorkspaceInput input, AuthorizeWorkspaceInput::FromJson(json));
    return CodexAuthorizeWorkspaceInput{std::move(input)};
  }
};

}  // namespace

std::string WorkspaceLabel(std::string_view normalized_root) {
  return platform::NativePolicy().Base(normalized_root);
}

// Hashes the bytes exactly as given and normalises nothing: "/a/b" and "/a/b/" give different
// fingerprints, so the caller must pass the normalised root or the same folder looks like two.
std::string WorkspaceFingerprint(std::string_view normalized_root) { return crypto::Sha256Hex(normalized_root); }

std::string CodexWorkspaceAuthorizationURL(std::string_view raw) {
  base::Result<url::URL> parsed = url::Parse(raw);
  // ok() is tested first because the other conditions read the parsed value. A URL that fails one
  // of them is handed back untouched rather than refused, so the caller gets no error here.
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty() || parsed->user) return std::string(raw);
  return std::string(raw.substr(0, raw.find('#'))) + "#codex";
}

mcp::Schema AuthorizeWorkspaceInput::Schema() {
  return mcp::Schema::Object()
      .Property("workspace_root", mcp::Schema::String().Description(
                                      "Absolute path of the current Code workspace. The path stays in the local plugin "
                                      "process and is never returned by this tool."))
      .OptionalProperty("challenge_id", mcp::Schema::String().Description(kChallengeDescription));
}

mcp::Schema AuthorizeWorkspaceInput::CodexSchema() {
  return mcp::Schema::Object()
      .OptionalProperty("workspace_root",
                        mcp::Schema::String().Description(
                            "Absolute path of the current Code workspace. Required when beginning or continuing by "
                            "root; omitted only when the Morvane card replays an exact challenge_id. The path stays in "
                            "the local plugin process and is never returned by this tool."))
      .OptionalProperty("challenge_id", mcp::Schema::String().Description(kChallengeDescription));
}

// One parser serves both schemas and is not told the host, so it cannot treat a missing
// workspace_root differently under Codex; that difference lies in the schemas.
base::Result<AuthorizeWorkspaceInput> AuthorizeWorkspaceInput::FromJson(const mcp::Json& json) {
  AuthorizeWorkspaceInput input;
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  reader.String("workspace_root", input.workspace_root).String("challenge_id", input.challenge_id);
  // The chained reads above return the reader, not a status. Their errors come out here, so the
  // input must not be used before Finish has succeeded.
  RETURN_IF_ERROR(reader.Finish());
  return input;
}

mcp::Schema WaitWorkspaceAuthorizationInput::Schema() {
  return mcp::Schema::Object().OptionalProperty(
      "resume_after_wait_limit",
      mcp::Schema::Boolean().Description(
          "DudoRazed only. True only after the same active browser challenge exhausted its bounded automatic wait "
          "budget and the user explicitly asked to check again. A non-DudoRazed profile returns challenge_stale."));
}

base::Result<WaitWorkspaceAuthorizationInput> WaitWorkspaceAuthorizationInput::FromJson(const mcp::Json& json) {
  // Starts with resume_after_wait_limit false, so going on after the wait limit has to be asked
  // for explicitly.
  WaitWorkspaceAuthorizationInput input;
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  reader.Bool("resume_after_wait_limit", input.resume_after_wait_limit);
  RETURN_IF_ERROR(reader.Finish());
  return input;
}

mcp::Schema AuthorizeWorkspaceOutput::Schema() {
  auto text = [](std::string_view description) { return mcp::Schema::String().Description(description); };
  return mcp::Schema::Object()
      .Property("schema_version", text("Morvane workspace authorization result schema."))
      .Property("status", text("Stable workspace authorization result."))
      .OptionalProperty("failure_code", text(kFailureCodeDescription))
      .OptionalProperty("verification_url",
                        text("Same-origin public browser URL. It never contains the workspace secret or local path."))
      .OptionalProperty("expires_at", text("Authorization expiration time."))
      .Property("daemon",
                DaemonRuntimeStatus::Schema().Description("Local daemon state after the authorization attempt."))
      .Property("next_action", text("Single stable action to handle next."));
}

// Keep in step with Schema() above: the keys it marks as required (schema_version, status, daemon,
// next_action) are set here whatever the status is, and the optional URL and expiry are omitted
// rather than sent as empty strings.
mcp::Json AuthorizeWorkspaceOutput::ToJson() const {
  mcp::Json out = mcp::MakeObject(
      {{"schema_version", mcp::Str(kWorkspaceAuthorizationSchemaVersion)}, {"status", mcp::Str(status)}});
  SetText(out, "failure_code", failure_code, true);
  if (!verification_url.empty()) out.Set("verification_url", mcp::Str(verification_url));
  if (!expires_at.empty()) out.Set("expires_at", mcp::Str(expires_at));
  out.Set("daemon", daemon.ToJson());
  out.Set("next_action", mcp::Str(next_action));
  return out;
}

// The only place here where owner and challenge_id leave the output record: ToJson omits them, so
// a card built without them could not be tied to its challenge.
mcp::ToolResult WorkspaceCardResultForTool(std::string_view tool_name, const AuthorizeWorkspaceOutput& output) {
  return ChallengeCallToolResult(ChallengeCard{std::string(tool_name), output.verification_url, std::string(kAuthorizationCardTitle),
                                               std::string(CardSummary(output.status)),
                                               output.owner, output.challenge_id});
}

base::Status AddWorkspaceAuthorizationTools(mcp::Server& server,
                                            std::shared_ptr<WorkspaceAuthorizationCoordinator> coordinator,
                                            OptionalHost host, RootSelector select_root) {
  // Without a coordinator neither tool is registered, and that counts as success, so the server
  // still starts.
  if (!coordinator) return base::Ok();
  const ToolRow* authorize_row = FindToolRow(kAuthorizeWorkspaceToolName);
  // A tool without a catalogue row, or without a definition for this host, is skipped without an
  // error. The null test must stay ahead of the dereference.
  if (std::optional<ToolDefinition> definition = authorize_row ? ToolDefinitionFor(*authorize_row, host) : std::nullopt) {
    // Shared by both registrations below. It holds its own copies of the shared pointer and the
    // selector, so the coordinator lives as long as the handler does.
    auto answer = [coordinator, select_root](const base::Context& ctx, mcp::ToolCall& call,
                                             const AuthorizeWorkspaceInput& input) {
      AuthorizeWorkspaceOutput output = coordinator->Authorize(ctx, &call, input, select_root);
      // Braces evaluate their elements from left to right, so the card is built from `output`
      // before the second element moves it away. Swapping the two, or using parentheses, could
      // build the card from an emptied record.
      return HostToolReply<AuthorizeWorkspaceOutput>{
          WorkspaceCardResultForTool(kAuthorizeWorkspaceToolName, output), std::move(output)};
    };
    // The host picks which input type is registered, and only that branch runs. The Codex input
    // reaches `answer` as a reference to its base, so both go through the same code. The lambdas
    // spell out their return type because `answer` yields a plain reply, not a Result.
    base::Status added =
        IsCodex(host)
            ? AddHostTool<CodexAuthorizeWorkspaceInput, AuthorizeWorkspaceOutput>(
                  server, *definition, host,
                  [answer](const base::Context& ctx, mcp::ToolCall& call, const CodexAuthorizeWorkspaceInput& input)
                      -> base::Result<HostToolReply<AuthorizeWorkspaceOutput>> { return answer(ctx, call, input); })
            : AddHostTool<AuthorizeWorkspaceInput, AuthorizeWorkspaceOutput>(
                  server, *definition, host,
                  [answer](const base::Context& ctx, mcp::ToolCall& call, const AuthorizeWorkspaceInput& input)
                      -> base::Result<HostToolReply<AuthorizeWorkspaceOutput>> { return answer(ctx, call, input); });
    // A failure here ends the registration before the wait tool is tried.
    RETURN_IF_ERROR(added);
  }
  const ToolRow* wait_row = FindToolRow(kWaitWorkspaceAuthorizationToolName);
  std::optional<ToolDefinition> wait = wait_row ? ToolDefinitionFor(*wait_row, host) : std::nullopt;
  // A host without a definition for the wait tool ends here with success, keeping whatever was
  // registered above.
  if (!wait) return base::Ok();
  return AddHostTool<WaitWorkspaceAuthorizationInput, AuthorizeWorkspaceOutput>(
      server, *wait, host,
      [coordinator](const base::Context& ctx, mcp::ToolCall& call, const WaitWorkspaceAuthorizationInput& input)
          -> base::Result<HostToolReply<AuthorizeWorkspaceOutput>> {
        // No selector is passed: waiting works on the authorization already pending and takes no
        // root. The card and move below depend on the same left-to-right order as in `answer`.
        AuthorizeWorkspaceOutput output = coordinator->Wait(ctx, &call, input);
        return HostToolReply<AuthorizeWorkspaceOutput>{
            WorkspaceCardResultForTool(kWaitWorkspaceAuthorizationToolName, output), std::move(output)};
      });
}

}  // namespace mcpserver
