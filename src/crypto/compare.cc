// Constant-time comparison.
#include "crypto/compare.h"

#include <cstdint>

namespace crypto {

bool ConstantTimeEqual(encoding::ByteView a, encoding::ByteView b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into a comparison that stops early.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace crypto
