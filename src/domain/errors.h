// The errors shared by every part that handles artifact content. Their texts are the snake_case
// codes that tool results show, so callers may pass `code()` on as a status.
#pragma once

#include "base/error.h"

namespace domain {

// A path that is not canonical, or two paths that are equal, or equal after case folding.
inline constexpr base::Sentinel kErrInvalidPath{"invalid_path", "invalid_path"};
// A bad digest, a negative size or a bad MIME type.
inline constexpr base::Sentinel kErrInvalidMetadata{"invalid_metadata", "invalid_metadata"};
// Too many files, a file too large, or too many bytes in all.
inline constexpr base::Sentinel kErrQuotaExceeded{"quota_exceeded", "quota_exceeded"};

}  // namespace domain
