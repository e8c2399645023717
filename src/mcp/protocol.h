// The records a server hands to the protocol layer: tools, their results, resources, and the
// server's identity. Each record's wire form (key order included) is written once, in
// protocol.cc.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mcp/json.h"
#include "mcp/schema.h"

namespace mcp {

struct Implementation {
  std::string name;
  std::string version;
};

// Wire keys: title, readOnlyHint, destructiveHint, idempotentHint, openWorldHint. The read-only
// hint is written only when true; the others whenever they are set, false included.
struct ToolAnnotations {
  std::string title;  // empty: not written
  bool read_only = false;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
};

// Wire keys: name, title, description, inputSchema, outputSchema, annotations, _meta.
struct Tool {
  std::string name;
  std::string title;  // empty: not written
  std::string description;
  Schema input_schema = Schema::Object();
  std::optional<Schema> output_schema;
  std::optional<ToolAnnotations> annotations;
  std::optional<Json> meta;  // an object
};

// One content item of a tool result; only text content is produced by this program.
struct Content {
  std::string text;
  static Content Text(std::string text) { return Content{std::move(text)}; }
};

// Wire keys: content, structuredContent, isError (written only when true), _meta.
struct ToolResult {
  std::vector<Content> content;
  std::optional<Json> structured_content;
  bool is_error = false;
  std::optional<Json> meta;

  // A result the model sees as a failed call, holding one text.
  static ToolResult Error(std::string text);
};

// Wire keys: uri, name, title, description, mimeType, _meta.
struct Resource {
  std::string uri;
  std::string name;
  std::string title;        // empty: not written
  std::string description;  // empty: not written
  std::string mime_type;
  std::optional<Json> meta;
};

// Wire keys: uri, mimeType, text, _meta.
struct ResourceContents {
  std::string uri;
  std::string mime_type;
  std::string text;
  std::optional<Json> meta;
};

// A URL-mode elicitation: the client shows `message` and offers to open `url`.
struct UrlElicitation {
  std::string elicitation_id;
  std::string url;
  std::string message;
};

// The person's answer. `accept` only means they agreed to open the URL.
enum class ElicitAction { kAccept, kDecline, kCancel };

Json ToJson(const Implementation& implementation);
Json ToJson(const ToolAnnotations& annotations);
// Takes the tool whole: its schemas move into the wire form rather than being copied.
Json ToJson(Tool tool);
Json ToJson(const ToolResult& result);
Json ToJson(const Resource& resource);
Json ToJson(const ResourceContents& contents);

}  // namespace mcp
