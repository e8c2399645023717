// The protocol methods: initialize, ping, logging/setLevel, tools/*, resources/*.
#include <array>
#include <utility>

#include "mcp/dispatch.h"

namespace mcp {
namespace {

Json Capabilities(const Registry& registry) {
  Json caps = Json::object();
  caps["logging"] = Json::object();
  if (!registry.resources.empty()) caps["resources"] = Json::object();
  if (!registry.tools.empty()) caps["tools"] = Json::object();
  return caps;
}

Answer Empty(const MethodEnv&) { return Answer::Ok(Json::object()); }

Answer ListTools(const MethodEnv& env) {
  Json tools = Json::array();
  for (const RegisteredTool& t : env.registry.tools) tools.push_back(t.listing);
  return Answer::Ok(Json{{"tools", std::move(tools)}});
}

Answer ListResources(const MethodEnv& env) {
  Json resources = Json::array();
  for (const RegisteredResource& r : env.registry.resources) resources.push_back(ToJson(r.resource));
  return Answer::Ok(Json{{"resources", std::move(resources)}});
}

Answer ListResourceTemplates(const MethodEnv&) { return Answer::Ok(Json{{"resourceTemplates", Json::array()}}); }

Answer NotFound(const std::string& uri) {
  return Answer::Fail(kResourceNotFoundCode, std::string(kResourceNotFound.text), Json{{"uri", uri}});
}

Answer ReadResource(const MethodEnv& env) {
  auto uri = env.params.find("uri");
  if (uri == env.params.end() || !uri->is_string()) return Answer::Fail(kInvalidParams, "Invalid params: missing uri");
  const std::string& text = uri->get_ref<const std::string&>();
  const RegisteredResource* resource = env.registry.FindResource(text);
  if (resource == nullptr) return NotFound(text);
  base::Result<ResourceContents> contents = resource->handler(env.ctx, text);
  if (!contents.ok()) {
    if (contents.error().Is(kResourceNotFound)) return NotFound(text);
    return Answer::Fail(kInternalError, contents.error().message());
  }
  return Answer::Ok(Json{{"contents", Json::array({ToJson(*contents)})}});
}

std::optional<Json> ProgressToken(const Json& params) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return std::nullopt;
  return *token;
}

// Applies the output schema to a successful result and fills its text content.
Answer FinishResult(const RegisteredTool& tool, ToolResult result) {
  if (!result.is_error && tool.output) {
    if (!result.structured_content) {
      return Answer::Fail(kInternalError, "tool \"" + tool.tool.name + "\" returned no structured content");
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

Answer CallTool(const MethodEnv& env) {
  auto name = env.params.find("name");
  if (name == env.params.end() || !name->is_string()) return Answer::Fail(kInvalidParams, "Invalid params: missing tool name");
  const std::string& tool_name = name->get_ref<const std::string&>();
  const RegisteredTool* tool = env.registry.FindTool(tool_name);
  if (tool == nullptr) return Answer::Fail(kInvalidParams, "Invalid params: unknown tool " + WriteJson(Json(tool_name)));

  auto given = env.params.find("arguments");
  bool present = given != env.params.end();
  Json arguments = present ? *given : Json::object();
  std::string raw = present ? WriteJson(*given) : std::string();
  if (tool->input) {
    if (auto failure = tool->input->Validate(arguments)) {
      return Answer::Ok(ToJson(ToolResult::Error("validating \"arguments\": " + *failure)));
    }
  }
  ToolCall call(env.peer, tool_name, std::move(arguments), std::move(raw), ProgressToken(env.params));
  base::Result<ToolResult> result = tool->handler(env.ctx, call);
  if (!result.ok()) return Answer::Ok(ToJson(ToolResult::Error(result.error().message())));
  return FinishResult(*tool, std::move(result).value());
}

struct MethodRow {
  std::string_view name;
  MethodFn fn;
};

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

const RegisteredTool* Registry::FindTool(std::string_view name) const {
  for (const RegisteredTool& t : tools) {
    if (t.tool.name == name) return &t;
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
  std::string_view chosen = kProtocolVersions[0];
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
    for (std::string_view supported : kProtocolVersions) {
      if (v->get_ref<const std::string&>() == supported) chosen = supported;
    }
  }
  client.protocol_version = std::string(chosen);
  client.elicit_url = false;
  if (auto caps = params.find("capabilities"); caps != params.end() && caps->is_object()) {
    if (auto e = caps->find("elicitation"); e != caps->end() && e->is_object()) {
      auto url = e->find("url");
      client.elicit_url = url != e->end() && url->is_object();
    }
  }
  return Answer::Ok(Json{{"protocolVersion", chosen},
                         {"capabilities", Capabilities(registry)},
                         {"serverInfo", ToJson(registry.implementation)}});
}

}  // namespace mcp
