// The protocol methods: initialize, ping, logging/setLevel, tools/*, resources/*.
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "mcp/dispatch.h"

namespace mcp {
namespace {

// Only what the server serves: it sends no log messages, so it declares no logging (and answers
// a client that sets a level anyway with an empty result).
Json Capabilities(const Registry& registry) {
  Json caps = Json::EmptyObject();
  // A capability is declared by the presence of its key, so a registry without resources or tools
  // leaves that key out.
  if (!registry.resources.empty()) caps.Set("resources", Json::EmptyObject());
  if (!registry.tools.empty()) caps.Set("tools", Json::EmptyObject());
  return caps;
}

Answer Empty(const MethodEnv&) { return Answer::Ok(Json::EmptyObject()); }

// The tools' wire forms were written when they were registered; the listing joins them.
Answer ListTools(const MethodEnv& env) {
  // 16 covers the 12 bytes of {"tools":[ and ]}, and each listing gets one more for its comma.
  // Listings of 100 and 50 bytes reserve 168 and use 163, so the text is not reallocated as it
  // grows.
  std::size_t size = 16;
  for (const RegisteredTool& t : env.registry.tools) size += t.listing.size() + 1;
  std::string text;
  text.reserve(size);
  text += R"({"tools":[)";
  for (const RegisteredTool& t : env.registry.tools) {
    // Comparing addresses finds the first tool; front() is reached only inside the loop, so an
    // empty registry never calls it.
    if (&t != &env.registry.tools.front()) text += ',';
    text += t.listing;
  }
  text += "]}";
  return Answer::OkText(std::move(text));
}

Answer ListResources(const MethodEnv& env) {
  Json resources = Json::EmptyArray();
  for (const RegisteredResource& r : env.registry.resources) resources.Append(ToJson(r.resource));
  return Answer::Ok(MakeObject({{"resources", std::move(resources)}}));
}

Answer ListResourceTemplates(const MethodEnv&) {
  return Answer::Ok(MakeObject({{"resourceTemplates", Json::EmptyArray()}}));
}

Answer NotFound(const std::string& uri) {
  return Answer::Fail(kResourceNotFoundCode, std::string(kResourceNotFound.text), MakeObject({{"uri", Str(uri)}}));
}

Answer ReadResource(const MethodEnv& env) {
  const std::string* uri = FindString(env.params, "uri");
  if (uri == nullptr) return Answer::Fail(kInvalidParams, "Invalid params: missing uri");
  const RegisteredResource* resource = env.registry.FindResource(*uri);
  if (resource == nullptr) return NotFound(*uri);
  base::Result<ResourceContents> contents = resource->handler(env.ctx, *uri);
  if (!contents.ok()) {
    // A handler may report that a registered resource is not there; the client then gets the same
    // answer as for an unknown uri. Other failures send the handler's message as an internal
    // error.
    if (contents.error().Is(kResourceNotFound)) return NotFound(*uri);
    return Answer::Fail(kInternalError, contents.error().message());
  }
  return Answer::Ok(MakeObject({{"contents", MakeArray({ToJson(*contents)})}}));
}

std::optional<Json> ProgressToken(const Json& params) {
  const Json* meta = params.Find("_meta");
  const Json* token = meta != nullptr ? meta->Find("progressToken") : nullptr;
  // An unusable token is dropped without failing the call: "abc" and 7 are kept, 7.5 is ignored.
  if (token == nullptr || !(token->is_string() || IsIntegral(*token))) return std::nullopt;
  return *token;
}

// Applies the output schema to a successful result and fills its text content.
Answer FinishResult(const RegisteredTool& tool, ToolResult result) {
  // A result marked as an error skips the output schema, so a tool can report failure without
  // structured content. A successful result that breaks the schema is the server's fault, hence a
  // JSON-RPC error and not a tool error.
  if (!result.is_error && tool.output) {
    if (!result.structured_content) {
      return Answer::Fail(kInternalError, "tool \"" + tool.name + "\" returned no structured content");
    }
    if (auto failure = tool.output->Validate(*result.structured_content)) {
      return Answer::Fail(kInternalError, "validating tool output: " + *failure);
    }
  }
  if (result.content.empty() && result.structured_content) {
    result.content.push_back(Content::Text(WriteJson(*result.structured_content)));
  }
  return Answer::Ok(ToJson(result));
}

// A missing or unknown tool name becomes a JSON-RPC error, while refused arguments and handler
// failures come back as ordinary results with isError set. Validation has to come before the call
// is built, because `arguments` is moved into it.
Answer CallTool(const MethodEnv& env) {
  const std::string* name = FindString(env.params, "name");
  if (name == nullptr) return Answer::Fail(kInvalidParams, "Invalid params: missing tool name");
  const RegisteredTool* tool = env.registry.FindTool(*name);
  if (tool == nullptr) return Answer::Fail(kInvalidParams, "Invalid params: unknown tool " + WriteJson(Str(*name)));

  const Json* given = env.params.Find("arguments");
  Json arguments = given != nullptr ? *given : Json::EmptyObject();
  std::string raw = env.arguments.raw.value_or(std::string());
  if (tool->input) {
    // This must be tested before the schema: `params` then holds no `arguments`, so the value to
    // validate is the empty object made above, and checking it would hide the real fault.
    if (env.arguments.unreadable) {
      return Answer::Ok(ToJson(ToolResult::Error("validating \"arguments\": " + env.arguments.unreadable->message())));
    }
    if (auto failure = tool->input->Validate(arguments)) {
      return Answer::Ok(ToJson(ToolResult::Error("validating \"arguments\": " + *failure)));
    }
  }
  ToolCall call(env.peer, *name, std::move(arguments), std::move(raw), ProgressToken(env.params));
  base::Result<ToolResult> result = tool->handler(env.ctx, call);
  if (!result.ok()) return Answer::Ok(ToJson(ToolResult::Error(result.error().message())));
  return FinishResult(*tool, std::move(result).value());
}

struct MethodRow {
  std::string_view name;
  MethodFn fn;
};

// `initialize` is not in the table because it fills a ClientState, which MethodEnv does not carry.
constexpr std::array kMethods{
    MethodRow{"ping", Empty},
    MethodRow{"logging/setLevel", Empty},
    MethodRow{"tools/list", ListTools},
    MethodRow{"tools/call", CallTool},
    MethodRow{"resources/list", ListResources},
    MethodRow{"resources/templates/list", ListResourceTemplates},
    MethodRow{"resources/read", ReadResource},
};

}  // namespace

// A linear search in which the first match wins. The pointer goes into `tools`, so it must not be
// kept across a change to that vector.
const RegisteredTool* Registry::FindTool(std::string_view name) const {
  for (const RegisteredTool& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const RegisteredResource* Registry::FindResource(std::string_view uri) const {
  for (const RegisteredResource& r : resources) {
    if (r.resource.uri == uri) return &r;
  }
  return nullptr;
}

MethodFn FindMethod(std::string_view method) {
  for (const MethodRow& row : kMethods) {
    if (row.name == method) return row.fn;
  }
  return nullptr;
}

Answer Initialize(const Registry& registry, const Json& params, ClientState& client) {
  // A missing or unsupported version is no error: the first entry of kProtocolVersions is offered
  // instead.
  std::string_view chosen = kProtocolVersions[0];
  if (const std::string* asked = FindString(params, "protocolVersion")) {
    for (std::string_view supported : kProtocolVersions) {
      if (*asked == supported) chosen = supported;
    }
  }
  client.protocol_version = std::string(chosen);
  const Json* caps = params.Find("capabilities");
  const Json* elicitation = caps != nullptr ? caps->Find("elicitation") : nullptr;
  const Json* url = elicitation != nullptr ? elicitation->Find("url") : nullptr;
  // Only an object counts: {"elicitation":{"url":{}}} sets the flag and {"elicitation":{}} clears
  // it. Both fields of `client` are assigned on each call, so no earlier value remains.
  client.elicit_url = url != nullptr && url->is_object();
  return Answer::Ok(MakeObject({{"protocolVersion", Str(chosen)},
                                {"capabilities", Capabilities(registry)},
                                {"serverInfo", ToJson(registry.implementation)}}));
}

}  // namespace mcp
