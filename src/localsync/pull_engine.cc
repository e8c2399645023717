// The engine object and the steps every part of the pull shares: construction, root resolution,
// the device installation, clean-up of left-over operation secrets and the operation's
// identifiers.
#include "localsync/pull_engine.h"

#include <optional>

#include "crypto/hash.h"
#include "encoding/base64.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/native_policy.h"
#include "localsync/unreadable_journal.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "serverurl/serverurl.h"
#include "taskbinding/roots.h"
#include "timestamp/timestamp.h"
#include "unicode/unicode.h"
#include "uuid/uuid.h"

namespace localsync {
// Builds an engine from options that are checked and given defaults first, then defines the small
// steps its longer operations are put together from. A step that answers a Result gives an empty
// one to let its caller go on, and a filled one that the caller can return as the outcome.
// ResolveRoot fills in the Control by which the journal writers, the set-aside of an unreadable
// journal and the secret clean-up find their workspace. The methods are const and share the
// stores, locks, clock, random source and fault hook fixed here at construction.
base::Result<std::unique_ptr<Engine>> NewEngine(EngineOptions options) {
  auto origin = serverurl::Parse(options.server_origin);
  // The origin has to equal its own parsed form, so a spelling that parses but would be normalised
  // is refused. Later code can then compare origins as plain text, as the secret clean-up does
  // with a journal's.
  if (!origin.ok() || *origin != options.server_origin || !options.api || !options.credentials) {
    return base::Error::New("invalid local sync engine options");
  }
  // This has to come before `credentials` is moved into the engine below, since the default secret
  // store is derived from that same pointer.
  if (!options.secrets) options.secrets = credentialstore::AsOperationSecretStore(options.credentials);
  if (!options.secrets) return base::Error::New("operation credential store is required");
  if (!options.locks) {
    ASSIGN_OR_RETURN(LockManager locks, NewDefaultLockManager());
    options.locks = std::move(locks);
  }
  // The constructor is private and only this friend may call it, which std::make_unique could not
  // do.
  std::unique_ptr<Engine> engine(new Engine());
  engine->server_origin_ = options.server_origin;
  engine->api_ = std::move(options.api);
  engine->credentials_ = std::move(options.credentials);
  engine->secrets_ = std::move(options.secrets);
  engine->bindings_ = std::move(options.bindings);
  engine->locks_ = std::move(options.locks);
  engine->random_ = options.random != nullptr ? options.random : &crypto::SystemRandom();
  engine->clock_ = options.clock != nullptr ? options.clock : &base::SystemClock();
  engine->device_name_ = std::string(unicode::TrimSpace(options.device_name));
  // Tested after trimming, so a name of nothing but spaces also takes the default.
  if (engine->device_name_.empty()) engine->device_name_ = std::string(kDefaultDeviceName);
  engine->allow_m2_binding_ = options.allow_m2_binding;
  engine->fault_ = std::move(options.fault);
  return engine;
}

base::Status Engine::Checkpoint(std::string_view name) const { return AtStep(fault_, name); }

Result Engine::Advance(PullOperation& op, JournalPhase phase, std::string_view checkpoint, Result failed) const {
  // The phase changes in memory before it is written, so after a failed write `op.journal` may be
  // ahead of the journal on disk.
  op.journal.phase = phase;
  if (!WriteJournal(op.control, op.journal, fault_).ok()) return failed;
  if (!checkpoint.empty() && !Checkpoint(checkpoint).ok()) return RetryRecovery();
  return Succeeded();
}

Result Engine::WriteFirstJournal(const Control& control, const Journal& journal, bool created,
                                 std::string_view checkpoint) const {
  if (!WriteJournal(control, journal, fault_).ok()) {
    // Only a directory this operation created is cleared, because an older one may hold a journal
    // that recovery still needs. The removal is best effort: the answer is RecoveryRequired either
    // way.
    if (created) base::ConsumeError(RemoveJournal(control));
    return RecoveryRequired();
  }
  // The journal is already written at this point and stays, so a stop here leaves the next call
  // something to recover from.
  if (!Checkpoint(checkpoint).ok()) return RetryRecovery();
  return Succeeded();
}

Time Engine::Now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now()); }

base::Result<localpublish::Snapshot> Engine::ScanRoot(const std::string& root) const { return scanner_.Scan(root); }

// `bytes` counts random bytes, not characters: 16 bytes give 22 characters of unpadded base64 and
// 32 bytes give 43.
base::Result<std::string> Engine::RandomText(std::size_t bytes) const {
  ASSIGN_OR_RETURN(encoding::Bytes random, crypto::RandomBytes(*random_, bytes));
  return encoding::Base64Encode(random, encoding::Base64Variant::kURLSafeUnpadded);
}

