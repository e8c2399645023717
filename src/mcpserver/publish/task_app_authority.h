// What the publish coordinator asks of the task tools' task-app publish authority: whether the
// files a task app made may be staged and published without a workspace authorization, and under
// which source-set owner. The task tools implement it; the server hands the one authority it has
// to every publish coordinator.
#pragma once

#include <optional>
#include <span>

#include "credentialstore/records.h"
#include "localpublish/managed_source_set.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/publish/records.h"

namespace mcpserver::publish {

class TaskAppPublishAuthority {
 public:
  virtual ~TaskAppPublishAuthority() = default;
  // The owner (the host and the authority's binding id) of the task app or update source the
  // authority remembers; granted only on DudoRazed, for the installation that materialised it,
  // while its files still verify.
  virtual std::optional<localpublish::ManagedSourceSetBinding> Binding(OptionalHost host,
                                                                      const credentialstore::Installation& installation) = 0;
  // Whether every file is a regular single-link file the agent made inside the remembered,
  // still verified root (never one of the bundle's own paths); false for an empty list.
  virtual bool AuthorizeFiles(std::span<const PreparePublishFile> files) = 0;
};

}  // namespace mcpserver::publish
