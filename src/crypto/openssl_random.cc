// The system random source on OpenSSL's generator, which seeds itself from the operating system.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "crypto/random.h"

namespace crypto {

base::Status SystemRandomSource::Fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      ERR_clear_error();  // not to be mistaken later for the cause of an unrelated TLS failure
      return kRandomUnavailable;
    }
    out = out.subspan(chunk);
  }
  return base::Ok();
}

}  // namespace crypto
