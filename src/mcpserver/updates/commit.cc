// artifact_commit_submit_task_update.
#include "mcpserver/updates/coordinator.h"

namespace mcpserver::updates {

CommitSubmitTaskUpdateOutput UpdateCoordinator::CommitSubmit(const base::Context&,
                                                             const CommitSubmitTaskUpdateInput&) {
  CommitSubmitTaskUpdateOutput out;
  out.status = "service_unavailable";
  out.next_action = "stop_terminal";
  return out;
}

}  // namespace mcpserver::updates
