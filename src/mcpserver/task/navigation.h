// Which task pages the workbench link may open: only a (team, task) pair that the agent has just
// seen in a successful task inbox or task context read. The task tools replace the allow-list
// after every such read; the workbench tool asks it.
#pragma once

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mcpserver {

struct TaskNavigationPair {
  std::string team_id;
  std::string task_public_id;
};

class TaskNavigationAuthority {
 public:
  // Replaces the whole allow-list with the well-formed pairs (a canonical, non-nil team UUID and a
  // "t_" task id); others are skipped. An empty list empties it.
  void Replace(const std::vector<TaskNavigationPair>& pairs);
  // Whether exactly this pair is allowed.
  bool Allows(std::string_view team_id, std::string_view task_public_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> pairs_;  // team id, a zero byte, task public id
};

// Whether `text` is a canonical lower-case UUID that is not nil and has the RFC 4122 variant,
// the only team id form the task tools accept.
bool ValidTaskToolUUID(std::string_view text);

// The workbench link for the input: the app origin's "/tasks" without a team or task, or the page
// of an allowed (team, task) pair; nothing for any other input, for a pair the authority (which
// may be absent) does not allow, or for an app origin that is not a canonical HTTPS origin.
std::optional<std::string> TaskWorkbenchURL(std::string_view app_origin, std::string_view team_id,
                                            std::string_view task_public_id, const TaskNavigationAuthority* authority);

}  // namespace mcpserver
