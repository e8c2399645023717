// SHA-256 of an open file read a piece at a time, for files too large to hold whole (a helper
// executable, a task app's bundle files).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"

namespace crypto {

struct FileDigest {
  std::uint64_t bytes_read = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Reads `file` from where it stands to its end, but never more than `cap` + 1 bytes, so that a
// caller sees a file longer than `cap` as `bytes_read` > `cap`. `each`, when given, sees every
// piece in order. Fails only when a read fails.
base::Result<FileDigest> Sha256OfFile(platform::File& file, std::uint64_t cap,
                                      const std::function<void(std::string_view)>& each = {});

}  // namespace crypto
