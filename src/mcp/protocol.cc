/*
 * Turns the protocol's C++ types into the JSON objects sent to the client. Each ToJson overload
 * writes its required members even when they are empty, while optional ones that are not set are
 * left out; two helpers apply that rule to strings and `_meta`. The tool overload nests the one
 * for annotations, and ToolResult::Error builds the result that reports a tool's failure.
 */
#include "mcp/protocol.h"

#include <utility>

namespace mcp {
namespace {

void PutIfNotEmpty(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out.Set(key, Str(value));
}

void PutMeta(Json& out, const std::optional<Json>& meta) {
  if (meta) out.Set("_meta", *meta);
}

}  // namespace

ToolResult ToolResult::Error(std::string text) {
  ToolResult result;
  result.content.push_back(Content::Text(std::move(text)));
  result.is_error = true;
  return result;
}

Json ToJson(const Implementation& implementation) {
  return MakeObject({{"name", Str(implementation.name)}, {"version", Str(implementation.version)}});
}

Json ToJson(const ToolAnnotations& annotations) {
  Json out = Json::EmptyObject();
  PutIfNotEmpty(out, "title", annotations.title);
  // readOnlyHint is only ever written as true. The next three are tested for presence and then
  // dereferenced, so a hint set to false is still sent.
  if (annotations.read_only) out.Set("readOnlyHint", Json::Bool(true));
  if (annotations.destructive) out.Set("destructiveHint", Json::Bool(*annotations.destructive));
  if (annotations.idempotent) out.Set("idempotentHint", Json::Bool(*annotations.idempotent));
  if (annotations.open_world) out.Set("openWorldHint", Json::Bool(*annotations.open_world));
  return out;
}

Json ToJson(Tool tool) {
  Json out = MakeObject({{"name", Str(tool.name)}});
  PutIfNotEmpty(out, "title", tool.title);
  out.Set("description", Str(tool.description));
  // `tool` is taken by value so that its schemas can be moved out here; they must not be read
  // again afterwards.
  out.Set("inputSchema", std::move(tool.input_schema).json());
  if (tool.output_schema) out.Set("outputSchema", std::move(*tool.output_schema).json());
  if (tool.annotations) out.Set("annotations", ToJson(*tool.annotations));
  PutMeta(out, tool.meta);
  return out;
}

Json ToJson(const ToolResult& result) {
  // `content` is written as [] when there are no items, whereas `isError` appears only when true.
  Json content = Json::EmptyArray();
  for (const Content& item : result.content) content.Append(MakeObject({{"type", Str("text")}, {"text", Str(item.text)}}));
  Json out = MakeObject({{"content", std::move(content)}});
  if (result.structured_content) out.Set("structuredContent", *result.structured_content);
  if (result.is_error) out.Set("isError", Json::Bool(true));
  PutMeta(out, result.meta);
  return out;
}

Json ToJson(const Resource& resource) {
  Json out = MakeObject({{"uri", Str(resource.uri)}, {"name", Str(resource.name)}});
  PutIfNotEmpty(out, "title", resource.title);
  PutIfNotEmpty(out, "description", resource.description);
  out.Set("mimeType", Str(resource.mime_type));
  PutMeta(out, resource.meta);
  return out;
}

Json ToJson(const ResourceContents& contents) {
  Json out = MakeObject({{"uri", Str(contents.uri)}, {"mimeType", Str(contents.mime_type)}, {"text", Str(contents.text)}});
  PutMeta(out, contents.meta);
  return out;
}

}  // namespace mcp
