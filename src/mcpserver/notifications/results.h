// What each host receives from the native-notification tools. DudoRazed gets one JSON text with
// its keys sorted, `action` in place of `next_action` and a Chinese `message`. Codex gets the
// JSON as text and as structured content; a prepared change comes with the confirmation card in
// the result's `_meta`, and the operation token and confirmation hash travel only there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "credentialstore/profile.h"
#include "mcp/protocol.h"
#include "mcpserver/host_tool.h"

namespace mcpserver {

inline constexpr std::string_view kNativeNotificationInvalidInputMessage = "原生通知工具参数无效，请重新核对当前操作。";

// The answer to arguments the handler refused (no schema_version).
mcp::Json NativeNotificationInvalidInput();

// The tool result of an output record for the host; `card_meta` is the result `_meta` of a
// prepared change on Codex.
mcp::ToolResult NativeNotificationResult(OptionalHost host, const mcp::Json& output, std::optional<mcp::Json> card_meta,
                                         bool is_error);

// The DudoRazed text of an output's JSON text.
std::string DudoRazedNativeNotificationJSON(std::string_view json);
// The Chinese message for an output read as a map.
std::string DudoRazedNativeNotificationMessage(const mcp::Json& output);

}  // namespace mcpserver
