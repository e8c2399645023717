/*
 * Checks the one-shot SHA-256 and SHA-1 functions and the incremental Sha256Hasher against one
 * table of known digests. The hasher test takes its input and expected values from that table by
 * index, so reordering the rows breaks it.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/hex.h"

namespace crypto {
namespace {

using encoding::HexEncode;

struct Vector {
  std::string input;
  std::string_view sha256;
  std::string_view sha1;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Hash, KnownVectors) {
  for (const Vector& v : kVectors) {
    // Failures print the input's size, since one input is a million characters long.
    EXPECT_EQ(HexEncode(Sha256(v.input)), v.sha256) << v.input.size();
    EXPECT_EQ(Sha256Hex(v.input), v.sha256) << v.input.size();
    EXPECT_EQ(HexEncode(Sha1(v.input)), v.sha1) << v.input.size();
  }
}

TEST(Hash, HashesBinaryAndTextAlike) {
  encoding::Bytes bytes{'a', 'b', 'c'};
  EXPECT_EQ(Sha256(bytes), Sha256("abc"));
  EXPECT_EQ(Sha256(std::string_view("a\0b", 3)), Sha256(encoding::Bytes{'a', 0, 'b'}));
  EXPECT_NE(Sha256(std::string_view("a\0b", 3)), Sha256("ab"));
}

TEST(Sha256Hasher, PiecesGiveTheOneShotDigestAndFinishStartsOver) {
  const std::string& input = kVectors[3].input;
  Sha256Hasher hasher;
  // SHA-256 works on 64-byte blocks, so these sizes fall below, on and above a block boundary. The
  // final piece may be shorter: 63 goes into 1000000 15873 times and leaves one byte, which substr
  // cuts to fit.
  for (std::size_t chunk : {1u, 63u, 64u, 65u, 4096u}) {
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      hasher.Update(std::string_view(input).substr(at, chunk));
    }
    // The same hasher serves the next chunk size, so a Finish that kept old state would spoil the
    // following digest.
    EXPECT_EQ(HexEncode(hasher.Finish()), kVectors[3].sha256) << chunk;
  }
  // With no Update since the last Finish, the result must be the digest of empty input.
  EXPECT_EQ(HexEncode(hasher.Finish()), kVectors[0].sha256);

  Sha256Hasher moved = std::move(hasher);
  moved.Update("abc");
  EXPECT_EQ(HexEncode(moved.Finish()), kVectors[1].sha256);
}

}  // namespace
}  // namespace crypto
