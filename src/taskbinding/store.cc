// The task binding store: reading and replacing bindings.json, the locks, context files.
#include "taskbinding/store.h"

#include <chrono>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "jsonio/jsonio.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "publicslug/publicslug.h"
#include "taskbinding/errors.h"
#include "taskbinding/private_paths.h"
#include "taskbinding/roots.h"
#include "unicode/unicode.h"

namespace taskbinding {
namespace {

// Keeps bindings, root locks and context files under one data directory. A change to the bindings
// takes bindings.lock, reads the document, adds to it and replaces the file whole, while Resolve
// and List read without the lock. Launches are kept apart by a separate lock file for each root,
// named from the root's identity. Methods check their arguments and the context before touching
// any file, and directories are created only on the paths that write or lock.
constexpr std::string_view kBindingsFile = "bindings.json";
constexpr std::string_view kBindingsLockFile = "bindings.lock";
constexpr std::string_view kRootLocksDirectory = "root-locks";
constexpr std::string_view kContextDirectory = "context";
constexpr platform::Mode kLockFileMode = 0600;
// How often a writer waiting for bindings.lock tries again.
constexpr std::chrono::milliseconds kBindingsLockPoll{5};

const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

base::Status Alive(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

// Hashing gives a name of fixed form, 64 hex digits and ".lock", whatever the root's length or
// characters. Spellings with one identity reach one file.
std::string RootLockName(const std::string& normalized_root) {
  std::string identity = rootIdentity(normalized_root);
  return crypto::Sha256Hex(identity) + ".lock";
}

// Syntax only: one JSON object, white space around it allowed.
bool IsJSONObject(std::string_view json) {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxContextBytes;
  // A repeated key does not fail the check, since the text is only tested here and the parsed
  // value is thrown away.
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;
  auto value = jsonio::Parse(json, options);
  return value.ok() && value->is_object();
}

}  // namespace

// The mutex cannot be moved, so it lives on the heap with the lock; that lets a RootWriterLock be
// returned and moved.
RootWriterLock::RootWriterLock(std::string root, platform::FileLock lock)
    : root_(std::move(root)), held_(std::make_unique<Held>()) {
  held_->lock = std::move(lock);
}

base::Status RootWriterLock::Close() {
  if (held_ == nullptr) return base::Ok();
  // held_ stays set after closing, so a concurrent or later Close still finds the mutex. Resetting
  // the pointer here would pull it from under another thread.
  std::lock_guard guard(held_->mu);
  return held_->lock.Close();
}

base::Result<std::string> contextFileName(std::string_view task_public_id, const platform::PathPolicy& policy) {
  // Decoded even where the id itself becomes the name, so only a well-formed id gets into a path.
  auto id = publicslug::DecodeWithPrefix("t_", task_public_id);
  if (!id.ok()) return kErrInvalidArgument;
  if (policy.FoldsCase()) return encoding::HexEncode(*id) + ".json";
  return std::string(task_public_id) + ".json";
}

base::Result<Store> NewStore(std::string_view data_directory, const base::Clock& clock) {
  // A path that is not clean is refused, not repaired: "/a/../b" fails although it cleans to "/b".
  if (data_directory.empty() || data_directory.find('\0') != std::string_view::npos ||
      !Policy().IsAbsolute(data_directory) || Policy().Clean(data_directory) != data_directory) {
    return kErrInvalidArgument;
  }
  return Store(std::string(data_directory), clock);
}

std::string Store::Path(std::string_view name) const { return Policy().Join({data_directory_, name}); }

base::Result<BindingDocument> Store::readDocument() const {
  auto present = inspectDirectory(data_directory_);
  if (!present.ok()) return kErrStateInvalid;
  if (!*present) return BindingDocument{};
  const std::string path = Path(kBindingsFile);
  auto bytes = platform::ReadStableFile(path, kMaxBindingsFileBytes);
  if (!bytes.ok()) {
    // Only absence counts as an empty document. If another read error did too, ConfirmInitial
    // would replace the existing bindings with its single new record.
    if (bytes.error().Is(platform::kNotExist)) return BindingDocument{};
    return kErrStateInvalid;
  }
  return decodeBindingDocument(*bytes);
}

base::Status Store::writeDocument(BindingDocument document) const {
  // Encoding comes first, so an invalid or oversized document fails before anything on disk is
  // touched.
  ASSIGN_OR_RETURN(std::string bytes, encodeBindingDocument(std::move(document)));
  RETURN_IF_ERROR(ensurePrivateDirectory(data_directory_));
  if (auto written = writeAtomicFile(data_directory_, std::string(kBindingsFile), bytes); !written.ok()) {
    if (written.error().Is(kErrUnsafePath)) return kErrStateInvalid;
    return written.error();
  }
  return base::Ok();
}

// Waits for bindings.lock, trying again after each pause of the store's clock, until it is taken or
// `ctx` ends: a writer that holds the lock for long (or forever) cannot keep a caller, and the
// resolver's mutex it holds, waiting past its cancellation.
base::Result<platform::FileLock> Store::acquireBindingsLock(const base::Context& ctx) const {
  RETURN_IF_ERROR(Alive(ctx));
  // The lock file is created inside this directory, which may not exist before the first binding.
  RETURN_IF_ERROR(ensurePrivateDirectory(data_directory_));
  auto lock = platform::Lock(ctx, Path(kBindingsLockFile), kBindingsLockPoll, {}, kLockFileMode, *clock_);
  if (!lock.ok()) {
    // Passed on unchanged, so the caller can tell a cancelled wait from a lock file that could not
    // be used.
    if (base::IsContextError(lock.error())) return lock.error();
    return kErrUnsafePath;
  }
  return lock;
}

base::Result<Binding> Store::Resolve(const base::Context& ctx, const Key& key) const {
  // The directory is empty in a default-constructed store, whose clock_ is also null.
  if (data_directory_.empty() || !validKey(key)) return kErrInvalidArgument;
  RETURN_IF_ERROR(Alive(ctx));
  ASSIGN_OR_RETURN(BindingDocument document, readDocument());
  for (const Binding& binding : document.bindings) {
    // At most one record can match, since decoding refuses a document with a repeated key.
    if (binding.key() != key) continue;
    if (binding.invalidated_at) return kErrBindingInvalidated;
    return binding;
  }
  return kErrBindingNotFound;
}

base::Result<std::vector<Binding>> Store::List(const base::Context& ctx) const {
  if (data_directory_.empty()) return kErrInvalidArgument;
  RETURN_IF_ERROR(Alive(ctx));
  ASSIGN_OR_RETURN(BindingDocument document, readDocument());
  return std::move(document.bindings);
}

base::Result<Binding> Store::ConfirmInitial(const base::Context& ctx, const Key& key, std::string_view root) const {
  if (data_directory_.empty() || !validKey(key)) return kErrInvalidArgument;
  RETURN_IF_ERROR(Alive(ctx));
  // Done before the lock is taken, so other writers do not wait while this root is resolved.
  ASSIGN_OR_RETURN(std::string normalized, NormalizeRoot(root));
  // The document is JSON text: a root that is not UTF-8 would be stored as another path.
  if (!unicode::ValidUTF8(normalized)) return kErrInvalidArgument;
  ASSIGN_OR_RETURN(platform::FileLock lock, acquireBindingsLock(ctx));
  // The wait for the lock may have been long; a context that ended meanwhile stops here, before
  // any change.
  RETURN_IF_ERROR(Alive(ctx));
  // Must be read under the lock. Of two callers confirming the same key, the second then sees the
  // first one's record and gets kErrBindingExists; with an earlier read it would overwrite that
  // record.
  ASSIGN_OR_RETURN(BindingDocument document, readDocument());
  for (const Binding& existing : document.bindings) {
    if (existing.key() == key) return kErrBindingExists;
  }
  Binding binding{key.server_origin, key.team_id, key.task_public_id, key.user_id, key.installation_id,
                  std::move(normalized), timestamp::Timestamp::FromSystem(clock_->Now()).InUTC(), std::nullopt};
  // Adds a copy, because the document is moved away below and the binding is still to be returned.
  document.bindings.push_back(binding);
  RETURN_IF_ERROR(writeDocument(std::move(document)));
  return binding;
}

base::Result<RootWriterLock> Store::AcquireRootWriter(const base::Context& ctx, std::string_view root) const {
  if (data_directory_.empty()) return kErrInvalidArgument;
  RETURN_IF_ERROR(Alive(ctx));
  ASSIGN_OR_RETURN(std::string normalized, NormalizeRoot(root));
  const std::string locks = Path(kRootLocksDirectory);
  RETURN_IF_ERROR(ensurePrivateDirectory(data_directory_));
  RETURN_IF_ERROR(ensurePrivateDirectory(locks));
  auto lock = platform::TryLock(Policy().Join({locks, RootLockName(normalized)}), {}, kLockFileMode);
  // Only a lock held elsewhere means busy; any other failure to open or lock the file is reported
  // as an unsafe path.
  if (!lock.ok()) return lock.error().Is(platform::kLocked) ? kErrRootBusy : kErrUnsafePath;
  return RootWriterLock(std::move(normalized), std::move(*lock));
}

base::Result<std::string> Store::WriteContext(const base::Context& ctx, const Key& key, std::string_view json) const {
  if (data_directory_.empty() || !validKey(key)) return kErrInvalidArgument;
  RETURN_IF_ERROR(Alive(ctx));
  // Tested before parsing, so an oversized text gets its own error: 262,144 bytes pass, 262,145 do
  // not.
  if (json.size() > kMaxContextBytes) return kErrContextTooLarge;
  if (!IsJSONObject(json)) return kErrInvalidArgument;
  const std::string contexts = Path(kContextDirectory);
  const std::string team = Policy().Join({contexts, key.team_id.String()});
  // Parents come first and each level is checked by itself, because ensurePrivateDirectory
  // examines only the last element. Checking the team directory alone would miss a link in place
  // of "context".
  for (const std::string& directory : {data_directory_, contexts, team}) {
    RETURN_IF_ERROR(ensurePrivateDirectory(directory));
  }
  ASSIGN_OR_RETURN(const std::string name, contextFileName(key.task_public_id));
  RETURN_IF_ERROR(writeAtomicFile(team, name, json));
  return Policy().Join({team, name});
}

}  // namespace taskbinding
