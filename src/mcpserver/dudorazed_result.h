// The DudoRazed form of a tool result. DudoRazed shows no cards and reads one JSON text per
// result, in which `action` always names the next step, `status` is always set and a Chinese
// `message` is always present.
#pragma once

#include <string_view>

#include "base/result.h"
#include "mcp/protocol.h"

namespace mcpserver {

inline constexpr std::string_view kDudoRazedDefaultMessage = "请按 action 字段处理 Morvane 当前状态。";
inline constexpr std::string_view kDudoRazedFailureText =
    R"({"action":"stop_terminal","message":"Morvane 暂时无法返回工具结果。","status":"service_unavailable"})";

// The fixed answer when a tool's output cannot be shaped: the failure text, `isError` true.
mcp::ToolResult DudoRazedFailureResult();

// The message of a DudoRazed answer: what a person does about the credential store that stopped
// the tool, when `output` (or its `authentication`, as the bootstrap status has it) carries such a
// failure code (credential_answers.h); `otherwise` when not.
// Every family's DudoRazed form takes its message through it.
std::string_view DudoRazedMessageOf(const mcp::Json& output, std::string_view otherwise);

// The DudoRazed result of a tool output given as its JSON (the output record's keys; empty
// optional fields left out). Never fails: an output that is not a non-empty object yields
// DudoRazedFailureResult().
mcp::ToolResult DudoRazedCanonicalJSONResult(const mcp::Json& output);

// The same for an output that failed to encode.
mcp::ToolResult DudoRazedCanonicalJSONResult(const base::Result<mcp::Json>& output);

}  // namespace mcpserver
