// The system random source on Windows: CNG's system-preferred generator.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "crypto/random.h"

namespace crypto {

base::Status SystemRandomSource::Fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), 0x40000000);
    if (::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
      return kRandomUnavailable;
    }
    out = out.subspan(chunk);
  }
  return base::Ok();
}

}  // namespace crypto
