// Random byte buffers drawn from a RandomSource.
#include "crypto/random.h"

namespace crypto {

RandomSource& SystemRandom() {
  static SystemRandomSource source;
  return source;
}

base::Result<encoding::Bytes> RandomBytes(RandomSource& source, std::size_t count) {
  encoding::Bytes bytes(count);
  RETURN_IF_ERROR(source.Fill(bytes));
  return bytes;
}

base::Result<encoding::Bytes> RandomBytes(std::size_t count) { return RandomBytes(SystemRandom(), count); }

}  // namespace crypto
