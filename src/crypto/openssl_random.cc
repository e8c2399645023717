// The system random source on OpenSSL's generator, which seeds itself from the operating system.
#include <algorithm>
#include <climits>

#include "crypto/openssl_library.h"
#include "crypto/random.h"

namespace crypto {

base::Status SystemRandomSource::Fill(std::span<std::uint8_t> out) {
  const openssl::Functions* lib = openssl::Library();
  if (lib == nullptr) return kRandomUnavailable;
  while (!out.empty()) {
    std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (lib->rand_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      lib->err_clear_error();  // not to be mistaken later for the cause of an unrelated TLS failure
      return kRandomUnavailable;
    }
    out = out.subspan(chunk);
  }
  return base::Ok();
}

}  // namespace crypto
