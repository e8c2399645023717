// artifact_prepare_task_update_source.
#include "mcpserver/updates/coordinator.h"

namespace mcpserver::updates {

PrepareTaskUpdateSourceOutput UpdateCoordinator::PrepareSource(const base::Context&,
                                                               const PrepareTaskUpdateSourceInput&) {
  PrepareTaskUpdateSourceOutput out;
  out.status = "service_unavailable";
  out.next_action = "stop_terminal";
  return out;
}

}  // namespace mcpserver::updates
