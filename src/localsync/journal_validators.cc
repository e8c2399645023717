// Shared journal validators. Every pattern must match the whole text.
#include "localsync/journal_validators.h"

#include <cctype>

#include "content/content.h"
#include "localpublish/protected_path.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"
#include "timestamp/timestamp.h"

namespace localsync {
namespace {

bool IDChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Empty(std::string_view text) { return text.empty(); }

}  // namespace

bool CanonicalOrigin(std::string_view origin) {
  auto parsed = serverurl::Parse(origin);
  return parsed.ok() && *parsed == origin;
}

// Both parameters are string_views and DecodeWithPrefix takes them in the opposite order, so
// swapping them by mistake would still compile.
bool ValidPublicID(std::string_view text, std::string_view prefix) {
  return publicslug::DecodeWithPrefix(prefix, text).ok();
}

bool AlreadyCanonicalPath(std::string_view path) {
  auto canonical = content::CanonicalPath(path);
  return canonical.ok() && *canonical == path;
}

std::optional<std::string> DeletionHashOf(const std::vector<std::string>& paths) {
  auto digest = content::DeletionHash(paths);
  if (!digest.ok()) return std::nullopt;
  return digest->hash;
}

// Exactly 64 lowercase hex digits. Uppercase is refused, which leaves each digest one spelling and
// lets hashes be compared as plain text.
bool ValidHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!Digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// "ck_" and 1 to 125 ID characters: the size limits of 4 and 128 count the three of the prefix.
bool ValidKey(std::string_view text) {
  if (text.size() < 4 || text.size() > 128 || text.substr(0, 3) != "ck_") return false;
  for (char c : text.substr(3)) {
    if (!IDChar(c)) return false;
  }
  return true;
}

bool ValidTaskSubmitKey(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the upper limit; as
    // unsigned it is 195, above 127, and is refused.
    auto b = static_cast<unsigned char>(c);
    if (b == 0 || b > 0x7F) return false;
  }
  return true;
}

bool ValidTime(std::string_view text) { return timestamp::Timestamp::ParseCanonical(text).ok(); }

bool ValidUTCTime(std::string_view text) {
  auto time = timestamp::Timestamp::ParseCanonical(text);
  return time.ok() && time->utc();
}

bool ValidPrefixedID(std::string_view text, std::string_view prefix, std::size_t n) {
  // The exact size comes first: a text shorter than the prefix has already failed, so neither
  // substr can start past the end. For "op_" and 22 the whole text is 25 characters.
  if (text.size() != prefix.size() + n || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size())) {
    if (!IDChar(c)) return false;
  }
  return true;
}

bool ValidOperationID(std::string_view text) { return ValidPrefixedID(text, "op_", 22); }
bool ValidPullID(std::string_view text) { return ValidPrefixedID(text, "pl_", 22); }

// Lowercase hex in groups of 8-4-4-4-12. The nil UUID has this shape too, so a caller that must
// refuse it asks IsNilUUID as well.
bool ValidUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !(Digit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsNilUUID(std::string_view text) { return text == kNilUUID; }

bool ValidJournalOriginAndSlug(const Journal& j) {
  return CanonicalOrigin(j.server_origin) && ValidPublicID(j.artifact_slug, "a_");
}

bool ValidBackupFields(const Journal& j) {
  if (!j.backup_name.empty() && j.backup_name != "backup") return false;
  return j.backup_destination.empty() || ValidBackupDestination(j.backup_destination);
}

bool ValidBackupDestination(std::string_view d) {
  // .artifact/backup/yyyymmddThhmmss.nnnnnnnnnZ-XXXXXXXX
  constexpr std::string_view kPrefix = ".artifact/backup/";
  // The 35 characters are 8 digits, T, 6 digits, a dot, 9 digits, Z, a hyphen and 8 ID characters.
  // Fixing the length here keeps every index used below in range.
  if (d.size() != kPrefix.size() + 35 || d.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view s = d.substr(kPrefix.size());
  for (std::size_t i = 0; i < 8; ++i) {
    if (!Digit(s[i])) return false;
  }
  if (s[8] != 'T' || s[15] != '.' || s[25] != 'Z' || s[26] != '-') return false;
  for (std::size_t i = 9; i < 15; ++i) {
    if (!Digit(s[i])) return false;
  }
  for (std::size_t i = 16; i < 25; ++i) {
    if (!Digit(s[i])) return false;
  }
  // With an empty prefix only the length and alphabet are tested; 35 - 27 leaves exactly the 8
  // characters asked for.
  return ValidPrefixedID(s.substr(27), "", 8);
}

// The list must be in strictly ascending byte order, and each entry must be canonical and
// protected. An empty list passes.
bool ValidPreservePaths(const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (i > 0 && path < paths[i - 1]) return false;
    if (!AlreadyCanonicalPath(path)) return false;
    // The list holds only text, so a path counts as protected when IsProtectedPath says so for
    // either value of its flag. The backup directory is accepted by name.
    bool protected_path = path == ".artifact/backup" || localpublish::IsProtectedPath(path, false) ||
                          localpublish::IsProtectedPath(path, true);
    if (!protected_path) return false;
    if (i > 0) {
      const std::string& prev = paths[i - 1];
      if (path == prev) return false;
      // Refuses an entry lying under the one just before it. After "a", "a/b" fails because
      // path[1] is '/', while "ab" passes this test. The size comparison comes first so that
      // path[prev.size()] exists.
      if (path.size() > prev.size() && path.compare(0, prev.size(), prev) == 0 && path[prev.size()] == '/') {
        return false;
      }
    }
  }
  return true;
}

// The reverse of ValidPreservePaths on protection: a protected path may not be listed for
// deletion. The single <= refuses both wrong order and duplicates.
bool ValidDeletionPaths(const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0 && paths[i] <= paths[i - 1]) return false;
    if (!AlreadyCanonicalPath(paths[i]) || localpublish::IsProtectedPath(paths[i], false)) return false;
  }
  return true;
}

bool ValidEditRequestResponse(const Journal& j) {
  return ValidPrefixedID(j.request_public_id, "lr_", 22) && j.observed_lease_epoch >= 0 && ValidTime(j.expires_at);
}

bool EmptyEditRequestResponse(const Journal& j) {
  return Empty(j.request_public_id) && Empty(j.expires_at) && j.observed_lease_epoch == 0;
}

// The request response must be wholly present or wholly absent: a request id without a valid
// expiry fails both tests. The lease itself is required either way, and its epoch starts at 1,
// while an observed epoch may be 0.
bool ValidAcquiredEditAuthority(const Journal& j) {
  return !IsNilUUID(j.workspace_id) && (ValidEditRequestResponse(j) || EmptyEditRequestResponse(j)) &&
         !IsNilUUID(j.lease_id) && j.lease_epoch >= 1 && ValidHash(j.lease_handle_hash);
}

// A text that does not parse gives a default-constructed UUID and no error, so callers that need
// to tell the two apart must validate the text first.
uuid::UUID UUIDOf(std::string_view text) {
  base::Result<uuid::UUID> parsed = uuid::ParseCanonical(text);
  return parsed.ok() ? *parsed : uuid::UUID();
}

}  // namespace localsync