namespace {

// A control directory of the user's own that an operation left beside the folder's path itself,
// while that path holds what the operation cannot take for the folder.
struct LeftBeside {
  Control control;
  bool foreign = false;  // another account's entry, else a link
};

// The folder was moved away by the operation and a link made in its place, so the operation's
// trees are beside the link, not beside what it leads to; or, while `old-root` holds the previous
// tree, another account made the path, as a parent open to it allows.
std::optional<LeftBeside> ControlLeftBesideAnother(std::string_view value) {
  // Only the parent is resolved and the last name is joined back as given. For /a/b, links in /a
  // are followed but b is not, so the Lstat below sees a link at b itself and not its target.
  auto absolute = taskbinding::ResolveRootPath(Policy().Dir(Policy().Clean(value)));
  if (!absolute.ok()) return std::nullopt;
  const std::string path = Policy().Join({*absolute, Policy().Base(Policy().Clean(value))});
  auto info = platform::Lstat(path);
  if (!info.ok()) return std::nullopt;
  const bool link = platform::IsReparsePoint(*info);
  const bool foreign = !link && !NotOwnedByUser(*info).empty();
  if (!link && !foreign) return std::nullopt;
  auto control = ResolveControl(path);
  if (!control.ok()) return std::nullopt;
  auto left = PathExists(control->path);
  // A check that fails counts as nothing found, which leaves the path to the ordinary resolution
  // in ResolveRoot.
  if (!left.ok() || !*left || !CheckControlOwner(control->path).ok()) return std::nullopt;
  if (foreign) {
    auto away = PathExists(ControlEntry(*control, kOldRootName));
    if (!away.ok() || !*away) return std::nullopt;
  }
  return LeftBeside{*control, foreign};
}

}  // namespace

Result Engine::ResolveRoot(std::string_view value, std::string& root, Control& control) const {
  // Nothing is done through the link, nor into another account's folder: the person is told where
  // the operation's trees are, and, where nobody but that account could clear the path, that the
  // folder cannot be synced in that place.
  if (std::optional<LeftBeside> left = ControlLeftBesideAnother(value)) {
    if (left->foreign) return TakenWhileAway(left->control);
    Result refused = Failure(PullStatus::kLocalStateInvalid, NextAction::kRepairLocalState);
    // The name is given relative to the folder: a control directory beside it called `x` is
    // reported as `../x`.
    refused.backup = "../" + Policy().Base(left->control.path);
    return refused;
  }
  // The folder itself may be missing as long as its parent is there, so a pull can create it.
  auto resolved = taskbinding::ResolveRootPath(value, taskbinding::MissingRoot::kParentSuffices);
  // A failed root resolution is carried over as the control's error, so the one test below covers
  // both. `root` and `control` are written only on success.
  auto resolved_control = resolved.ok() ? ResolveControl(*resolved) : base::Result<Control>(resolved.error());
  if (!resolved_control.ok()) return Failure(PullStatus::kWorkspaceControlUnavailable, NextAction::kChooseSafeWorkspace);
  control = *resolved_control;
  root = control.root;
  return Succeeded();
}

Result TakenWhileAway(const Control& control) {
  Result refused = Failure(PullStatus::kWorkspaceControlUnavailable, NextAction::kChooseSafeWorkspace);
  refused.backup = "../" + Policy().Base(control.path);
  auto info = platform::Lstat(control.root);
  refused.cause = "the folder " + (info.ok() ? NotOwnedByUser(*info) : std::string("is another user's")) +
                  ": another user of this computer made it while this pull had your folder moved away; your folder " +
                  "is kept in " + refused.backup + "/" + std::string(kOldRootName);
  return refused;
}

Result RefuseForeignControl(const Control& control) {
  auto owner = CheckControlNames(control);
  // Only kErrControlUnavailable is refused here. Other errors of the check also give the empty
  // Result, so that Result does not prove the names were checked successfully.
  if (owner.ok() || !owner.error().Is(kErrControlUnavailable)) return Succeeded();
  return ControlFailure(owner.error(), control);
}

Result Engine::SetAsideUnreadableJournal(const Control& control, Result given_up) const {
  if (!JournalUnreadable(control)) return Succeeded();
  auto kept = LockAndSetAsideUnreadableJournal(control, server_origin_, *locks_, *clock_, *random_, fault_);
  if (!kept.ok()) {
    if (kept.error().Is(kErrWorkspaceBusy)) return LockFailure(kept.error());
    return kept.error().Is(kErrControlUnavailable) ? ControlFailure(kept.error(), control) : RecoveryRequired();
  }
  // An empty list means nothing was set aside, so the caller goes on as if the journal had been
  // readable.
  if (kept->empty()) return Succeeded();
  // The first name is copied before the list is moved from below. `backups` is filled only when
  // there is more than one.
  given_up.backup = kept->front();
  if (kept->size() > 1) given_up.backups = std::move(kept).value();
  return given_up;
}

