// The confirmation hashes of pulling and restoring: the record a prepare writes down of what the
// commit may do, its canonical bytes and their SHA-256, and the test a commit applies to a
// presented hash. The records never leave the coordinator; only their hashes do, so the bytes
// below are a contract between a prepare and its commit (and the restore engine, which is given
// the restore hash), fixed by golden vectors in the tests.
//
// Canonical bytes: `{`, each key of the record's table in that order (ascending by bytes) as a
// string, `:`, its value, `,` between members, `}`; no white space. Strings follow the RFC 8785
// rules (only `"`, `\` and control characters escaped; `<`, `>`, `&`, U+2028 and U+2029 as they
// are) with every byte that does not begin a well-formed UTF-8 sequence written as \ufffd.
// Integers in base 10, booleans as true and false. Every key is written, empty or not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/random.h"

namespace mcpserver::pull {

inline constexpr std::string_view kPullConfirmationSchema = "morvane.pull-confirmation/v1";
inline constexpr std::string_view kRestoreConfirmationSchema = "morvane.restore-confirmation/v1";

// What a pull commit may do, in declaration order; written under the keys artifact_slug, dirty,
// force, local_manifest_hash, local_revision, nonce, overwrite_paths_hash, root_identity_hash,
// schema, snapshot_manifest_hash, target_manifest_hash, target_revision, workspace_id.
struct PullConfirmation {
  std::string schema{kPullConfirmationSchema};
  std::string nonce;
  std::string root_identity_hash;
  std::string artifact_slug;
  std::string workspace_id;  // canonical UUID text; empty without a workspace
  std::int64_t local_revision = 0;
  std::string local_manifest_hash;
  std::string snapshot_manifest_hash;
  std::int64_t target_revision = 0;
  std::string target_manifest_hash;
  bool dirty = false;
  bool force = false;  // always equal to dirty
  std::string overwrite_paths_hash;

  bool operator==(const PullConfirmation&) const = default;
};

// What a restore commit may do; written under the keys artifact_slug, base_revision, dirty,
// lease_epoch, lease_id, local_manifest_hash, local_revision, nonce, overwrite_paths_hash,
// result_revision, root_identity_hash, schema, snapshot_manifest_hash, source_manifest_hash,
// source_revision, workspace_id.
struct RestoreConfirmation {
  std::string schema{kRestoreConfirmationSchema};
  std::string nonce;
  std::string root_identity_hash;
  std::string artifact_slug;
  std::string workspace_id;
  std::int64_t local_revision = 0;
  std::string local_manifest_hash;
  std::string snapshot_manifest_hash;
  std::int64_t source_revision = 0;
  std::string source_manifest_hash;
  std::int64_t base_revision = 0;
  std::int64_t result_revision = 0;
  std::string lease_id;
  std::int64_t lease_epoch = 0;
  bool dirty = false;
  std::string overwrite_paths_hash;

  bool operator==(const RestoreConfirmation&) const = default;
};

// 22 characters: unpadded base64url of 16 bytes of `random`. A failed draw is the source's error.
base::Result<std::string> PullNonce(crypto::RandomSource& random);

// Appends `text` as one canonical string.
void AppendCanonicalString(std::string& out, std::string_view text);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string HashCanonical(std::string_view bytes);

// Binds the device (canonical UUID text), the service origin and the workspace folder.
std::string PullRootIdentityHash(std::string_view server_origin, std::string_view workspace_identity,
                                 std::string_view device_id);
// The hash of the complete list of paths a pull or restore would change, in list order.
std::string PullOverwritePathsHash(const std::vector<std::string>& paths);

std::string PullConfirmationBytes(const PullConfirmation& confirmation);
std::string PullConfirmationHash(const PullConfirmation& confirmation);
std::string RestoreConfirmationBytes(const RestoreConfirmation& confirmation);
std::string RestoreConfirmationHash(const RestoreConfirmation& confirmation);

// Whether a presented hash has the form of one: exactly 64 lower-case hexadecimal digits.
bool ConfirmationHashForm(std::string_view hash);
// Whether a presented hash is accepted for the prepared one: the right form and equal over
// every byte, compared without stopping at the first difference.
bool AcceptConfirmationHash(std::string_view presented, std::string_view prepared);

}  // namespace mcpserver::pull
