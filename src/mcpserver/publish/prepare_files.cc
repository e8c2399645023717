// The prepare of explicitly chosen files: they are copied into a private managed source set
// (never scanning the folders they lie in), and the set's root is prepared like a workspace. The
// answer names the set by an opaque id, so a later call and the commit need no local path.
// Staging is allowed while the host's workspace is ready, or, when it is not, for the fresh
// outputs of a task app the task-app publish authority vouches for.
#include "domain/errors.h"
#include "localpublish/errors.h"
#include "localpublish/workspace_identity.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/publish/coordinator.h"
#include "taskbinding/roots.h"

namespace mcpserver::publish {
namespace {

constexpr Words kInvalidSourceSet{"invalid_source_set", "fix_workspace_files"};
constexpr Words kInvalidWorkspace{"invalid_workspace", "choose_valid_workspace"};

PreparePublishFilesOutput EmptyPrepareFiles(Words words) { return EmptyPrepare<PreparePublishFilesOutput>(words); }

Words StagingFailure(const base::Error& error) {
  if (error.Is(domain::kErrQuotaExceeded)) return Words{"quota_exceeded", "reduce_workspace_size"};
  if (error.Is(localpublish::kErrManagedSetExpired)) return Words{"source_set_expired", "fix_workspace_files"};
  return kInvalidSourceSet;
}

// The staged answer: the prepare's words, hash, deletions and target with the set's id, entry,
// counts and published paths.
PreparePublishFilesOutput StagedOutput(const localpublish::ManagedSourceSet& set, const PreparePublishOutput& prepared) {
  PreparePublishFilesOutput out;
  static_cast<PreparePublishOutput&>(out) = prepared;
  out.schema_version = std::string(kPrepareFilesSchema);
  out.source_set_id = set.source_set_id;
  out.entry_path = set.entry_path;
  out.file_count = set.manifest.file_count();
  out.total_bytes = set.manifest.total_bytes();
  out.paths = set.paths;
  out.ignored.emplace();
  if (out.status == "prepared" && out.target.status == "new") out.target.title = set.default_title;
  return out;
}

}  // namespace

CommitPublishOutput PublishCoordinator::ExactPublishReadiness(const base::Context& ctx) const {
  if (!options_.resolve_state) return AuthenticatedClient(ctx).failure;
  RuntimeState state = options_.resolve_state(ctx);
  // A folder is looked at only once the device is logged in, and before any folder is chosen (on
  // Codex) nothing was learnt of the login: either way the folder is what needs answering.
  if (state.workspace_root_error) return CommitFailure(kInvalidWorkspace);
  CredentialFailure failure = RuntimeAuthenticationFailure(state);
  if (failure.failed()) return CommitFailure(CredentialWords(failure));
  if (state.workspace_authorization_error) {
    return CommitFailure(Words{"workspace_authorization_unavailable", "retry_workspace_authorization"});
  }
  if (state.workspace_bound) return {};
  return CommitFailure(Words{"workspace_authorization_required", "begin_workspace_authorization"});
}

std::string PublishCoordinator::CurrentWorkspaceIdentity() const {
  if (!options_.current_workspace_root) {
    return options_.workspace_identity ? options_.workspace_identity() : std::string();
  }
  std::string root = options_.current_workspace_root();
  if (root.empty()) return {};
  base::Result<std::string> normalized = taskbinding::NormalizeRoot(root);
  return normalized.ok() ? localpublish::WorkspaceIdentity(*normalized) : std::string();
}

PublishCoordinator::FileBinding PublishCoordinator::ActiveTaskAppPublishBinding(const base::Context& ctx) const {
  if (options_.task_app_publish == nullptr) return {};
  if (options_.resolve_state && RuntimeAuthenticationFailure(options_.resolve_state(ctx)).failed()) return {};
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) return {};
  std::optional<localpublish::ManagedSourceSetBinding> binding =
      options_.task_app_publish->Binding(options_.host, auth.installation);
  if (!binding) return {};
  return FileBinding{std::move(*binding), true, {}};
}

std::optional<localpublish::ManagedSourceSetBinding> PublishCoordinator::TaskAppPublishBinding(
    const base::Context& ctx) const {
  FileBinding active = ActiveTaskAppPublishBinding(ctx);
  if (!active.granted) return std::nullopt;
  return std::move(active.binding);
}

