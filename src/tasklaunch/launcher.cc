/*
 * Starts a desktop host for one task through a chain of gates, where the first failure ends the
 * launch with kErrLaunchRejected. The request is checked on its own, then the root, and only then
 * is the context page fetched, encoded as JSON and written to a file whose path goes to the host
 * launcher. The order matters: the file has to exist before the host starts, and nothing is
 * written for a request that failed an earlier gate.
 */
#include "jsonio/jsonio.h"
#include "launchcap/launchcap.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"
#include "task/context.h"
#include "taskbinding/roots.h"
#include "tasklaunch/tasklaunch.h"

namespace tasklaunch {
namespace {

bool ValidRequest(const loopback::LaunchRequest& request) {
  const loopback::BindingKey& key = request.binding.key;
  // Parsing alone is not enough: the origin must equal its parsed form, so a spelling the parser
  // would rewrite is refused.
  auto origin = serverurl::ParseHTTPSOrigin(key.server_origin);
  return launchcap::ValidHost(request.host) && !key.team_id.IsNil() && !key.user_id.IsNil() &&
         !key.installation_id.IsNil() && origin.ok() && *origin == key.server_origin &&
         publicslug::DecodeWithPrefix("t_", key.task_public_id).ok();
}

// The page as compact JSON in its own form, within the context file's limit.
std::optional<std::string> EncodePage(const task::TaskContextPage& page) {
  auto value = task::ToJSON(page);
  if (!value.ok()) return std::nullopt;
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.Write(*value);
  auto text = std::move(w).Finish();
  // The limit counts encoded bytes, escapes included; exactly 262144 still passes.
  if (!text.ok() || text->size() > kMaxContextBytes) return std::nullopt;
  return std::move(*text);
}

}  // namespace

base::Status Launcher::LaunchHost(const base::Context& ctx, const loopback::LaunchRequest& request) {
  if (contexts_ == nullptr || writer_ == nullptr || hosts_ == nullptr || ctx.Done()) return kErrLaunchRejected;
  if (!ValidRequest(request)) return kErrLaunchRejected;
  const std::string& root = request.binding.root;
  if (!taskbinding::ValidateRoot(root).ok()) return kErrLaunchRejected;
  const loopback::BindingKey& k = request.binding.key;
  const taskbinding::Key key{k.server_origin, k.team_id, k.task_public_id, k.user_id, k.installation_id};

  task::TaskContextQuery query;
  query.team_id = k.team_id;
  query.task_public_id = k.task_public_id;
  query.purpose = task::TaskContextPurpose::kLaunch;
  auto page = contexts_->GetTaskContext(ctx, query);
  // An answer for another team or task is refused before it can reach the file.
  if (!page.ok() || page->task.team_id != k.team_id || page->task.public_id != k.task_public_id) {
    return kErrLaunchRejected;
  }
  std::optional<std::string> json = EncodePage(*page);
  if (!json) return kErrLaunchRejected;
  auto path = writer_->WriteContext(ctx, key, *json);
  if (!path.ok()) return kErrLaunchRejected;
  // The root may have changed while the context was fetched and written.
  if (!taskbinding::ValidateRoot(root).ok()) return kErrLaunchRejected;
  if (!hosts_->Launch(ctx, {request.host, root, *path}).ok()) return kErrLaunchRejected;
  return base::Ok();
}

}  // namespace tasklaunch
