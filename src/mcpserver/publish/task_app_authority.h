// What the publish coordinator asks of the task tools' task-app publish authority: whether the
// files a task app made may be staged and published without a workspace authorization, and under
// which source-set owner. The task tools implement it; the server hands the one authority it has
// to every publish coordinator.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "credentialstore/records.h"
#include "localpublish/managed_source_set.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/publish/records.h"
#include "task/records.h"

namespace mcpserver::publish {

class TaskAppPublishAuthority {
 public:
  virtual ~TaskAppPublishAuthority() = default;
  // The owner (the host and the authority's binding id) of the task app or update source the
  // authority remembers; granted only on DudoRazed, for the installation that materialised it,
  // while its files still verify.
  virtual std::optional<localpublish::ManagedSourceSetBinding> Binding(OptionalHost host,
                                                                      const credentialstore::Installation& installation) = 0;
  // The same for a task output submission of `task`, which must be the remembered snapshot's task
  // (and, for a task app, its app version).
  virtual std::optional<localpublish::ManagedSourceSetBinding> BindingForTask(
      OptionalHost host, const credentialstore::Installation& installation, const task::TaskResource& task) = 0;
  // Whether every file is a regular single-link file the agent made inside the remembered,
  // still verified root (never one of the bundle's own paths); nothing for an empty list. The
  // answer pins each file, in order, as it was seen: staging must find that entry with that
  // content, so a file swapped after the check is refused.
  virtual std::optional<std::vector<localpublish::ManagedSourceExpectation>> AuthorizeFiles(
      std::span<const PreparePublishFile> files) = 0;
};

}  // namespace mcpserver::publish