PublishCoordinator::FileBinding PublishCoordinator::AuthorizeTaskAppPublishFiles(
    const base::Context& ctx, const std::vector<PreparePublishFile>& files) const {
  FileBinding active = ActiveTaskAppPublishBinding(ctx);
  if (!active.granted) return {};
  std::optional<std::vector<localpublish::ManagedSourceExpectation>> pinned =
      options_.task_app_publish->AuthorizeFiles(files);
  if (!pinned || pinned->size() != files.size()) return {};
  active.pinned = std::move(*pinned);
  return active;
}

PreparePublishFilesOutput PublishCoordinator::PrepareFiles(const base::Context& ctx,
                                                           const PreparePublishFilesInput& input) {
  if (options_.managed == nullptr) return EmptyPrepareFiles(Words{"managed_source_unavailable", "retry_publish"});
  const bool staging = input.source_set_id.empty();
  CommitPublishOutput readiness = ExactPublishReadiness(ctx);
  std::string host = options_.host ? std::string(credentialstore::ToString(*options_.host)) : std::string();
  localpublish::ManagedSourceSetBinding binding{host, CurrentWorkspaceIdentity()};
  bool task_app = false;
  std::vector<localpublish::ManagedSourceExpectation> pinned;
  if (!readiness.status.empty()) {
    FileBinding grant;
    if (staging && !input.files.empty()) {
      grant = AuthorizeTaskAppPublishFiles(ctx, input.files);
    } else if (!staging && input.files.empty() && input.entry_path.empty()) {
      grant = ActiveTaskAppPublishBinding(ctx);
    }
    if (!grant.granted) {
      return EmptyPrepareFiles(Words{readiness.status, readiness.next_action, readiness.failure_code});
    }
    binding = grant.binding;
    pinned = std::move(grant.pinned);
    task_app = true;
  } else if (options_.resolve_state && (!options_.host || binding.workspace_identity.empty())) {
    return EmptyPrepareFiles(kInvalidWorkspace);
  }

  base::Result<localpublish::ManagedSourceSet> set = localpublish::kErrManagedSetMissing;
  if (staging) {
    if (input.files.empty()) return EmptyPrepareFiles(kInvalidSourceSet);
    std::vector<localpublish::ManagedFile> files;
    for (const PreparePublishFile& file : input.files) files.push_back({file.source_path, file.publish_path});
    // Files of a task app are staged only as the authority saw them.
    set = options_.managed->StageFiles(files, input.entry_path, binding, pinned);
  } else {
    if (!input.files.empty() || !input.entry_path.empty()) return EmptyPrepareFiles(kInvalidSourceSet);
    set = options_.managed->Load(input.source_set_id, binding);
    if (!set.ok() && !task_app) {
      // A set a task app staged is found again under the authority's owner.
      FileBinding grant = ActiveTaskAppPublishBinding(ctx);
      if (grant.granted) {
        base::Result<localpublish::ManagedSourceSet> again = options_.managed->Load(input.source_set_id, grant.binding);
        if (again.ok()) {
          set = std::move(again);
          binding = grant.binding;
          task_app = true;
        }
      }
    }
  }
  if (!set.ok()) return EmptyPrepareFiles(StagingFailure(set.error()));

  PreparePublishOutput prepared = Prepare(ctx, set->root, input.target, input.artifact_slug);
  PreparePublishFilesOutput out = StagedOutput(*set, prepared);
  if (prepared.status == "prepared") {
    std::lock_guard lock(mu_);
    // Another prepare may have run in between; a set is attached only to its own root's prepare.
    if (prepared_ && prepared_->snapshot.manifest.hash() == set->manifest.hash() &&
        SameRoot(set->root, prepared_->snapshot.root)) {
      prepared_->source_set_id = set->source_set_id;
      prepared_->default_title = set->default_title;
      prepared_->source_binding = binding;
      prepared_->task_app_source = task_app;
    }
  }
  if (prepared.status == "publish_recovered") IgnoreOutcome(options_.managed->MarkTerminal(set->source_set_id));
  return out;
}

}  // namespace mcpserver::publish
