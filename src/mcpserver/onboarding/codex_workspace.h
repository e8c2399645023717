// The workspace Codex works in. Codex does not start the server in the project folder, so the
// agent names the root through the bootstrap status (or the workspace authorization), and every
// readiness question afterwards is about that root.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "mcpserver/config.h"

namespace mcpserver {

class CodexWorkspaceContext {
 public:
  // `config` is the server's normalized configuration; its ResolveWorkspaceState (which may be
  // absent) resolves the selected root.
  explicit CodexWorkspaceContext(Config config);

  // Normalizes `root` and makes it the current root; a root that cannot be normalized changes
  // nothing and its error is returned.
  base::Status SelectRoot(std::string_view root);
  // The selected root, empty before the first selection.
  std::string CurrentRoot() const;
  // The readiness of the selected root; without a root or a resolver, InvalidState of the
  // invalid-argument error.
  RuntimeState ResolveState(const base::Context& ctx) const;
  // The configuration's default state for a root that cannot be used: not bound, with `error`
  // as the root error and no authorization error.
  RuntimeState InvalidState(const base::Error& error) const;

 private:
  const Config config_;
  mutable std::shared_mutex mu_;
  std::string root_;
};

}  // namespace mcpserver
