#include "demo_tools.h"

#include "jsonio/object_reader.h"

namespace mcp::testing {
namespace {

Tool AddTool() {
  Tool tool;
  tool.name = "demo_add";
  tool.title = "Add two numbers";
  tool.description = "Adds two integers.";
  tool.input_schema = Schema::Object()
                          .Property("a", Schema::Integer().Description("first addend"))
                          .Property("b", Schema::Integer().Minimum(-1000).Maximum(1000));
  tool.output_schema = Schema::Object().Property("sum", Schema::Integer());
  tool.annotations = ToolAnnotations{"Add two numbers", true, false, std::nullopt, false};
  tool.meta = MakeObject({{"ui", MakeObject({{"resourceUri", Str(kDemoCardUri)}})}});
  return tool;
}

Tool GreetTool() {
  Tool tool;
  tool.name = "demo_greet";
  tool.description = "Greets a person by name.";
  tool.input_schema = Schema::Object()
                          .Property("name", Schema::String().MinLength(1).MaxLength(64).Pattern("^[A-Za-z ]+$"))
                          .OptionalProperty("tone", Schema::String().Enum({"plain", "warm"}));
  tool.annotations = ToolAnnotations{"", false, true, std::nullopt, false};
  return tool;
}

Tool OpenTool() {
  Tool tool;
  tool.name = "demo_open";
  tool.description = "Asks the person to open a page.";
  tool.input_schema = Schema::Object().Property("url", Schema::String().Pattern("^https://[a-z0-9.-]+/"));
  return tool;
}

constexpr const char* kActionNames[] = {"accept", "decline", "cancel"};

base::Result<ToolResult> Open(const base::Context& ctx, ToolCall& call) {
  if (!call.CanElicitUrl()) return ToolResult{{Content::Text("unsupported")}, std::nullopt, false, std::nullopt};
  UrlElicitation request{"demo-0123456789abcdef", *FindString(call.arguments(), "url"), "Open the demo page"};
  ASSIGN_OR_RETURN(ElicitAction action, call.ElicitUrl(ctx, request));
  return ToolResult{{Content::Text(kActionNames[static_cast<int>(action)])}, std::nullopt, false, std::nullopt};
}

}  // namespace

base::Status RegisterDemo(Server& server) {
  RETURN_IF_ERROR(server.AddTool(AddTool(), [](const base::Context&, ToolCall& call) -> base::Result<ToolResult> {
    std::int64_t a = 0;
    std::int64_t b = 0;
    jsonio::ObjectReader reader(call.arguments(), jsonio::UndeclaredKeys::kRefuse);
    reader.Int64("a", a, jsonio::kRequired).Int64("b", b, jsonio::kRequired);
    RETURN_IF_ERROR(reader.Finish());
    ToolResult result;
    result.structured_content = MakeObject({{"sum", Json::Int(a + b)}});
    return result;
  }));
  RETURN_IF_ERROR(server.AddTool(GreetTool(), [](const base::Context&, ToolCall& call) -> base::Result<ToolResult> {
    call.NotifyProgress(1, 2, "looking up the name");
    call.NotifyProgress(2, 2);
    const std::string* tone = FindString(call.arguments(), "tone");
    std::string greeting = tone != nullptr && *tone == "warm" ? "Dear " : "Hello, ";
    ToolResult result;
    result.content.push_back(Content::Text(greeting + *FindString(call.arguments(), "name")));
    return result;
  }));
  RETURN_IF_ERROR(server.AddTool(OpenTool(), Open));
  Resource card{kDemoCardUri, "demo-card", "Demo card", "", kAppMimeType, std::nullopt};
  return server.AddResource(card, [](const base::Context&, const std::string& uri) -> base::Result<ResourceContents> {
    return ResourceContents{uri, kAppMimeType, "<!doctype html><title>Demo card</title><p id=\"out\"></p>", std::nullopt};
  });
}

}  // namespace mcp::testing
