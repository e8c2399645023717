#include "mcpserver/submit/coordinator.h"

#include "mcpserver/credential_answers.h"

namespace mcpserver::submit {

SubmitCoordinator::SubmitCoordinator(SubmitOptions options) : options_(std::move(options)) {}

SubmitCoordinator::Authenticated SubmitCoordinator::AuthenticatedClient(const base::Context& ctx) const {
  return AuthenticateInstallation(ctx, options_.credentials.get(), options_.server_url, options_.http);
}

std::string SubmitCoordinator::HostWord() const {
  return options_.host ? std::string(credentialstore::ToString(*options_.host)) : std::string();
}

timestamp::Timestamp SubmitCoordinator::Now() const {
  const base::Clock& clock = options_.clock != nullptr ? *options_.clock : base::SystemClock();
  return timestamp::Timestamp::FromSystem(clock.Now()).InUTC();
}

localpublish::ManagedFileStager* SubmitCoordinator::Stager() const { return options_.publish->managed().get(); }

base::Status SubmitCoordinator::WriteRecord(const std::string& root, const SubmitOperation& op) {
  RETURN_IF_ERROR(options_.write ? options_.write(root, op) : WriteOperation(root, op));
  if (submit_ && submit_->root == root && submit_->hash == op.confirmation_hash) submit_->recorded = op;
  return base::Ok();
}

bool SubmitCoordinator::Stopped([[maybe_unused]] std::string_view stage) const {
#if defined(MORVANE_TEST_HOOKS)
  return options_.fault && !options_.fault(stage).ok();
#else
  return false;
#endif
}

std::optional<localpublish::ManagedSourceSetBinding> SubmitCoordinator::TaskAppBinding(
    const credentialstore::Installation& installation, const task::TaskResource& task) const {
  const auto& authority = options_.publish->task_app_publish();
  if (authority == nullptr) return std::nullopt;
  return authority->BindingForTask(options_.host, installation, task);
}

void SubmitCoordinator::MarkSetTerminal(std::string_view source_set_id) const {
  if (localpublish::ManagedFileStager* stager = Stager()) base::ConsumeError(stager->MarkTerminal(source_set_id));
}

}  // namespace mcpserver::submit
