#include "mcp/protocol.h"

namespace mcp {
namespace {

void PutIfNotEmpty(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void PutMeta(Json& out, const std::optional<Json>& meta) {
  if (meta) out["_meta"] = *meta;
}

}  // namespace

ToolResult ToolResult::Error(std::string text) {
  ToolResult result;
  result.content.push_back(Content::Text(std::move(text)));
  result.is_error = true;
  return result;
}

Json ToJson(const Implementation& implementation) {
  return Json{{"name", implementation.name}, {"version", implementation.version}};
}

Json ToJson(const ToolAnnotations& annotations) {
  Json out = Json::object();
  PutIfNotEmpty(out, "title", annotations.title);
  if (annotations.read_only) out["readOnlyHint"] = true;
  if (annotations.destructive) out["destructiveHint"] = *annotations.destructive;
  if (annotations.idempotent) out["idempotentHint"] = *annotations.idempotent;
  if (annotations.open_world) out["openWorldHint"] = *annotations.open_world;
  return out;
}

Json ToJson(const Tool& tool) {
  Json out{{"name", tool.name}};
  PutIfNotEmpty(out, "title", tool.title);
  out["description"] = tool.description;
  out["inputSchema"] = tool.input_schema.json();
  if (tool.output_schema) out["outputSchema"] = tool.output_schema->json();
  if (tool.annotations) out["annotations"] = ToJson(*tool.annotations);
  PutMeta(out, tool.meta);
  return out;
}

Json ToJson(const ToolResult& result) {
  Json content = Json::array();
  for (const Content& item : result.content) content.push_back(Json{{"type", "text"}, {"text", item.text}});
  Json out{{"content", std::move(content)}};
  if (result.structured_content) out["structuredContent"] = *result.structured_content;
  if (result.is_error) out["isError"] = true;
  PutMeta(out, result.meta);
  return out;
}

Json ToJson(const Resource& resource) {
  Json out{{"uri", resource.uri}, {"name", resource.name}};
  PutIfNotEmpty(out, "title", resource.title);
  PutIfNotEmpty(out, "description", resource.description);
  out["mimeType"] = resource.mime_type;
  PutMeta(out, resource.meta);
  return out;
}

Json ToJson(const ResourceContents& contents) {
  Json out{{"uri", contents.uri}, {"mimeType", contents.mime_type}, {"text", contents.text}};
  PutMeta(out, contents.meta);
  return out;
}

}  // namespace mcp
