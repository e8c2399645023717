// The OpenSSL back end's own rule: a refused signature leaves nothing in the thread's OpenSSL
// error queue, where it would be read as the cause of the next TLS failure.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <span>

#include "crypto/ed25519.h"
#include "encoding/hex.h"

namespace crypto {
namespace {

TEST(Ed25519OpenSSL, RefusalsLeaveNoOpenSSLErrorBehind) {
  // RFC 8032, section 7.1, test 1, with a bit of the signature's S flipped.
  const encoding::Bytes key =
      encoding::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();
  encoding::Bytes signature = encoding::HexDecode(
                                  "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                  "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")
                                  .value();
  signature[63] ^= 0x40;
  EXPECT_FALSE(Ed25519Verify(key, {}, signature));
  EXPECT_FALSE(Ed25519Verify(key, {}, std::span<const std::uint8_t>(signature).first(63)));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace crypto
