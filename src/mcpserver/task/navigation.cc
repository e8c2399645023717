/*
 * Keeps an in-memory set of (team, task) pairs and builds workbench links that name a task only
 * for pairs in that set. Replace filters its input and swaps in a complete new set, and Allows
 * looks up one pair under a shared lock. TaskWorkbenchURL checks the origin first, then the ids,
 * and asks the authority last.
 */
#include "mcpserver/task/navigation.h"

#include <mutex>
#include <utility>

#include "encoding/percent.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"
#include "uuid/uuid.h"

namespace mcpserver {
namespace {

// The zero byte keeps different pairs apart: without it, "ab" with "c" and "a" with "bc" would
// give the same key.
std::string NavigationKey(std::string_view team_id, std::string_view task_public_id) {
  std::string key(team_id);
  key.push_back('\0');
  key.append(task_public_id);
  return key;
}

bool ValidTaskPublicID(std::string_view task_public_id) {
  return publicslug::DecodeWithPrefix("t_", task_public_id).ok();
}

}  // namespace

bool ValidTaskToolUUID(std::string_view text) {
  auto id = uuid::ParseCanonical(text);
  return id.ok() && !id->IsNil() && id->IsRFC4122Variant();
}

void TaskNavigationAuthority::Replace(const std::vector<TaskNavigationPair>& pairs) {
  std::set<std::string> allowed;
  for (const TaskNavigationPair& pair : pairs) {
    if (ValidTaskToolUUID(pair.team_id) && ValidTaskPublicID(pair.task_public_id)) {
      allowed.insert(NavigationKey(pair.team_id, pair.task_public_id));
    }
  }
  // The new set is built before locking, so readers wait only for the swap. The old set is freed
  // after the lock is released, because `allowed` outlives `lock`.
  std::unique_lock lock(mu_);
  pairs_.swap(allowed);
}

bool TaskNavigationAuthority::Allows(std::string_view team_id, std::string_view task_public_id) const {
  std::string key = NavigationKey(team_id, task_public_id);
  std::shared_lock lock(mu_);
  return pairs_.count(key) != 0;
}

std::optional<std::string> TaskWorkbenchURL(std::string_view app_origin, std::string_view team_id,
                                            std::string_view task_public_id, const TaskNavigationAuthority* authority) {
  auto origin = serverurl::ParseHTTPSOrigin(app_origin);
  if (!origin.ok()) return std::nullopt;
  std::string base = *origin + "/tasks";
  if (team_id.empty()) {
    if (task_public_id.empty()) return base;
    return std::nullopt;
  }
  // The null test must stay before the Allows call, which dereferences the authority.
  if (task_public_id.empty() || !ValidTaskToolUUID(team_id) || !ValidTaskPublicID(task_public_id) ||
      authority == nullptr || !authority->Allows(team_id, task_public_id)) {
    return std::nullopt;
  }
  return base + "/" + encoding::PathSegmentEscape(task_public_id) + "?team_id=" + encoding::QueryEscape(team_id);
}

}  // namespace mcpserver
