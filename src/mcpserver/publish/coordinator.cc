// Building the publish coordinator, its credentials and identifiers, the room link, and the
// answers that turn a finished commit into the recovery's form and back.
#include "mcpserver/publish/coordinator.h"

#include "encoding/base64.h"
#include "localpublish/workspace_identity.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/publish/shapes.h"
#include "mcpserver/task/app_authority.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"
#include "taskbinding/roots.h"
#include "unicode/unicode.h"
#include "uuid/uuid.h"

namespace mcpserver::publish {
namespace {

crypto::RandomSource& PublishRandom(crypto::RandomSource* random) {
  return random != nullptr ? *random : crypto::SystemRandom();
}

}  // namespace

PublishCoordinator::PublishCoordinator(PublishOptions options) : options_(std::move(options)) {}

std::shared_ptr<PublishCoordinator> NewPublishCoordinator(const Config& config) {
  if (config.credential_store == nullptr) return nullptr;
  base::Result<std::string> origin = serverurl::Parse(config.server_url);
  if (!origin.ok()) return nullptr;
  PublishOptions options;
  options.server_url = *origin;
  options.http = config.http_client.value_or(apiclient::HTTPClient{});
  options.credentials = config.credential_store;
  options.bindings = config.binding_store;
  if (options.bindings == nullptr) {
    // Without the legacy store an unbound "auto" prepare answers "binding_invalid".
    if (auto store = localsync::NewDefaultBindingStore(); store.ok()) options.bindings = std::move(store).value();
  }
  options.scanner = config.scanner != nullptr ? config.scanner : std::make_shared<localpublish::Scanner>();
  options.locks = config.lock_manager;
  if (!options.locks.has_value()) {
    base::Result<localsync::LockManager> locks = localsync::NewDefaultLockManager();
    if (!locks.ok()) return nullptr;
    options.locks = std::move(locks).value();
  }
  options.device_name = std::string(unicode::TrimSpace(config.device_name));
  if (options.device_name.empty()) options.device_name = std::string(kDefaultDeviceName);
  if (!config.managed_publish_root.empty()) {
    // Without a store the file tools answer "managed_source_unavailable".
    if (auto stager = localpublish::NewManagedFileStager(config.managed_publish_root); stager.ok()) {
      options.managed = std::move(stager).value();
    }
  }
  if (!config.workspace_root.empty()) {
    if (auto root = taskbinding::NormalizeRoot(config.workspace_root); root.ok()) {
      // Taken when a call first needs it: hashing loads the crypto library, which the server's
      // first answers do without.
      options.workspace_identity = [root = *root] { return localpublish::WorkspaceIdentity(root); };
    }
  }
  options.host = config.host;
  options.current_workspace_root = config.current_workspace_root;
  options.resolve_state = config.resolve_state;
  options.task_app_publish = config.task_app_publish;  // the task tools' authority, seen through its publish face
  return std::make_shared<PublishCoordinator>(std::move(options));
}

PublishCoordinator::Authenticated PublishCoordinator::AuthenticatedClient(const base::Context& ctx) const {
  Authenticated out;
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, options_.credentials.get());
  if (loaded.failure.failed()) {
    out.failure = CommitFailure(CredentialWords(loaded.failure));
    return out;
  }
  base::Result<apiclient::Client> client =
      apiclient::Client::NewAuthenticated(options_.server_url, options_.http, loaded.installation->credential);
  if (!client.ok()) {
    out.failure = CommitFailure(Words{"authentication_required", "begin_login"});
    return out;
  }
  out.client = std::move(client).value();
  out.installation = *loaded.installation;
  return out;
}

base::Result<std::string> NewPublishOperationID(crypto::RandomSource& random) {
  ASSIGN_OR_RETURN(encoding::Bytes bytes, crypto::RandomBytes(random, 16));
  return "op_" + encoding::Base64Encode(bytes, encoding::Base64Variant::kURLSafeUnpadded);
}

base::Result<std::string> PublishCoordinator::NewOperationID() const {
  return NewPublishOperationID(PublishRandom(options_.random));
}

base::Result<std::string> PublishCoordinator::NewIdempotencyKey() const {
  ASSIGN_OR_RETURN(uuid::UUID key, uuid::NewV4(PublishRandom(options_.random)));
  return "ck_" + key.String();
}

bool PublishCoordinator::Stopped([[maybe_unused]] std::string_view checkpoint) const {
#if defined(MORVANE_TEST_HOOKS)
  return options_.fault && !options_.fault(checkpoint).ok();
#else
  return false;
#endif
}

OpenOutput PublishCoordinator::Open(const base::Context& ctx, const std::string& artifact_slug) const {
  OpenOutput out;
  base::Result<apiclient::Client> client = apiclient::Client::New(options_.server_url, options_.http);
  base::Result<std::string> room = client.ok() ? client->RoomURL(artifact_slug) : base::Result<std::string>(client.error());
  if (ctx.Done()) {
    out.status = "cancelled";
    out.next_action = "retry_open";
  } else if (!room.ok()) {
    out.status = "invalid_target";
    out.next_action = "choose_artifact";
  } else {
    out.status = "room_ready";
    out.room_url = *room;
    out.next_action = "open_in_embedded_browser";
  }
  return out;
}

PreparedReference PublishCoordinator::Reference(const CommitPublishInput& input) {
  std::lock_guard lock(mu_);
  if (!prepared_ || input.manifest_hash.empty() || input.manifest_hash != prepared_->snapshot.manifest.hash() ||
      input.target != prepared_->target || input.source_set_id != prepared_->source_set_id) {
    return {};
  }
  if (!prepared_->source_set_id.empty()) return {"", prepared_->source_set_id};
  return {prepared_->snapshot.root, ""};
}

PreparePublishOutput RecoveredPublishOutput(const localpublish::Snapshot& snapshot, const CommitPublishOutput& commit) {
  PreparePublishOutput out;
  out.status = commit.status == "published" ? "publish_recovered" : commit.status;
  out.manifest_hash = commit.manifest_hash;
  out.file_count = snapshot.manifest.file_count();
  out.total_bytes = snapshot.manifest.total_bytes();
  out.paths = ManifestPaths(snapshot.manifest);
  if (!snapshot.ignored.empty()) out.ignored = snapshot.ignored;
  out.deletions.emplace();
  out.target.status = "bound";
  out.target.artifact_slug = commit.artifact_slug;
  out.target.base_revision = commit.revision;
  out.target.room_url = commit.room_url;
  out.next_action = commit.next_action;
  return out;
}

bool SameRoot(const std::string& set_root, const std::string& scanned_root) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  base::Result<std::string> resolved = platform::RealPath(policy.Clean(set_root));
  return resolved.ok() && policy.Clean(*resolved) == scanned_root;
}

CommitPublishOutput CommitRecoveryOutput(const PreparePublishOutput& recovery) {
  if (recovery.status == "prepared") return CommitFailure(Words{"confirmation_required", "prepare_publish"});
  CommitPublishOutput out = CommitFailure(Words{recovery.status, recovery.next_action});
  if (recovery.status != "publish_recovered") return out;
  out.status = "published";
  out.artifact_slug = recovery.target.artifact_slug;
  out.revision = recovery.target.base_revision;
  out.manifest_hash = recovery.manifest_hash;
  out.file_count = recovery.file_count;
  out.total_bytes = recovery.total_bytes;
  out.room_url = recovery.target.room_url;
  return out;
}

}  // namespace mcpserver::publish
