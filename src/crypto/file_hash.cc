/*
 * Streams a file through one SHA-256 hasher using a fixed 64 KiB buffer, passing each piece to the
 * optional callback after hashing it.
 */
#include "crypto/file_hash.h"

#include <algorithm>
#include <array>
#include <span>

#include "crypto/hash.h"
#include "encoding/hex.h"

namespace crypto {

base::Result<FileDigest> Sha256OfFile(platform::File& file, std::uint64_t cap,
                                      const std::function<void(std::string_view)>& each) {
  Sha256Hasher hasher;
  FileDigest out;
  std::array<char, 65536> chunk{};
  while (out.bytes_read <= cap) {
    // With cap 10 and 8 bytes read, at most 3 more are requested, so the count can reach 11 but
    // not pass it.
    const std::uint64_t left = cap + 1 - out.bytes_read;
    ASSIGN_OR_RETURN(std::size_t n, file.Read(std::span<char>(chunk.data(), std::min<std::uint64_t>(chunk.size(), left))));
    if (n == 0) break;
    const std::string_view piece(chunk.data(), n);
    hasher.Update(piece);
    if (each) each(piece);
    out.bytes_read += n;
  }
  out.sha256 = encoding::HexEncode(hasher.Finish());
  return out;
}

}  // namespace crypto
