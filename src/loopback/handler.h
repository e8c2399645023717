// The endpoint's answer to one request: the wire contract of loopback.h, checked step by step,
// every refusal the same 403.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "launchcap/launchcap.h"
#include "loopback/http_wire.h"
#include "loopback/loopback.h"
#include "loopback/nonce_store.h"
#include "loopback/task_starts.h"

namespace loopback {

class Handler {
 public:
  // kErrInvalidHandlerConfiguration for a port outside 1024..65535, a nil user, installation or
  // boot id, or a missing resolver or launcher; kErrInvalidVerifierConfiguration when the token
  // verifier cannot be made from the origins, user and key ring.
  static base::Result<std::unique_ptr<Handler>> New(const Config& config, int port);

  // `ctx` ends when the server closes or the client goes away; the resolver and the launcher get
  // it.
  HttpResponse Serve(const base::Context& ctx, const HttpRequest& request);
  // The one refusal, for `reason` (also for requests that could not be read at all).
  HttpResponse Reject(std::string_view reason) const;
  // Whether serving `request` may wait on the resolver and the launcher (a launch may); every
  // other request is answered at once.
  static bool MayWait(const HttpRequest& request);

 private:
  Handler(const Config& config, int port, launchcap::Verifier verifier);

  HttpResponse Preflight(const HttpRequest& request) const;
  HttpResponse Launch(const base::Context& ctx, const HttpRequest& request);

  const std::string authority_;  // "127.0.0.1:<port>"
  const std::string app_origin_;
  const std::string server_origin_;
  const uuid::UUID user_id_;
  const uuid::UUID installation_id_;
  const uuid::UUID boot_id_;
  const launchcap::Verifier verifier_;
  NonceStore nonces_;
  const std::shared_ptr<BindingResolver> bindings_;
  const std::shared_ptr<HostLauncher> launcher_;
  const base::Clock& clock_;
  const std::function<void(std::string_view)> diagnose_;
  TaskStarts starts_;
};

}  // namespace loopback
