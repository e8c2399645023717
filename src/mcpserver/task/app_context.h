// What the last successful task context read established: the task the agent may work on next
// and who read it.
#pragma once

#include <cstdint>
#include <string>

#include "mcpserver/task/confirmation.h"
#include "uuid/uuid.h"

namespace mcpserver {

// Replaced whole by every successful task context read.
struct TrustedTaskAppContext {
  uuid::UUID team_id;
  std::string task_public_id;
  std::string origin_public_id;  // the page's update origin when it is a "tu_" public id, else empty
  uuid::UUID app_id;             // nil unless the task names both an app and its version
  uuid::UUID version_id;
  TaskInstallationBinding installation;
  // The publish authority's grant generation this read opened: only a preparation working from
  // this context may grant its snapshot, and only until the next read.
  std::uint64_t grant_generation = 0;
};

}  // namespace mcpserver
