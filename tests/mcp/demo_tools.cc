#include "demo_tools.h"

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
  tool.meta = Json{{"ui", {{"resourceUri", kDemoCardUri}}}};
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

}  // namespace

base::Status RegisterDemo(Server& server) {
  RETURN_IF_ERROR(server.AddTool(AddTool(), [](const base::Context&, ToolCall& call) -> base::Result<ToolResult> {
    ToolResult result;
    result.structured_content = Json{{"sum", call.arguments().at("a").get<std::int64_t>() + call.arguments().at("b").get<std::int64_t>()}};
    return result;
  }));
  RETURN_IF_ERROR(server.AddTool(GreetTool(), [](const base::Context&, ToolCall& call) -> base::Result<ToolResult> {
    call.NotifyProgress(1, 2, "looking up the name");
    call.NotifyProgress(2, 2);
    std::string greeting = call.arguments().value("tone", "plain") == "warm" ? "Dear " : "Hello, ";
    ToolResult result;
    result.content.push_back(Content::Text(greeting + call.arguments().at("name").get<std::string>()));
    return result;
  }));
  Resource card{kDemoCardUri, "demo-card", "Demo card", "", kAppMimeType, std::nullopt};
  return server.AddResource(card, [](const base::Context&, const std::string& uri) -> base::Result<ResourceContents> {
    return ResourceContents{uri, kAppMimeType, "<!doctype html><title>Demo card</title><p id=\"out\"></p>", std::nullopt};
  });
}

}  // namespace mcp::testing
