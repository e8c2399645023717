// The update coordinator's construction, its credential check and the trusted update-source
// context.
#include "mcpserver/updates/coordinator.h"

#include <utility>

#include "mcpserver/task/coordinator.h"
#include "platform/path_policy.h"

namespace mcpserver::updates {
namespace {

std::string UpdateSourceRootOf(const std::string& app_directory) {
  if (app_directory.empty()) return {};
  return platform::NativePolicy().Join({app_directory, kUpdateSourcesDirName});
}


TaskUpdateJournalOptions JournalOptions(const UpdateOptions& options) {
  TaskUpdateJournalOptions journal;
  journal.control_root = options.app_directory;
  journal.server_origin = options.server_url;
  if (options.host) journal.host = std::string(credentialstore::ToString(*options.host));
  journal.publish = options.submit_publish;
  journal.clock = options.clock;
  return journal;
}

}  // namespace

UpdateCoordinator::UpdateCoordinator(UpdateOptions options)
    : options_(std::move(options)),
      update_source_root_(UpdateSourceRootOf(options_.app_directory)),
      journal_(mu_, JournalOptions(options_)) {}

UpdateCoordinator::Authenticated UpdateCoordinator::AuthenticatedClient(const base::Context& ctx) const {
  return AuthenticateInstallation(ctx, options_.credentials.get(), options_.server_url, options_.http);
}

const base::Clock& UpdateCoordinator::Clock() const {
  return options_.clock != nullptr ? *options_.clock : base::SystemClock();
}

void UpdateCoordinator::ReplaceTaskContext(const std::function<void()>& replace) {
  std::lock_guard lock(mu_);
  source_context_.reset();
  ++context_generation_;
  replace();
}

std::optional<TrustedUpdateSourceContext> UpdateCoordinator::SourceContext() const {
  std::lock_guard lock(mu_);
  return source_context_;
}

}  // namespace mcpserver::updates
