// artifact_prepare_submit_task_update.
#include "mcpserver/updates/coordinator.h"

namespace mcpserver::updates {

PrepareSubmitTaskUpdateOutput UpdateCoordinator::PrepareSubmit(const base::Context&,
                                                               const PrepareSubmitTaskUpdateInput&) {
  PrepareSubmitTaskUpdateOutput out;
  out.status = "service_unavailable";
  out.next_action = "stop_terminal";
  return out;
}

}  // namespace mcpserver::updates
