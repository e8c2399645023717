/*
 * Reduces the results of the URL, public id, content and UUID parsers to plain values and drops
 * the error, so a caller learns that a text was refused but not why.
 */
#include "localsync/shared_records.h"

#include "content/content.h"
#include "localsync/journal.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"

namespace localsync {

bool CanonicalOrigin(std::string_view origin) {
  auto parsed = serverurl::Parse(origin);
  return parsed.ok() && *parsed == origin;
}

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

// Text that does not parse gives the default UUID, so a caller that must tell them apart checks
// the text first.
uuid::UUID UUIDOf(std::string_view text) {
  base::Result<uuid::UUID> parsed = uuid::ParseCanonical(text);
  return parsed.ok() ? *parsed : uuid::UUID();
}

}  // namespace localsync
