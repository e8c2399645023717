// The records of the two edit tools: their inputs, decoded strictly, and their answers, written
// with their keys in the order listed next to each record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/json.h"
#include "mcp/schema.h"

namespace mcpserver::edit {

inline constexpr std::string_view kRequestSchema = "morvane.edit-request/v1";
inline constexpr std::string_view kReleaseSchema = "morvane.edit-release/v1";

// Keys: workspace_root, artifact_slug, resume_action, idempotency_key (all required),
// cancel_pending_request.
struct RequestEditInput {
  std::string workspace_root;
  std::string artifact_slug;
  std::string resume_action;
  std::string idempotency_key;
  bool cancel_pending_request = false;

  static mcp::Schema Schema();
  static base::Result<RequestEditInput> FromJson(const mcp::Json& json);
};

// Keys: schema_version, request_id, status, failure_code (left out when empty), observed_epoch,
// expires_at, lease_handle (left out when empty), new_idempotency_key_required, cause (left out
// when empty), next_action.
struct RequestEditOutput {
  std::string schema_version{kRequestSchema};
  std::string request_id;
  std::string status;
  std::string failure_code;
  std::int64_t observed_epoch = 0;
  std::string expires_at;
  std::string lease_handle;
  bool new_idempotency_key_required = false;
  std::string cause;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// Keys: workspace_root, lease_handle, idempotency_key (all required).
struct ReleaseEditInput {
  std::string workspace_root;
  std::string lease_handle;
  std::string idempotency_key;

  static mcp::Schema Schema();
  static base::Result<ReleaseEditInput> FromJson(const mcp::Json& json);
};

// Keys: schema_version, status, failure_code (left out when empty), next_action.
struct ReleaseEditOutput {
  std::string schema_version{kReleaseSchema};
  std::string status;
  std::string failure_code;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

}  // namespace mcpserver::edit
