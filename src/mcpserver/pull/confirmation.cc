// The canonical records of the pull and restore confirmations and their hashes.
#include "mcpserver/pull/confirmation.h"

#include "crypto/compare.h"
#include "crypto/hash.h"
#include "encoding/base64.h"
#include "encoding/hex.h"
#include "jsonio/write.h"

namespace mcpserver::pull {
namespace {

// Writes one record: members in the order they are added (the caller adds them by key order).
class CanonicalRecord {
 public:
  // Key and value go through the same escaping, so quotes or commas inside a value cannot be taken
  // for the record's own structure.
  CanonicalRecord& Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendCanonicalString(out_, value);
    return *this;
  }
  CanonicalRecord& Int(std::string_view key, std::int64_t value) {
    Key(key);
    out_ += std::to_string(value);
    return *this;
  }
  CanonicalRecord& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // Moves the text out, so a record is finished once. At least one member must have been added,
  // because the opening brace is written by the first Key call.
  std::string Finish() { return std::move(out_) + "}"; }

 private:
  // An empty buffer marks the first member. Text("a", "x") then Int("b", 2) then Finish() gives
  // {"a":"x","b":2}, without spaces.
  void Key(std::string_view key) {
    out_ += out_.empty() ? "{" : ",";
    AppendCanonicalString(out_, key);
    out_ += ':';
  }
  std::string out_;
};

}  // namespace

// 16 random bytes become 22 URL-safe characters without padding. The nonce makes two prepares of
// the same state hash differently; a failing random source is returned as the error.
base::Result<std::string> PullNonce(crypto::RandomSource& random) {
  ASSIGN_OR_RETURN(encoding::Bytes bytes, crypto::RandomBytes(random, 16));
  return encoding::Base64Encode(bytes, encoding::Base64Variant::kURLSafeUnpadded);
}

void AppendCanonicalString(std::string& out, std::string_view text) {
  jsonio::AppendString(out, text, jsonio::Escaping::kCanonical);
}

std::string HashCanonical(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

// Joins server, folder and device into one hash, so the same folder seen from another device or
// server gives another value.
std::string PullRootIdentityHash(std::string_view server_origin, std::string_view workspace_identity,
                                 std::string_view device_id) {
  return HashCanonical(CanonicalRecord()
                           .Text("device_id", device_id)
                           .Text("server_origin", server_origin)
                           .Text("workspace_identity", workspace_identity)
                           .Finish());
}

// Hashes the paths as a JSON array in the order given, neither sorted nor deduplicated, so the
// caller must keep the order stable. An empty list hashes "[]", and the quoting keeps one path
// "a,b" apart from two paths "a" and "b".
std::string PullOverwritePathsHash(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ',';
    AppendCanonicalString(out, paths[i]);
  }
  out += ']';
  return HashCanonical(out);
}

// CanonicalRecord does not sort, so a new field has to be inserted at its alphabetical place.
// Every field written here is bound by the hash: a change in any of them makes an earlier
// confirmation stop matching.
std::string PullConfirmationBytes(const PullConfirmation& c) {
  return CanonicalRecord()
      .Text("artifact_slug", c.artifact_slug)
      .Bool("dirty", c.dirty)
      .Bool("force", c.force)
      .Text("local_manifest_hash", c.local_manifest_hash)
      .Int("local_revision", c.local_revision)
      .Text("nonce", c.nonce)
      .Text("overwrite_paths_hash", c.overwrite_paths_hash)
      .Text("root_identity_hash", c.root_identity_hash)
      .Text("schema", c.schema)
      .Text("snapshot_manifest_hash", c.snapshot_manifest_hash)
      .Text("target_manifest_hash", c.target_manifest_hash)
      .Int("target_revision", c.target_revision)
      .Text("workspace_id", c.workspace_id)
      .Finish();
}

std::string PullConfirmationHash(const PullConfirmation& c) { return HashCanonical(PullConfirmationBytes(c)); }

// The same key order rule holds here: lease_epoch precedes lease_id because "e" sorts before "i".
// The lease and the base, source and result revisions are part of what is confirmed.
std::string RestoreConfirmationBytes(const RestoreConfirmation& c) {
  return CanonicalRecord()
      .Text("artifact_slug", c.artifact_slug)
      .Int("base_revision", c.base_revision)
      .Bool("dirty", c.dirty)
      .Int("lease_epoch", c.lease_epoch)
      .Text("lease_id", c.lease_id)
      .Text("local_manifest_hash", c.local_manifest_hash)
      .Int("local_revision", c.local_revision)
      .Text("nonce", c.nonce)
      .Text("overwrite_paths_hash", c.overwrite_paths_hash)
      .Int("result_revision", c.result_revision)
      .Text("root_identity_hash", c.root_identity_hash)
      .Text("schema", c.schema)
      .Text("snapshot_manifest_hash", c.snapshot_manifest_hash)
      .Text("source_manifest_hash", c.source_manifest_hash)
      .Int("source_revision", c.source_revision)
      .Text("workspace_id", c.workspace_id)
      .Finish();
}

std::string RestoreConfirmationHash(const RestoreConfirmation& c) { return HashCanonical(RestoreConfirmationBytes(c)); }

// 64 characters is a SHA-256 digest in hex; uppercase digits are refused, not folded.
bool ConfirmationHashForm(std::string_view hash) { return hash.size() == 64 && encoding::IsLowerHex(hash); }

// Checking the form of both sides means two empty strings never match, and the comparison always
// gets equal lengths. It runs in constant time, so its duration does not tell how much of the hash
// agreed.
bool AcceptConfirmationHash(std::string_view presented, std::string_view prepared) {
  return ConfirmationHashForm(presented) && ConfirmationHashForm(prepared) &&
         crypto::ConstantTimeEqual(presented, prepared);
}

}  // namespace mcpserver::pull
