// SHA-256 and SHA-1 on OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/hash.h"
#include "crypto/openssl_handles.h"
#include "encoding/hex.h"

namespace crypto {
namespace {

// OpenSSL fails a digest of the built-in algorithms only when it cannot allocate memory; there is
// nothing sensible to carry on with after that.
void CheckDigest(bool ok) {
  if (ok) return;
  std::fputs("fatal: message digest failed\n", stderr);
  std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> OneShot(const EVP_MD* md, encoding::ByteView data) {
  std::array<std::uint8_t, N> digest{};
  unsigned int size = 0;
  CheckDigest(EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr) == 1 &&
              size == N);
  return digest;
}

}  // namespace

Sha256Digest Sha256(encoding::ByteView data) { return OneShot<32>(EVP_sha256(), data); }

std::string Sha256Hex(encoding::ByteView data) { return encoding::HexEncode(Sha256(data)); }

Sha1Digest Sha1(encoding::ByteView data) { return OneShot<20>(EVP_sha1(), data); }

struct Sha256Hasher::State {
  openssl::MdContext ctx;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  CheckDigest(state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1);
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(encoding::ByteView data) {
  CheckDigest(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) == 1);
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  CheckDigest(EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &size) == 1 && size == 32);
  CheckDigest(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1);
  return digest;
}

}  // namespace crypto
