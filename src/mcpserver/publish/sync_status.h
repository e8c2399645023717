// artifact_get_sync_status: for one workspace folder, which artifact it is bound to, how its
// local revision compares with the service's, the caller's right, the edit lease, whether an
// operation is pending, and what to do next. Strictly read-only: it scans no file, takes no
// lock and writes nothing; the state and journal files it reads are replaced atomically by their
// writers, so it sees each whole, old or new.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/store.h"
#include "mcp/json.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcpserver/config.h"
#include "mcpserver/host_tool.h"

namespace mcpserver::publish {

inline constexpr std::string_view kSyncStatusSchema = "morvane.sync-status/v1";

// Keys: workspace_root (required).
struct SyncStatusInput {
  std::string workspace_root;

  static mcp::Schema Schema();
  static base::Result<SyncStatusInput> FromJson(const mcp::Json& json);
};

// Keys in this order, all always present but "cause", given only with a refusal of what another
// account holds (localsync::RefusalCause), just before next_action.
struct SyncStatusOutput {
  std::string schema_version{kSyncStatusSchema};
  std::string status;
  std::string failure_code;  // left out when empty
  std::string artifact_slug;
  std::int64_t local_revision = 0;
  std::int64_t remote_revision = 0;
  std::string local_content_state = "unchecked";  // the tool never compares workspace files
  std::string permission;
  std::string lease_status = "unknown";
  std::string pending_operation = "none";
  std::string cause;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

class SyncCoordinator {
 public:
  SyncCoordinator(std::string server_url, apiclient::HTTPClient http, std::shared_ptr<credentialstore::Store> credentials)
      : server_url_(std::move(server_url)), http_(std::move(http)), credentials_(std::move(credentials)) {}

  // At most three service reads (artifact, the workspace registration for owners and editors,
  // the lease), none while a journal is pending.
  SyncStatusOutput GetStatus(const base::Context& ctx, const std::string& workspace_root) const;

 private:
  SyncStatusOutput StatusOf(const base::Context& ctx, const std::string& workspace_root) const;
  SyncStatusOutput Bound(const base::Context& ctx, const credentialstore::Installation& installation,
                         const std::string& root, SyncStatusOutput out) const;

  const std::string server_url_;
  const apiclient::HTTPClient http_;
  const std::shared_ptr<credentialstore::Store> credentials_;
};

// None without a credential store or with a server URL that does not parse.
std::shared_ptr<SyncCoordinator> NewSyncCoordinator(const Config& config);

base::Status AddSyncTools(mcp::Server& server, std::shared_ptr<SyncCoordinator> coordinator, OptionalHost host);

}  // namespace mcpserver::publish