Result Engine::LoadInstallation(const base::Context& ctx, credentialstore::Installation& installation) const {
  const Result login = Failure(PullStatus::kAuthenticationRequired, NextAction::kBeginLogin);
  auto loaded = credentials_->LoadInstallation(ctx);
  // A call whose context is over has not learnt anything about the login.
  if (!loaded.ok() && base::IsContextError(loaded.error())) {
    return Failure(PullStatus::kServerUnavailable, NextAction::kRetryPull);
  }
  if (!loaded.ok()) return login;
  auto device = credentials_->DeviceID(ctx);
  // The device id is read separately and must match the installation's, so a half-replaced login
  // is answered with a new login instead of being used.
  if (!device.ok() || device->IsNil() || *device != loaded->device_id) return login;
  installation = *loaded;
  return Succeeded();
}

base::Status Engine::CleanupOperationSecrets(const base::Context& ctx, bool control_exists,
                                             const Control& control) const {
  std::string keep;
  // A pull journal of this server protects its own secret. An edit journal has no pull secret to
  // protect, so every secret of this workspace goes. In the remaining cases only expired ones go.
  bool delete_all = false;
  if (control_exists) {
    // A journal that does not read now (another call may be replacing it, or ending its operation)
    // cannot tell its operation's secret from the others: none is removed this time.
    base::Result<Control> existing = ExistingControl(control.root);
    base::Result<Journal> read = existing.ok() ? LoadJournal(*existing) : base::Result<Journal>(existing.error());
    if (!read.ok()) return base::Ok();
    const Journal& journal = *read;
    if (journal.server_origin == server_origin_) {
      if (journal.kind == JournalKind::kPull) keep = journal.operation_id;
      delete_all = journal.kind == JournalKind::kEdit;
    }
  }
  auto listed = secrets_->ListPullOperations(ctx, credentialstore::kMaxPullOperationListing);
  // Damaged entries are removed and the listing is tried once more; a second failure, or an error
  // of another kind, is returned.
  if (!listed.ok() && listed.error().Is(credentialstore::kErrInvalid)) {
    RETURN_IF_ERROR(secrets_->RemoveDamagedPullOperations(ctx));
    listed = secrets_->ListPullOperations(ctx, credentialstore::kMaxPullOperationListing);
  }
  ASSIGN_OR_RETURN(auto secrets, std::move(listed));
  const Time now = Now();
  for (const auto& secret : secrets) {
    // The listing can hold other workspaces' secrets, which must be left for their own operations.
    if (secret.workspace_identity != control.identity || secret.operation_id == keep) continue;
    // A secret expiring exactly at `now` counts as expired. The first failed deletion ends the
    // loop and leaves the rest in the store.
    if (delete_all || secret.expires_at <= now) RETURN_IF_ERROR(secrets_->DeletePullOperation(ctx, secret.operation_id));
  }
  return base::Ok();
}

base::Result<std::string> Engine::NewOperationID() const {
  ASSIGN_OR_RETURN(std::string text, RandomText(16));
  return "op_" + text;
}

// Each call draws new values, so repeating a request under the same idempotency key means keeping
// this material, not calling again. If any draw fails, no partial material is returned.
base::Result<OperationMaterial> Engine::NewOperationMaterial() const {
  OperationMaterial material;
  ASSIGN_OR_RETURN(material.operation_id, NewOperationID());
  ASSIGN_OR_RETURN(material.raw_token, RandomText(32));
  material.token_hash = HashToken(material.raw_token);
  ASSIGN_OR_RETURN(uuid::UUID key, uuid::NewV4(*random_));
  material.idempotency_key = "ck_" + key.String();
  return material;
}

// The qualification is needed: the plain name would find this member and hide the free function.
base::Result<std::string> Engine::NewBackupName() const { return localsync::NewBackupName(*clock_, *random_); }

// Relies on the enumerators of Permission rising with the rights they give; one added out of order
// would change the answers. Equal permissions pass.
bool AtLeast(Permission have, Permission need) { return static_cast<int>(have) >= static_cast<int>(need); }

std::string HashToken(std::string_view raw_token) { return crypto::Sha256Hex(raw_token); }

bool SameOperationSecret(const credentialstore::PullOperationSecret& a, const credentialstore::PullOperationSecret& b) {
  return a.operation_id == b.operation_id && a.raw_token == b.raw_token &&
         a.workspace_identity == b.workspace_identity && a.expires_at == b.expires_at;
}

// A link whose target is gone still counts as present. Errors other than kNotExist are passed on,
// so a path that cannot be queried is not mistaken for a free one.
base::Result<bool> PathExists(const std::string& path) {
  auto info = platform::Lstat(path);
  if (info.ok()) return true;
  if (info.error().Is(platform::kNotExist)) return false;
  return info.error();
}

std::string FormatExpiry(Time time) { return timestamp::Timestamp::FromSystem(time).Format(); }

}  // namespace localsync
