/*
 * Checks Ed25519Verify first against known good signatures, then against altered and wrongly sized
 * inputs. The two vectors are decoded once, before the tests run, and shared as constants. Tests
 * that need a changed key or signature alter a copy, so they do not depend on the order they run
 * in.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "encoding/hex.h"

namespace crypto {
namespace {

encoding::Bytes Unhex(std::string_view text) { return encoding::HexDecode(text).value(); }

// RFC 8032, section 7.1, tests 1 (empty message) and 2 (one byte).
struct SignatureVector {
  encoding::Bytes key;
  encoding::Bytes message;
  encoding::Bytes signature;
};

const SignatureVector kTest1{
    Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
    {},
    Unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
        "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
};
const SignatureVector kTest2{
    Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
    Unhex("72"),
    Unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"),
};

TEST(Ed25519, AcceptsTheRfc8032Vectors) {
  EXPECT_TRUE(Ed25519Verify(kTest1.key, kTest1.message, kTest1.signature));
  EXPECT_TRUE(Ed25519Verify(kTest2.key, kTest2.message, kTest2.signature));
}

TEST(Ed25519, RefusesAnyAlteration) {
  // The signature has 512 bits, so a step of 37 gives 14 flips, seven in each 32-byte half. As 37
  // is odd, the position within the byte moves too: bit 37 is bit 5 of byte 4.
  for (std::size_t bit = 0; bit < kTest2.signature.size() * 8; bit += 37) {
    // A fresh copy per pass keeps the damage to a single bit.
    encoding::Bytes signature = kTest2.signature;
    signature[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Ed25519Verify(kTest2.key, kTest2.message, signature)) << bit;
  }
  encoding::Bytes key = kTest2.key;
  key[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(key, kTest2.message, kTest2.signature));
  // 0x73 differs from the signed 0x72 in one bit; the two checks after it mix valid parts of
  // different vectors.
  EXPECT_FALSE(Ed25519Verify(kTest2.key, Unhex("73"), kTest2.signature));
  EXPECT_FALSE(Ed25519Verify(kTest2.key, kTest1.message, kTest2.signature));
  EXPECT_FALSE(Ed25519Verify(kTest1.key, kTest2.message, kTest2.signature));
}

TEST(Ed25519, RefusesWrongLengths) {
  encoding::Bytes short_signature(kTest1.signature.begin(), kTest1.signature.end() - 1);
  encoding::Bytes long_signature = kTest1.signature;
  // The first 64 bytes are still a valid signature, so only the length can cause the refusal.
  long_signature.push_back(0);
  encoding::Bytes short_key(kTest1.key.begin(), kTest1.key.end() - 1);
  EXPECT_FALSE(Ed25519Verify(kTest1.key, kTest1.message, short_signature));
  EXPECT_FALSE(Ed25519Verify(kTest1.key, kTest1.message, long_signature));
  EXPECT_FALSE(Ed25519Verify(short_key, kTest1.message, kTest1.signature));
  EXPECT_FALSE(Ed25519Verify({}, {}, {}));
}

}  // namespace
}  // namespace crypto
