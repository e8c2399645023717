// Path-safety rules for the store's own private directories and files. Each call looks at the
// file system afresh and never follows a link in the last element: a link, junction, device or
// anything but the expected kind of entry is refused as unsafe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace taskbinding {

// Creates the directory and its missing parents (owner-only, 0700) and requires a real
// directory afterwards. Fails with kErrUnsafePath; a creation failure carries the system's message.
base::Status ensurePrivateDirectory(const std::string& path);

// Whether the directory exists: false when nothing is there; kErrUnsafePath for a relative path,
// a file, a link or any other failure to look.
base::Result<bool> inspectDirectory(const std::string& path);

// Succeeds when nothing is at `path` or a plain regular file is; kErrUnsafePath otherwise.
base::Status checkRegularTarget(const std::string& path);

// Replaces `directory`/`name` with `bytes` through an owner-only temporary file beside it. The
// target must pass checkRegularTarget; a failure leaves the old file and no temporary behind.
// Errors other than kErrUnsafePath are the system's.
base::Status writeAtomicFile(const std::string& directory, const std::string& name, std::string_view bytes);

}  // namespace taskbinding
