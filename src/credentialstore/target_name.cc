// Folding and checking target names.
#include "credentialstore/target_name.h"

#include "credentialstore/backend.h"
#include "credentialstore/errors.h"
#include "unicode/unicode.h"

namespace credentialstore {

std::string FoldTarget(std::string_view target) {
  if (auto folded = unicode::FullCaseFold(target); folded.ok()) return *folded;
  // Not UTF-8: no system names a record so, but it still needs one stable form.
  return unicode::ToLowerASCII(target);
}

bool HasFoldedPrefix(std::string_view folded, std::string_view prefix) {
  return folded.starts_with(FoldTarget(prefix));
}

base::Status CheckRecord(std::string_view target, std::string_view blob) {
  if (target.empty() || target.find('\0') != std::string_view::npos || blob.size() < kMinBlobBytes ||
      blob.size() > kMaxBlobBytes) {
    return kErrInvalid;
  }
  return base::Ok();
}

}  // namespace credentialstore
